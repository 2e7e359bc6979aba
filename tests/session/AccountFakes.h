#pragma once

// Test doubles for the account windows: a scripted IServerRequests and a watcher that answers
// the message boxes the windows open (they run their own modal loops).

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/session/IServerRequests.h"

class FakeAccountServer : public IServerRequests {
public:
    UserInfo own;
    bool loggedIn = false;
    std::string loginError;  // GBK
    std::map<int, UserInfo> profiles;
    // Plays the server during a wait; the default answers nothing and ends with failure.
    std::function<bool(int code, FakeAccountServer& self)> onWait;

    std::vector<int> waits;
    std::vector<UserInfo> ownAtWait;  // the own profile as each wait began
    std::vector<std::pair<std::string, UserInfo>> passwordRequests;
    std::vector<UserInfo> profileRequests;
    std::vector<int> profileQueries;
    std::vector<int> removedProfiles;
    std::vector<std::pair<int, std::string>> friendNames;
    WindowHandle accountWindow;
    int accountWindowSets = 0;

    UserInfo OwnProfile() override { return own; }
    void SetOwnProfile(const UserInfo& profile) override { own = profile; }
    bool LoggedIn() override { return loggedIn; }
    std::string LoginError() override { return loginError; }
    bool WaitServerReply(int code) override {
        waits.push_back(code);
        ownAtWait.push_back(own);
        return onWait ? onWait(code, *this) : false;
    }
    void SendChangePassword(const std::string& pw, const UserInfo& request) override {
        passwordRequests.emplace_back(pw, request);
    }
    void SendChangeProfile(const UserInfo& request) override { profileRequests.push_back(request); }
    void SendGetUserInfo(int userId) override { profileQueries.push_back(userId); }
    std::optional<UserInfo> FindProfile(int userId) override {
        auto it = profiles.find(userId);
        if (it == profiles.end()) return std::nullopt;
        return it->second;
    }
    void RemoveProfile(int userId) override {
        removedProfiles.push_back(userId);
        profiles.erase(userId);
    }
    void ShowFriendName(int userId, const std::string& nickname) override {
        friendNames.emplace_back(userId, nickname);
    }
    void SetAccountWindow(const WindowHandle& window) override {
        accountWindow = window;
        ++accountWindowSets;
    }
};

// Answers every message box that appears while it lives: records its text and title and presses
// the button `answer` chooses (Yes, No or Ok).
class BoxAnswerer {
public:
    struct Seen {
        QString text, title;
    };
    std::vector<Seen> seen;
    QMessageBox::StandardButton answer = QMessageBox::Ok;

    BoxAnswerer() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }

    QStringList Texts() const {
        QStringList out;
        for (const auto& s : seen) out << s.text;
        return out;
    }

private:
    void Poll() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible() || box->property("answered").toBool()) continue;
            box->setProperty("answered", true);
            seen.push_back({box->text(), box->windowTitle()});
            QAbstractButton* b = box->button(answer);
            if (!b) b = box->buttons().value(0);
            b->click();
        }
    }
    QTimer timer_;
};
