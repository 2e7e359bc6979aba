#pragma once

#include <functional>
#include <string>

#include "client/session/IServerRequests.h"

class CSysInfoSocketClient;
class QWidget;

// The account windows' view of the real session: the own profile and the profile table live in
// the session's tables (used under the main lock), requests go out over its connection, and the
// waiting window runs over `waitParent` (the main window).
class SessionServerRequests : public IServerRequests {
public:
    // `showFriendName` renames a friend folder item (user id, GBK nickname); may be empty.
    SessionServerRequests(CSysInfoSocketClient& session, QWidget* waitParent,
                          std::function<void(int, const std::string&)> showFriendName = {});

    UserInfo OwnProfile() override;
    void SetOwnProfile(const UserInfo& profile) override;
    bool LoggedIn() override;
    std::string LoginError() override;
    bool WaitServerReply(int code) override;
    void SendChangePassword(const std::string& newPassword, const UserInfo& request) override;
    void SendChangeProfile(const UserInfo& request) override;
    void SendGetUserInfo(int userId) override;
    std::optional<UserInfo> FindProfile(int userId) override;
    void RemoveProfile(int userId) override;
    void ShowFriendName(int userId, const std::string& nickname) override;
    void SetAccountWindow(const WindowHandle& window) override;

private:
    CSysInfoSocketClient& session_;
    QWidget* waitParent_;
    std::function<void(int, const std::string&)> showFriendName_;
};
