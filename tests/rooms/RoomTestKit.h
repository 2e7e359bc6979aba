#pragma once

// Pieces the room window, room and chat tests share: the own session tables of a logged-in
// member, a host that records what is sent, a room message, and answering a message box.

#include <QApplication>
#include <QTemporaryDir>
#include <QMessageBox>
#include <QTimer>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaRoom.h"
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

struct Sent {
    ServerMsgHeader h;
    std::vector<uint8_t> payload;
};

// Records every message; a wait runs the request and answers as told.
class FakeHost : public IRoomHost {
public:
    SessionTables tables;
    std::vector<Sent> sent;
    std::function<void(int code)> onWait;  // runs inside the wait, after the request
    int answer = 1;
    std::vector<int> profilesOpened;

    explicit FakeHost(uint32_t own) { LogInTables(tables, own); }
    SessionTables& Tables() override { return tables; }
    int SendServerMsg(const ServerMsgHeader& h, std::span<const uint8_t> p) override {
        sent.push_back({h, std::vector<uint8_t>(p.begin(), p.end())});
        return 1901;
    }
    int WaitServerReply(int code, QWidget*, std::function<bool()> request) override {
        if (request && !request()) return 2;
        if (onWait) onWait(code);
        return answer;
    }
    void OpenUserProfile(int userId, QWidget*) override { profilesOpened.push_back(userId); }

    std::vector<uint16_t> Codes() const {
        std::vector<uint16_t> c;
        for (const Sent& s : sent) c.push_back(s.h.code);
        return c;
    }
    const Sent* Last(uint16_t code) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->h.code == code) return &*it;
        return nullptr;
    }
};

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

// Makes a test film of `seconds` with the project's own script; empty when it cannot.
inline std::string MakeFilm(const QTemporaryDir& dir, int seconds) {
    const std::string film = dir.filePath("film.mpg").toStdString();
    const std::string script =
        std::string(std::getenv("TOLVANE_SOURCE_DIR")) + "/tools/make-start-mpg.sh";
    if (std::system((script + " '" + film + "' " + std::to_string(seconds)).c_str()) != 0)
        return {};
    return film;
}
