#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "protocol/ServerMsg.h"
#include "protocol/WireRecords.h"

// Connection states of the server session.
inline constexpr int kConnConnected = 0;     // connected and greeted
inline constexpr int kConnRegistered = 1;    // UDP confirmed (1005) or given up on
inline constexpr int kConnDisconnected = 2;  // initial

// Room kinds and their labels in the folders and the tree.
inline constexpr int kRoomNarrowBand = 0;
inline constexpr int kRoomBroadband = 1;
inline constexpr int kRoomFullScreen = 2;
// The UTF-8 label of a room kind ("[窄带]", "[宽带]", "[全屏]"); empty for another value.
const char* RoomKindLabel(int kind);

// One room of the room table. Texts are GBK as they came.
struct RoomRecord {
    int roomId = 0;
    std::string name;
    std::string topic;  // from 1042
    int kind = 0;
    bool hasPassword = false;
    float hours = 0;  // 1042 offset 804
    bool listed = false;
    int groupId = 0;
};

struct CatalogGroup {
    int groupId = 0;
    std::string name;  // GBK
    int parentId = 0;
};

// The reply a WaitServerReply is waiting for. Written by the receiving thread, read by the
// waiting window's timer on the UI thread.
struct ReplyWait {
    std::atomic<int> awaitedCode{0};
    std::atomic<bool> done{false};
    std::atomic<bool> success{false};

    void Reset(int code) {
        success = false;
        done = false;
        awaitedCode = code;
    }
    // Ends the wait when `code` is the awaited one.
    void Finish(int code, bool ok) {
        if (awaitedCode.load() != code) return;
        success = ok;
        done = true;
    }
};

// The session's data model: the state the server session keeps for the main window and every
// table that the receiving thread fills. `lock` is the main lock: every table and every
// non-atomic field below is used under it. The main window owns one of these.
struct SessionTables {
    mutable std::recursive_mutex lock;

    // ---- session state
    std::atomic<int> connectionState{kConnDisconnected};
    std::atomic<bool> connectionWanted{true};
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> udpBlocked{false};
    std::atomic<uint32_t> clientNumber{0};
    ReplyWait reply;
    std::string loginError;  // GBK, the reason of the last 1004
    UserInfo ownProfile;     // the password field holds what the user typed
    // The last friend request (1167): requester's user id and reason (GBK).
    int friendRequester = 0;
    std::string friendRequestReason;

    // ---- tables
    std::map<int, RoomRecord> rooms;              // room id ->
    std::map<int, CatalogGroup> groups;           // group id ->
    std::map<int, OnlineUser> friends;            // user id -> (client number 0: offline)
    std::map<uint32_t, OnlineUser> onlineUsers;   // client number ->
    std::map<int, UserInfo> profiles;             // user id ->
    std::map<int, std::vector<FriendMessage>> pendingChats;  // sender user id -> texts not shown
    std::array<uint8_t, 720> searchResults{};     // 20 user search results, as received

    // Own profile fields read under the lock.
    int OwnUserId() const;
    std::string OwnPassword() const;

    // Adds the non-empty rooms of a 1041 payload that are not in the table yet; returns the new
    // records in payload order (the main window puts them into the folder and the tree).
    std::vector<RoomRecord> AddCinemaList(std::span<const uint8_t> payload);
    // Fills the catalogue from a 1053 payload when it is still empty. True when it was filled.
    bool LoadCatalog(std::span<const uint8_t> payload);
    // Takes the friends of a 1163 payload: records with a user id above 0 that is not the own
    // one replace their friend entry, and those online their online-user entry. Returns the
    // accepted records.
    std::vector<OnlineUser> MergeFriendList(std::span<const uint8_t> payload);

    // The counts that the automation state reports.
    struct Sizes {
        size_t rooms, groups, friends, onlineUsers, profiles;
    };
    Sizes TableSizes() const;
};
