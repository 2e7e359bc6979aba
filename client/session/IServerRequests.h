#pragma once

#include <optional>
#include <string>

#include "client/platform/WindowMessages.h"
#include "protocol/WireRecords.h"

// What the login, registration, password and profile windows need from the server session and
// the main window. Called on the UI thread only. Texts inside UserInfo and the login error are
// GBK, as the records carry them.
class IServerRequests {
public:
    virtual ~IServerRequests() = default;

    // The main window's own profile (a copy) and its replacement.
    virtual UserInfo OwnProfile() = 0;
    virtual void SetOwnProfile(const UserInfo& profile) = 0;
    virtual bool LoggedIn() = 0;
    // The reason of the last refused login (1004).
    virtual std::string LoginError() = 0;

    // Sends the request of `code` (1001 registration with the own profile, 1003 login) and runs
    // the waiting window until its reply. True when the wait ended with success (IDOK).
    virtual bool WaitServerReply(int code) = 0;

    // 1161: header text the new password, payload the request record.
    virtual void SendChangePassword(const std::string& newPassword, const UserInfo& request) = 0;
    // 1162 with the changed profile.
    virtual void SendChangeProfile(const UserInfo& request) = 0;
    // 1169: ask for a user's profile; the answer lands in the profile table.
    virtual void SendGetUserInfo(int userId) = 0;

    // The profile table of the main window (used under the main lock).
    virtual std::optional<UserInfo> FindProfile(int userId) = 0;
    virtual void RemoveProfile(int userId) = 0;
    // A friend folder item of this user, when there is one, shows `nickname`.
    virtual void ShowFriendName(int userId, const std::string& nickname) {}

    // The window that the session posts WM_PROFILE_CHANGED / WM_PASSWORD_CHANGED to; an empty
    // handle clears it.
    virtual void SetAccountWindow(const WindowHandle& window) = 0;
};
