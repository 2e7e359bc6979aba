/*
 * Checks the logic behind the main window on plain values and an in-memory tree widget, with no
 * server or main window. Small builders make room, group and byte-pair inputs. The tests pass them
 * to the catalogue tree, the caption and list texts, the version reply parser and the desktop
 * opener, then compare the whole result. Names go in as GBK and are compared as Unicode, so the
 * text conversion is exercised too. The two desktop tests share one process-wide list of recorded
 * addresses, so each measures from the list's size at its start.
 */
#include <gtest/gtest.h>

#include <QTreeWidgetItemIterator>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/platform/QtGbk.h"
#include "client/shell/CinemaTreeCtrl.h"
#include "client/shell/DesktopOpen.h"
#include "client/shell/MainWindowLogic.h"
#include "client/shell/Versions.h"

namespace {

// The name is stored as GBK because RoomItemText decodes it from that encoding. Passing the UTF-8
// literal straight through would garble the expected labels.
RoomRecord Room(int id, const char* utf8Name, int kind, int group, bool listed = true) {
    RoomRecord r;
    r.roomId = id;
    r.name = Gbk::FromUtf8(utf8Name);
    r.kind = kind;
    r.groupId = group;
    r.listed = listed;
    return r;
}

CatalogGroup Group(int id, const char* utf8Name, int parent) {
    return {id, Gbk::FromUtf8(utf8Name), parent};
}

// The tree as "depth:text" lines in depth-first order, what a person reads top to bottom.
std::vector<std::string> Rows(CCinemaTreeCtrl& tree) {
    std::vector<std::string> out;
    // The iterator visits a parent before its children, so row order is display order. Depth is
    // the number of parent links: a top-level item has a null parent and gets 0, while a room
    // under the third nested group gets 3.
    for (QTreeWidgetItemIterator it(&tree); *it; ++it) {
        int depth = 0;
        for (auto* p = (*it)->parent(); p; p = p->parent()) ++depth;
        out.push_back(std::to_string(depth) + ":" + (*it)->text(0).toStdString());
    }
    return out;
}

// Of the seven groups four are shown: 1, 3 and 4 nested in a chain, and 2 at the top. Room 12
// names group 9, which was dropped with its missing parent, so the room lands at the top level
// after the groups.
TEST(CinemaTree, GroupsNestAndRoomsGoUnderTheirGroupOrToTheTop) {
    std::map<int, CatalogGroup> groups = {
        {1, Group(1, "北京", 0)},   {2, Group(2, "上海", 0)},  {3, Group(3, "海淀", 1)},
        {4, Group(4, "中关村", 3)}, {9, Group(9, "孤儿", 77)},  // parent missing: not shown
        {6, Group(6, "自环", 6)},                               // its own parent: unreachable
        {0, Group(0, "空位", 0)},  // id 0 is the root marker: it must not adopt the top level
    };
    CCinemaTreeCtrl tree;
    tree.LoadCatalog(groups);
    tree.AddCinema(Room(10, "一号厅", kRoomNarrowBand, 4));
    // An unlisted room still gets its row in the tree.
    tree.AddCinema(Room(11, "二号厅", kRoomFullScreen, 2, /*listed=*/false));
    tree.AddCinema(Room(12, "流浪厅", kRoomBroadband, 9));  // group not in the tree

    std::vector<std::string> want = {"0:北京", "1:海淀",         "2:中关村",      "3:[窄带]一号厅",
                                     "0:上海", "1:[全屏]二号厅", "0:[宽带]流浪厅"};
    EXPECT_EQ(Rows(tree), want);
    EXPECT_EQ(CCinemaTreeCtrl::RoomIdOf(tree.RoomItem(12)), 12);
    // A group item answers 0, which is how callers tell it from a room.
    EXPECT_EQ(CCinemaTreeCtrl::RoomIdOf(tree.GroupItem(4)), 0);

    // Reloading the catalogue keeps the known rooms under their groups.
    std::map<int, RoomRecord> rooms = {{10, Room(10, "一号厅", kRoomNarrowBand, 4)}};
    tree.LoadCatalog(groups, rooms);
    // Four groups plus room 10 make five. Rooms 11 and 12 are absent from the map passed in, so
    // the reload drops them.
    EXPECT_EQ(Rows(tree).size(), 5u);
    tree.SetRoomText(10, RoomItemText(rooms[10], 7));
    EXPECT_EQ(tree.RoomItem(10)->text(0), QStringLiteral("[窄带]一号厅(7)"));
}

TEST(MainWindowTexts, CaptionPerConnectionState) {
    EXPECT_EQ(CaptionText(kConnDisconnected), QStringLiteral("断线"));
    EXPECT_EQ(CaptionText(kConnRegistered), QStringLiteral("在线"));
    EXPECT_EQ(CaptionText(kConnConnected), QStringLiteral("正在连接"));
}

// Without a count the text has no brackets, while a count of 0 prints "(0)". A kind with no label
// leaves just the name and count.
TEST(MainWindowTexts, RoomTextsCarryKindLabelAndCount) {
    EXPECT_EQ(RoomItemText(Room(1, "电影", kRoomBroadband, 0)), QStringLiteral("[宽带]电影"));
    EXPECT_EQ(RoomItemText(Room(1, "电影", kRoomFullScreen, 0), 0),
              QStringLiteral("[全屏]电影(0)"));
    EXPECT_EQ(RoomItemText(Room(1, "x", 7, 0), 3), QStringLiteral("x(3)"));  // unknown kind
}

// Builds the payload as the parser reads it: id then count, each 16 bits, low byte first. For
// example, 300 is 0x012C and becomes 2C 01. The cast to unsigned before the shift gives -3 the
// bytes FD FF.
std::vector<uint8_t> Pairs(std::initializer_list<std::pair<int16_t, int16_t>> pairs) {
    std::vector<uint8_t> out;
    for (auto [id, n] : pairs)
        for (int16_t v : {id, n}) {
            out.push_back(uint8_t(uint16_t(v) & 0xff));
            out.push_back(uint8_t(uint16_t(v) >> 8));
        }
    return out;
}

// A zero count is kept, as {300, 0} shows; it is the id that decides whether a pair is skipped.
TEST(MainWindowTexts, RoomUserCountsSkipEmptyAndNegativeIdsAndShortTails) {
    auto payload = Pairs({{5, 12}, {0, 99}, {-3, 4}, {300, 0}, {7, 1}});
    payload.push_back(8);  // a pair cut short
    auto counts = ParseCinemaUserNums(payload);
    EXPECT_EQ(counts, (std::map<int, int>{{5, 12}, {300, 0}, {7, 1}}));

    // Only the first 100 pairs count.
    std::vector<uint8_t> big;
    // Ids run from 1 to 101, so the missing 101 proves that the first pairs are kept and the last
    // one is cut.
    for (int i = 1; i <= 101; ++i) {
        auto p = Pairs({{int16_t(i), 1}});
        big.insert(big.end(), p.begin(), p.end());
    }
    EXPECT_EQ(ParseCinemaUserNums(big).size(), 100u);
    EXPECT_FALSE(ParseCinemaUserNums(big).count(101));
}

// A non-zero client number means online. Users 5 and 9 therefore come before 3 and 8, in id order
// within each half. User 9 has no profile entry at all and is shown by its id.
TEST(MainWindowTexts, FriendFolderListsOnlineFirstAndNamesByProfileOrId) {
    auto user = [](int id, uint32_t client) {
        OnlineUser u;
        u.userId = int16_t(id);
        u.clientNumber = client;
        return u;
    };
    std::map<int, OnlineUser> friends = {
        {3, user(3, 0)}, {5, user(5, 777)}, {8, user(8, 0)}, {9, user(9, 555)}};
    std::map<int, UserInfo> profiles;
    profiles[5].nickname = Gbk::FromUtf8("小明");
    profiles[8].nickname = "   ";  // blank: shown by id, and asked for
    auto items = FriendFolderItems(friends, profiles);
    // Stops the test here on a wrong size, since the checks below index up to items[3].
    ASSERT_EQ(items.size(), 4u);
    std::vector<std::pair<int, QString>> order;
    for (auto& i : items) order.emplace_back(i.userId, i.text);
    EXPECT_EQ(order, (std::vector<std::pair<int, QString>>{
                         {5, QStringLiteral("小明")}, {9, "9"}, {3, "3"}, {8, "8"}}));
    EXPECT_EQ(items[0].image, kImageOnlineFriend);
    EXPECT_EQ(items[2].image, kImageOfflineFriend);
    EXPECT_FALSE(items[0].needsProfile);
    EXPECT_TRUE(items[3].needsProfile);
    EXPECT_EQ(FriendOnlineText(QStringLiteral("小明")), QStringLiteral("小明 已经上线！"));
}

// The client text splits at its first bar into version and address, so a later bar stays in the
// address. The newest version and the address are filled in just for the newer state and stay
// empty otherwise.
TEST(Versions, ServerAndClientStatesFromTheReply) {
    struct Case {
        std::string server, text;
        int serverState, clientState;
        std::string newest, address;
    } cases[] = {
        {"4.0.0.5", "", kServerVersionEqual, kClientVersionUnknown, "", ""},
        {"4.0.0.5", "4.6.0.0", kServerVersionEqual, kClientVersionUnknown, "", ""},  // no bar
        {"4.0.0.5", "4.5.0.1|http://x/", kServerVersionEqual, kClientVersionCurrent, "", ""},
        {"4.0.0.5", "4.6.0.0|http://x/a|b", kServerVersionEqual, kClientVersionNewer, "4.6.0.0",
         "http://x/a|b"},
        // An older number is still "another version": the server's word is the newest.
        {"4.0.0.5", "4.4.0.0|http://x/", kServerVersionEqual, kClientVersionNewer, "4.4.0.0",
         "http://x/"},
        {"4.0.0.6", "4.5.0.1|http://x/", kServerVersionDifferent, kClientVersionCurrent, "", ""},
        {"", "", kServerVersionDifferent, kClientVersionUnknown, "", ""},
    };
    for (const Case& c : cases) {
        VersionReply r = EvaluateVersions(c.server, c.text);
        SCOPED_TRACE(c.server + " / " + c.text);
        EXPECT_EQ(r.serverState, c.serverState);
        EXPECT_EQ(r.clientState, c.clientState);
        EXPECT_EQ(r.newestClient, c.newest);
        EXPECT_EQ(r.address, c.address);
    }
    EXPECT_EQ(VersionWindowText(QStringLiteral("4.6.0.0")),
              QStringLiteral("现在使用版本：V4.5.0.1\n最新软件版本：V4.6.0.0"));
}

TEST(DesktopOpen, OnlyWebAddressesAreOpened) {
    // In record-only mode accepted addresses are added to OpenedAddresses(). Each desktop test
    // sets it itself, so it can run alone or in any order.
    SetDesktopOpenRecordOnly(true);
    struct Case {
        const char* address;
        bool web;
    } cases[] = {
        {"http://www.example.com/ads/1.htm", true},
        {"https://example.com", true},
        {"ftp://example.com/new.exe", true},
        {"file:///bin/sh", false},
        {"/usr/bin/xterm", false},
        {"javascript:alert(1)", false},
        {"", false},
        {"http://", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsWebAddress(c.address), c.web) << c.address;
    int before = int(OpenedAddresses().size());
    // A refused address leaves no record, and the accepted one is stored with its outer spaces
    // trimmed, so the list grows by exactly one.
    EXPECT_FALSE(OpenWebAddress(QStringLiteral("file:///bin/sh")));
    EXPECT_TRUE(OpenWebAddress(QStringLiteral(" http://example.com/x ")));
    ASSERT_EQ(int(OpenedAddresses().size()), before + 1);
    EXPECT_EQ(OpenedAddresses().back(), QStringLiteral("http://example.com/x"));
}

TEST(DesktopOpen, FoldersAndFilmsAreKeptInHeadlessRuns) {
    SetDesktopOpenRecordOnly(true);
    const int before = int(OpenedAddresses().size());
    // Empty paths are refused and not recorded, so the two accepted calls below sit at indexes
    // before and before + 1.
    EXPECT_FALSE(OpenLocalFolder(QString()));
    EXPECT_FALSE(PlayWithExternalPlayer(QString()));
    EXPECT_TRUE(OpenLocalFolder(QStringLiteral("/tmp/down/")));
    // The default player of the settings, the path as one argument.
    EXPECT_TRUE(PlayWithExternalPlayer(QStringLiteral("/tmp/down/a film.avi")));
    ASSERT_EQ(int(OpenedAddresses().size()), before + 2);
    EXPECT_EQ(OpenedAddresses()[before], QStringLiteral("file:///tmp/down/"));
    EXPECT_EQ(OpenedAddresses()[before + 1], QStringLiteral("xdg-open /tmp/down/a film.avi"));
}

}  // namespace
