#pragma once

// Pieces the chat tests share: one profile folder seeded like a first run, and reading a GBK page.

#include <QFile>
#include <QTemporaryDir>
#include <string>
#include <string_view>

#include "client/chat/ChatAssets.h"
#include "client/platform/CommandLine.h"
#include "client/platform/Profile.h"
#include "client/platform/QtGbk.h"

// One profile folder for the whole binary, seeded like a first run.
inline const std::string& TestProfile() {
    static QTemporaryDir dir;
    static bool loaded = [] {
        CommandLine cl;
        cl.profile = dir.path().toStdString();
        std::string error;
        bool ok = AppConfig::Instance().Load(cl, error);
        return ok && SeedProfileAssets(AppConfig::Instance().ProfileFolder());
    }();
    EXPECT_TRUE(loaded);
    return AppConfig::Instance().ProfileFolder();
}

inline std::string ReadGbkFile(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    QByteArray b = f.readAll();
    return Gbk::ToUtf8(std::string_view(b.constData(), size_t(b.size())));
}
