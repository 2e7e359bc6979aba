// The main window's handlers fed with the payloads the session hands it, without a server.
// One window for the whole binary: destroying it ends the process's workers for good.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTreeWidgetItemIterator>
#include <cstdlib>
#include <optional>

#include "client/platform/Automation.h"
#include "client/platform/QtGbk.h"
#include "client/session/IServerRequests.h"
#include "client/session/LoginDlg.h"
#include "protocol/ServerMsg.h"
#include "client/shell/CinemaTreeCtrl.h"
#include "client/shell/DesktopOpen.h"
#include "client/shell/PopAdsDlg.h"
#include "client/shell/OutlookBar.h"
#include "client/shell/TolvaneDlg.h"

namespace {

// Built on the first call, from inside a test, so the QApplication that widgets need already
// exists. The tests share this window: rooms, friends and table contents left by one test are
// still there in the next.
CTolvaneDlg& Window() {
    static CTolvaneDlg* dlg = new CTolvaneDlg;  // left to the process: see above
    return *dlg;
}

// The literals are UTF-8 while the entry holds GBK bytes, hence the conversion. Ids are narrowed
// to 16 bits.
CinemaListEntry Room(int id, const char* name, int kind, int group, bool listed) {
    CinemaListEntry e;
    e.roomId = int16_t(id);
    e.name = Gbk::FromUtf8(name);
    e.kind = kind;
    e.listed = listed;
    e.groupId = int16_t(group);
    return e;
}

// A parent of 0 puts the group at the top level of the tree; another value names the group it
// hangs under.
CatalogEntry Group(int id, const char* name, int parent) {
    CatalogEntry e;
    e.groupId = int16_t(id);
    e.name = Gbk::FromUtf8(name);
    e.parentId = int16_t(parent);
    return e;
}

std::vector<std::string> Items(COutlookBar* bar, int folder) {
    std::vector<std::string> out;
    for (int i = 0; i < bar->ItemCount(folder); ++i)
        out.push_back(bar->ItemText(folder, i).toStdString());
    return out;
}

// Flattens the tree in display order, parents before children, as "depth:text". The depth is the
// number of ancestors, so a room inside a nested group reads "2:[窄带]一号厅".
std::vector<std::string> TreeRows(CCinemaTreeCtrl* tree) {
    std::vector<std::string> out;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        int depth = 0;
        for (auto* p = (*it)->parent(); p; p = p->parent()) ++depth;
        out.push_back(std::to_string(depth) + ":" + (*it)->text(0).toStdString());
    }
    return out;
}

TEST(TolvaneDlg, FoldersInOrderAndTheCaptionFollowsTheConnection) {
    CTolvaneDlg& dlg = Window();
    COutlookBar* bar = dlg.OutlookBar();
    std::vector<std::string> names;
    for (int f : bar->Folders()) names.push_back(bar->FolderName(f).toStdString());
    EXPECT_EQ(names,
              (std::vector<std::string>{"好友", "电影院", "电影下载", "电影共享", "更多电影院"}));
    // The caption is refreshed from the connection state when the timer handler runs, so the test
    // sets the state and calls the handler itself instead of waiting for a tick.
    for (auto [state, caption] : {std::pair{2, "断线"}, {1, "在线"}, {0, "正在连接"}}) {
        dlg.Tables().connectionState = state;
        dlg.OnTimer();
        EXPECT_EQ(dlg.windowTitle().toStdString(), caption);
    }
}

TEST(TolvaneDlg, RoomListFillsTheRoomsFolderAndTheTreeOnceWithCounts) {
    CTolvaneDlg& dlg = Window();
    std::vector<CatalogEntry> groups = {Group(1, "北京", 0), Group(2, "海淀", 1),
                                        Group(3, "上海", 0)};
    // The catalog goes in before the rooms, so the groups exist by the time OnCinemaList places
    // rooms under them.
    ASSERT_TRUE(dlg.Tables().LoadCatalog(PackCatalog(groups)));
    dlg.LoadCinemaCatalog();
    // Kinds 0, 1 and 2 give the prefixes [窄带], [宽带] and [全屏]. Room 11 is not listed: it must
    // appear in the tree but not in the rooms folder.
    std::vector<CinemaListEntry> rooms = {Room(10, "一号厅", 0, 2, true),
                                          Room(11, "隐藏厅", 1, 3, false),
                                          Room(12, "全屏厅", 2, 99, true)};  // group 99 unknown
    auto payload = PackRoomList(rooms);
    dlg.OnCinemaList(payload);
    dlg.OnCinemaList(payload);  // the same rooms again: nothing new

    EXPECT_EQ(dlg.Tables().rooms.size(), 3u);
    EXPECT_EQ(Items(dlg.OutlookBar(), dlg.RoomsFolder()),
              (std::vector<std::string>{"[窄带]一号厅", "[全屏]全屏厅"}));
    // Room 12 names a group the catalog lacks, so it lands at depth 0 instead of being dropped.
    EXPECT_EQ(TreeRows(dlg.CinemaTree()),
              (std::vector<std::string>{"0:北京", "1:海淀", "2:[窄带]一号厅", "0:上海",
                                        "1:[宽带]隐藏厅", "0:[全屏]全屏厅"}));

    // 1173: counts for known rooms; unknown and non-positive ids change nothing.
    std::vector<uint8_t> counts;
    // Pairs of room id and count, low byte first: room 10 has 4 users and room 11 has 2. Id 77 is
    // unknown and 0 is not positive, so their counts 9 and 5 must go nowhere.
    for (int16_t v : {10, 4, 11, 2, 77, 9, 0, 5})
        counts.insert(counts.end(), {uint8_t(v & 0xff), uint8_t(uint16_t(v) >> 8)});
    dlg.ShowCinemaUserNums(counts);
    // Room 12 was not in the payload, so its text stays without a number.
    EXPECT_EQ(Items(dlg.OutlookBar(), dlg.RoomsFolder()),
              (std::vector<std::string>{"[窄带]一号厅(4)", "[全屏]全屏厅"}));
    // The unlisted room has no entry in the bar; its count shows on its tree item alone.
    EXPECT_EQ(dlg.CinemaTree()->RoomItem(11)->text(0).toStdString(), "[宽带]隐藏厅(2)");
}

// The film search and the share are on, and the search window is made once.
TEST(TolvaneDlg, FilmSearchAndShareAreOn) {
    CTolvaneDlg& dlg = Window();
    dlg.show();
    for (int id : {CTolvaneDlg::kBtnFilmSearch, CTolvaneDlg::kBtnShareFilm}) {
        nlohmann::json button = Automation::Handle(
            {{"cmd", "get"}, {"window", "CTolvaneDlg"}, {"id", std::to_string(id)}});
        ASSERT_EQ(button["ok"], true) << button;
        EXPECT_EQ(button["enabled"], true) << id;
    }
    // Null until the first film search, so no earlier test on the shared window may open it.
    EXPECT_EQ(dlg.SearchWindow(), nullptr);
    dlg.OnFilmSearch();
    CSearchDlg* search = dlg.SearchWindow();
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(search->isVisible());
    search->hide();
    dlg.OnFilmSearch();
    // Hiding does not discard the window: the second call must show the same object again.
    EXPECT_EQ(dlg.SearchWindow(), search);
    EXPECT_TRUE(search->isVisible());
    search->hide();
}

TEST(TolvaneDlg, FriendListIgnoresOwnAndEmptyIdsAndNamesByIdUntilTheProfileComes) {
    CTolvaneDlg& dlg = Window();
    {
        // The lock is held just for this block and released before OnFriendList is called.
        std::lock_guard guard(dlg.Tables().lock);
        dlg.Tables().ownProfile.userId = 5;
    }
    UserTriple t;
    // Of the three slots only 42 becomes a friend: 5 equals the own id set above, and 0 marks an
    // empty slot.
    t.users[0].userId = 5;  // own
    t.users[0].clientNumber = 1;
    t.users[1].userId = 42;
    t.users[1].clientNumber = 9001;
    t.users[2].userId = 0;  // empty
    dlg.OnFriendList(t.Packed());
    EXPECT_EQ(dlg.Tables().friends.size(), 1u);
    // No profile for 42 is known yet, so the item is labelled with the id.
    EXPECT_EQ(Items(dlg.OutlookBar(), dlg.FriendsFolder()), std::vector<std::string>{"42"});
    EXPECT_EQ(dlg.OutlookBar()->ItemImage(dlg.FriendsFolder(), 0), 3);

    UserInfo profile;
    profile.userId = 42;
    profile.nickname = Gbk::FromUtf8("老王");
    profile.password = "secret";
    dlg.ProcessGetUserInfo(profile);
    // Still a single item: the profile renames the existing one and doesn't add a second.
    EXPECT_EQ(Items(dlg.OutlookBar(), dlg.FriendsFolder()), std::vector<std::string>{"老王"});
    EXPECT_EQ(dlg.Tables().profiles.at(42).password, "");  // others' passwords are not kept

    nlohmann::json state = Automation::Handle({{"cmd", "state"}});
    // The balloon keeps the id although the nickname is known by now.
    EXPECT_EQ(state["tray"]["balloon_text"], "42 已经上线！");
    EXPECT_EQ(state["tray"]["balloon_title"], "好友上线");
}

TEST(TolvaneDlg, AdvertisementWindowsOpenWebAddressesOnlyAndKeepTheirSize) {
    CTolvaneDlg& dlg = Window();
    // Switched on before the first advertisement, since the test reads the outcome from
    // OpenedAddresses().
    SetDesktopOpenRecordOnly(true);
    // The list may already hold entries, so the test checks growth and not the absolute size.
    int opened = int(OpenedAddresses().size());
    dlg.OnAdvertisement({"http://ads.example.com/a.htm", 320, 240});
    dlg.OnAdvertisement({"/bin/sh", 100, 100});  // not a web address: shown nowhere, run never
    auto ads = dlg.findChildren<CPopAdsDlg*>();
    // Both advertisements get a window object, yet only the web address adds an entry, so the list
    // grows by one. Children come back in creation order, which makes ads[0] the 320 by 240 one.
    ASSERT_EQ(ads.size(), 2);
    EXPECT_TRUE(ads[0]->isVisible());
    EXPECT_EQ(ads[0]->size(), QSize(320, 240));
    EXPECT_EQ(ads[0]->windowTitle().toStdString(), "广告");
    ASSERT_EQ(int(OpenedAddresses().size()), opened + 1);
    EXPECT_EQ(OpenedAddresses().back().toStdString(), "http://ads.example.com/a.htm");
}

// What the login window asks of the session while it is only drawn.
class IdleServer : public IServerRequests {
public:
    UserInfo OwnProfile() override { return {}; }
    void SetOwnProfile(const UserInfo&) override {}
    bool LoggedIn() override { return false; }
    std::string LoginError() override { return {}; }
    // Returns at once, so a caller waiting for a reply is not held up.
    bool WaitServerReply(int) override { return false; }
    void SendChangePassword(const std::string&, const UserInfo&) override {}
    void SendChangeProfile(const UserInfo&) override {}
    void SendGetUserInfo(int) override {}
    std::optional<UserInfo> FindProfile(int) override { return std::nullopt; }
    void RemoveProfile(int) override {}
    void SetAccountWindow(const WindowHandle&) override {}
};

// A character drawn in `font`, as a picture.
QImage Glyph(const QFont& font, char32_t c) {
    QImage img(40, 40, QImage::Format_RGB32);
    // A new QImage has undefined pixels; without the fill, two pictures of one character could
    // differ and the comparisons below would mean nothing.
    img.fill(Qt::white);
    QPainter p(&img);
    p.setFont(font);
    p.setPen(Qt::black);
    // Converting from UCS-4 lets a character above U+FFFF, such as U+10FFFD, become the surrogate
    // pair that QString needs.
    p.drawText(img.rect(), Qt::AlignCenter, QString::fromUcs4(&c, 1));
    return img;
}

// Readable Chinese: each character draws ink, and not the box of a character no font has.
void ExpectChineseGlyphs(const QFont& font, const QString& text) {
    // U+10FFFD is a private-use code point, expected to have no glyph; its picture is the
    // reference for a missing character.
    const QImage missing = Glyph(font, U'\U0010FFFD');
    for (char32_t c : text.toUcs4()) {
        QImage g = Glyph(font, c);
        EXPECT_NE(g, Glyph(font, U' ')) << "no ink for U+" << std::hex << uint32_t(c);
        EXPECT_NE(g, missing) << "U+" << std::hex << uint32_t(c) << " drawn as a missing glyph";
    }
}

QString ArtefactFolder() {
    const char* build = std::getenv("TOLVANE_BUILD_DIR");
    // An unset variable puts the pictures under the current directory. mkpath also succeeds when
    // the folder already exists.
    QString dir = QString::fromLocal8Bit(build ? build : ".") + QStringLiteral("/artefacts");
    QDir().mkpath(dir);
    return dir;
}

TEST(Screenshots, MainAndLoginWindowsRenderChineseText) {
    CTolvaneDlg& dlg = Window();
    // Ids 20 and 21 are not used by the other tests, so these rooms are new to the shared window.
    std::vector<CinemaListEntry> rooms = {Room(20, "周末影院", 0, 0, true),
                                          Room(21, "高清放映厅", 1, 0, true)};
    dlg.OnCinemaList(PackRoomList(rooms));
    dlg.OutlookBar()->SetCurrentFolder(dlg.RoomsFolder());
    dlg.show();
    QImage main = dlg.grab().toImage();
    ASSERT_FALSE(main.isNull());
    EXPECT_TRUE(main.save(ArtefactFolder() + QStringLiteral("/main-window.png")));
    // Tests the font and not the saved picture, whose pixels are not examined.
    ExpectChineseGlyphs(dlg.OutlookBar()->font(), QStringLiteral("好友电影院下载共享更多周末高清放映厅"));

    // Declared before the login window, which refers to it, and therefore destroyed after it.
    IdleServer server;
    CLoginDlg login(server, QDir::tempPath().toStdString(), "PYRMOTAB");
    login.show();
    QImage shot = login.grab().toImage();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(ArtefactFolder() + QStringLiteral("/login-window.png")));
    ExpectChineseGlyphs(login.font(), login.windowTitle());
    login.hide();
    dlg.hide();
}

}  // namespace
