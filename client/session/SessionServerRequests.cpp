/*
 * Implements the account windows' requests on top of the live session. Profile data is copied in
 * and out under the main lock, so callers work on their own copies while other threads use the
 * tables. Sending and waiting go straight to the session object, without the lock being taken
 * here.
 */
#include "client/session/SessionServerRequests.h"

#include "client/session/SysInfoSocketClient.h"

SessionServerRequests::SessionServerRequests(
    CSysInfoSocketClient& session, QWidget* waitParent,
    std::function<void(int, const std::string&)> showFriendName)
    : session_(session), waitParent_(waitParent), showFriendName_(std::move(showFriendName)) {}

UserInfo SessionServerRequests::OwnProfile() {
    SessionTables& t = session_.Tables();
    std::lock_guard guard(t.lock);
    return t.ownProfile;
}

// Replaces the whole record. A caller that changes a few fields starts from OwnProfile(),
// otherwise the remaining ones are lost.
void SessionServerRequests::SetOwnProfile(const UserInfo& profile) {
    SessionTables& t = session_.Tables();
    std::lock_guard guard(t.lock);
    t.ownProfile = profile;
}

bool SessionServerRequests::LoggedIn() { return session_.Tables().loggedIn.load(); }

std::string SessionServerRequests::LoginError() {
    SessionTables& t = session_.Tables();
    std::lock_guard guard(t.lock);
    return t.loginError;
}

bool SessionServerRequests::WaitServerReply(int code) {
    // Any result other than IDOK counts as failure. No lock is taken around the wait, because the
    // receiving thread needs it to store the reply.
    return session_.WaitServerReply(code, waitParent_) == IDOK;
}

void SessionServerRequests::SendChangePassword(const std::string& newPassword,
                                               const UserInfo& request) {
    auto bytes = request.Packed();
    // The new password travels as the message text and the packed request as its payload.
    session_.Send(MSG_CHANGE_PASSWORD, 0, 0, newPassword, 0, 0, bytes);
}

void SessionServerRequests::SendChangeProfile(const UserInfo& request) {
    auto bytes = request.Packed();
    session_.Send(MSG_CHANGE_PROFILE, 0, 0, {}, 0, 0, bytes);
}

void SessionServerRequests::SendGetUserInfo(int userId) { session_.Send(MSG_USER_PROFILE, userId); }

// Returns a copy, which stays valid after the entry is replaced or removed; nullopt means the
// table has no profile for this id.
std::optional<UserInfo> SessionServerRequests::FindProfile(int userId) {
    SessionTables& t = session_.Tables();
    std::lock_guard guard(t.lock);
    auto it = t.profiles.find(userId);
    if (it == t.profiles.end()) return std::nullopt;
    return it->second;
}

void SessionServerRequests::RemoveProfile(int userId) {
    SessionTables& t = session_.Tables();
    std::lock_guard guard(t.lock);
    t.profiles.erase(userId);
}

void SessionServerRequests::ShowFriendName(int userId, const std::string& nickname) {
    // Calling an empty std::function throws, so a missing callback is skipped.
    if (showFriendName_) showFriendName_(userId, nickname);
}

void SessionServerRequests::SetAccountWindow(const WindowHandle& window) {
    session_.SetAccountWindow(window);
}
