#pragma once

// Pieces the room window and chat tests share: the own session tables of a logged-in member, a
// room message, and answering a message box.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdint>
#include <string>

#include "client/platform/QtGbk.h"
#include "client/session/SessionTables.h"
#include "protocol/WireRecords.h"

// Logged in as user 3 "我" with client number `own`, UDP registered.
inline void LogInTables(SessionTables& tables, uint32_t own) {
    tables.clientNumber = own;
    tables.loggedIn = true;
    tables.connectionState = kConnRegistered;
    tables.ownProfile.userId = 3;
    tables.ownProfile.nickname = Gbk::FromUtf8("我");
}

// A room message (1083 and the notices) from `from` to `to` (0: everyone); `text` is UTF-8.
inline FriendMessage RoomMessage(uint16_t code, uint32_t from, uint32_t to, const std::string& text,
                                 uint8_t flag = 0) {
    FriendMessage m;
    m.code = code;
    m.value1 = static_cast<int32_t>(from);
    m.value2 = static_cast<int32_t>(to);
    m.flag = flag;
    m.text = Gbk::FromUtf8(text);
    return m;
}

// Answers the next message box with OK and keeps its text.
inline void AnswerNextBox(QString* text) {
    QTimer::singleShot(0, [text] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                *text = box->text();
                box->accept();
                return;
            }
    });
}
