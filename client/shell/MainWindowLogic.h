#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "client/session/SessionTables.h"
#include "protocol/WireRecords.h"

// The main window's rules that need no window: folder names, item texts and images, the
// caption, the room user counts and the order of the catalogue tree.

// Folders of the outlook bar, top to bottom.
inline constexpr const char* kFolderFriends = "好友";
inline constexpr const char* kFolderRooms = "电影院";
inline constexpr const char* kFolderDownloads = "电影下载";
inline constexpr const char* kFolderShares = "电影共享";
inline constexpr const char* kFolderCatalog = "更多电影院";

// Images of the bar's image list (icons 150..159 in order).
inline constexpr int kImageGroup = 0;          // a catalogue group
inline constexpr int kImageOfflineFriend = 0;  // a friend not connected
inline constexpr int kImageTreeRoom = 1;       // a room in the catalogue tree
inline constexpr int kImageRoomItem = 2;       // a room in the rooms folder
inline constexpr int kImageOnlineFriend = 3;   // a friend who is connected

// The caption for a connection state: "断线", "在线" or "正在连接".
QString CaptionText(int connectionState);

// "[窄带]" + name, and with the user count: "[窄带]" + name + "(" + count + ")".
QString RoomItemText(const RoomRecord& room);
QString RoomItemText(const RoomRecord& room, int userCount);

// 1173: up to 100 pairs of i16 room id and i16 user count; pairs with room id 0 or less are
// skipped, a pair cut short at the end is ignored.
std::map<int, int> ParseCinemaUserNums(std::span<const uint8_t> payload);

// One item of the friend folder.
struct FriendFolderItem {
    int userId = 0;
    QString text;  // nickname, or the user id in decimal while no usable profile is known
    int image = kImageOfflineFriend;
    bool needsProfile = false;  // no usable profile: ask the server (1169)
};
// The friend folder: online friends first, then the offline ones, each in user id order.
std::vector<FriendFolderItem> FriendFolderItems(const std::map<int, OnlineUser>& friends,
                                                const std::map<int, UserInfo>& profiles);
// A friend's name for the folder and the balloon: the nickname when known and not blank.
QString FriendName(int userId, const std::map<int, UserInfo>& profiles, bool* known = nullptr);
// The tray balloon of a friend coming online.
inline constexpr const char* kFriendOnlineTitle = "好友上线";
QString FriendOnlineText(const QString& name);

// The catalogue tree's groups in insertion order: each group with parent 0 at depth 0, then its
// sub-groups recursively (in group id order). Groups that cannot be reached from the top (a
// missing parent, a cycle) and the empty slot 0 are left out.
struct CatalogTreeRow {
    int groupId = 0;
    int parentId = 0;  // 0 at the top
    int depth = 0;
};
std::vector<CatalogTreeRow> CatalogTreeOrder(const std::map<int, CatalogGroup>& groups);
