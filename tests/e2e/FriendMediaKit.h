/*
 * Sets up users who are friends with each other and drives the chat windows between their clients.
 * MakeFriends comes first and fills in the account ids through bare protocol connections, which
 * then leave. StartMediaClient logs a real client in under such an id, and OpenChat needs both
 * sides logged in. The other helpers name a chat in two ways: requests go by window title, while
 * state lookups go by the friend's user id.
 */
#pragma once

// Friends' chat windows with camera and voice: users made friends over the protocol, clients
// with [media] settings, and the chat window's commands, lines and media state.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ServerMsg.h"
#include "tests/e2e/Harness.h"
#include "tests/server/ServerHarness.h"

namespace e2e {

inline const std::string kMain = "CTolvaneDlg", kChat = "CFriendChatDlg";
inline constexpr int kCamera = 32817, kAskCamera = 32818, kVoice = 32820;

// Gives a copy of the matching entry or a null json, so callers test is_object() before they read
// fields. A null list has no entries and ends the same way.
inline json Find(const json& list, int userId) {
    for (const json& e : list)
        if (e.value("user_id", e.value("id", -1)) == userId) return e;
    return json();
}

// A friend who is in the list but offline counts as false here.
inline bool IsFriend(Client* c, int userId) {
    json f = Find(c->State()["friend_list"], userId);
    return f.is_object() && f["online"] == true;
}

inline json ChatState(Client* c, int userId) { return Find(c->State()["friend_windows"], userId); }

// Zero also stands for a closed window or a stream that is not there, so a zero alone does not
// show that a chat is open.
inline uint64_t Count(Client* c, int userId, const char* stream, const char* field) {
    json w = ChatState(c, userId);
    if (!w.is_object() || !w[stream].is_object()) return 0;
    return w[stream].value(field, uint64_t(0));
}

// The chats share one window class, so the title picks the right one among them.
inline json ChatRequest(Client* c, const std::string& title, json req) {
    req["window"] = kChat;
    req["title"] = title;
    return c->Request(req);
}

// True means that the client took the command; its effect has to be waited for through ChatState
// or Count.
inline bool ChatCommand(Client* c, const std::string& title, int id) {
    return ChatRequest(c, title, {{"cmd", "command"}, {"id", id}})["ok"] == true;
}

inline bool HasLine(Client* c, const std::string& title, const std::string& needle) {
    const json pane = ChatRequest(c, title, {{"cmd", "get"}, {"id", "1056"}});
    for (const json& l : pane.value("plain", json::array()))
        if (l.get<std::string>().find(needle) != std::string::npos) return true;
    return false;
}

// The answers are dropped; whether the line arrived shows only in HasLine on the other side.
inline void Say(Client* c, const std::string& title, const std::string& text) {
    ChatRequest(c, title, {{"cmd", "set"}, {"id", "1000"}, {"text", text}});
    ChatRequest(c, title, {{"cmd", "activate"}, {"id", "1000"}, {"key", "enter"}});
}

// The id comes from MakeFriends, client and wav from StartMediaClient. The Harness owns the
// client, so the pointer must not outlive it.
struct User {
    User(std::string name) : nick(std::move(name)) {}  // NOLINT: {"alice"} makes one
    std::string nick;
    int id = 0;
    Client* client = nullptr;
    std::string wav;
    // This is the title of the window the other side has open with this user: bob's client is
    // asked for "好友聊天 - alice".
    std::string Title() const { return "好友聊天 - " + nick; }
};

// Registers the users (client numbers from `firstClient`) and makes the first one the friend of
// every other over the protocol; the ids go into `users`.
inline ::testing::AssertionResult MakeFriends(std::vector<User>& users, uint32_t firstClient) {
    std::vector<std::unique_ptr<TestClient>> raw;
    for (size_t i = 0; i < users.size(); ++i) {
        raw.push_back(std::make_unique<TestClient>(ServerAddress(), firstClient + uint32_t(i)));
        users[i].id = RegisterAndLogin(*raw.back(), users[i].nick);
        if (users[i].id <= 0) return ::testing::AssertionFailure() << "no account " << users[i].nick;
    }
    for (size_t i = 1; i < users.size(); ++i) {
        // The request reaches the other user as a MSG_FRIEND_ANSWER, and the reply uses the same
        // type with the text "1". The first user's new friend list then shows that the server has
        // handled it.
        raw[0]->Send(TestClient::Header(MSG_FRIEND_REQUEST, users[0].id, users[i].id, "x"));
        if (!raw[i]->Wait(MSG_FRIEND_ANSWER)) return ::testing::AssertionFailure() << "no request";
        raw[i]->Send(TestClient::Header(MSG_FRIEND_ANSWER, users[i].id, users[0].id, "1"));
        if (!raw[0]->Wait(MSG_FRIEND_LIST)) return ::testing::AssertionFailure() << "no answer";
    }
    // The leave message carries the client number, not the user id.
    for (size_t i = 0; i < users.size(); ++i)
        raw[i]->Send(TestClient::Header(MSG_LEAVE, int32_t(firstClient + i)));
    return ::testing::AssertionSuccess();
}

// A client of `u` whose capture plays `toneWav`, whose sound goes to the profile's out.wav and
// whose camera is the test source; logged in.
inline ::testing::AssertionResult StartMediaClient(Harness& h, User& u, const std::string& toneWav,
                                                   int host = 0) {
    const std::string profile = h.Root() + "/profile-" + u.nick;
    std::filesystem::create_directories(profile);
    u.wav = profile + "/out.wav";
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // the client starts.
    std::ofstream(profile + "/Tolvane.ini") << "[media]\nsound_out_file=" << u.wav
                                            << "\nsound_in_file=" << toneWav
                                            << "\ncamera=lavfi:testsrc\n";
    ClientOptions o;
    o.profile = profile;
    o.host = host;
    u.client = h.StartClient(o);
    if (!u.client) return ::testing::AssertionFailure() << "no client " << u.nick;
    if (!LogIn(u.client, u.id)) return ::testing::AssertionFailure() << u.client->Logs();
    return ::testing::AssertionSuccess();
}

// `self` opens the chat with `other` from the friend folder and says a line: both windows open.
inline ::testing::AssertionResult OpenChat(const User& self, const User& other) {
    // Matching is by substring and the last hit stays, so nicks used together must not contain one
    // another.
    int row = -1;
    for (const json& f : self.client->Get(kMain, "1000").value("folders", json::array())) {
        if (f["name"] != "好友") continue;
        const json items = f["items"];
        for (size_t k = 0; k < items.size(); ++k)
            if (items[k].get<std::string>().find(other.nick) != std::string::npos) row = int(k);
    }
    if (row < 0) return ::testing::AssertionFailure() << self.client->Get(kMain, "1000").dump();
    if (!ActivateFolderRow(self.client, "好友", row))
        return ::testing::AssertionFailure() << "row " << row << " did not open";
    if (!WaitFor([&] { return ChatState(self.client, other.id).is_object(); }, Ms(20000)))
        return ::testing::AssertionFailure() << "no chat window with " << other.nick;
    const std::string line = "hi " + other.nick;
    Say(self.client, other.Title(), line);
    if (!WaitFor([&] { return HasLine(other.client, self.Title(), line); }, Ms(20000)))
        return ::testing::AssertionFailure() << other.client->Logs();
    return ::testing::AssertionSuccess();
}

}  // namespace e2e
