// Files between two friends through the real server: an offer accepted through its link moves
// both progress windows and arrives byte for byte with its folder link; a slow second one is
// cancelled half-way by the receiver; a third is rejected through its link.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "client/platform/LocalFiles.h"
#include "protocol/ServerMsg.h"
#include "tests/e2e/FileKit.h"
#include "tests/e2e/Harness.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Windows are addressed by these names and controls by number strings: the helpers below read the
// chat pane as "1056" and the progress bar as "1063".
const std::string kMain = "CTolvaneDlg", kChat = "CFriendChatDlg",
                  kProgress = "CFriendTransFileProgDlg";
// The server gets one group and one room to start with; the test itself never enters the room.
const char* const kCatalog = R"({
  "groups": [{"id": 1, "name": "北京", "parent": 0}],
  "rooms": [{"id": 10, "name": "一号厅", "kind": 0, "group": 1}]
})";
// 5,242,880 bytes, so one percent of the file is about 52 KB.
constexpr size_t kFileBytes = 5 * 1024 * 1024;

// Reads the chat pane afresh on each call. The default key gives the text that messages are
// matched against, while "lines" gives the markup that NewestLink searches for hrefs. A pane
// without the key yields no lines.
std::vector<std::string> Lines(Client* c, const char* key = "plain") {
    std::vector<std::string> out;
    const json pane = c->Get(kChat, "1056");
    for (const json& l : pane.value(key, json::array())) out.push_back(l.get<std::string>());
    return out;
}

// Counts lines, not occurrences: a line holding the needle twice adds one.
int Count(Client* c, const std::string& needle) {
    int n = 0;
    for (const std::string& l : Lines(c))
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

// Waits for at least `n` lines, so a line left from an earlier step also satisfies it. When the
// same text is expected again, `n` must include the earlier ones.
bool WaitCount(Client* c, const std::string& needle, int n, Ms timeout = Ms(30000)) {
    return WaitFor([&] { return Count(c, needle) >= n; }, timeout, Ms(100));
}

// The href of the newest link holding `marker` in the chat pane.
std::string NewestLink(Client* c, const std::string& marker) {
    // Later matches overwrite earlier ones, so the last link in the pane wins; with no match the
    // result stays empty.
    std::string found;
    // The marker goes into the pattern unescaped, so it must hold no regex operators. For
    // "#BROWSE_DIR", a line with href='#BROWSE_DIR?/x/down/' yields "#BROWSE_DIR?/x/down/", as the
    // capture stops at the closing quote.
    const std::regex href("href='(" + marker + "[^']*)'");
    for (const std::string& l : Lines(c, "lines")) {
        for (std::sregex_iterator it(l.begin(), l.end(), href), end; it != end; ++it)
            found = (*it)[1];
    }
    return found;
}

json ClickLink(Client* c, const std::string& href) {
    return c->Request({{"cmd", "activate"}, {"window", kChat}, {"id", "1056"}, {"href", href}});
}

// A reply without a value gives -1, which callers can tell from a bar standing at 0.
int Bar(Client* c) { return c->Get(kProgress, "1063").value("value", -1); }

bool FriendJobs(Client* c) {
    const json transfers = c->State().value("transfers", json::array());
    for (const json& j : transfers)
        if (j.value("friend", false)) return true;
    return false;
}

// The transfers listed under the chat window of `friendId`, or an empty array when no window
// belongs to that friend.
json Transfers(Client* c, int friendId) {
    // The array is copied out first: operator[] returns a reference into the temporary state,
    // which would be gone while a loop ran over it directly.
    const json windows = c->State()["friend_windows"];
    for (const json& w : windows)
        if (w.value("user_id", 0) == friendId) return w["transfers"];
    return json::array();
}

// Offers `path` from `c`'s chat window through the menu and its file dialog.
void OfferFile(Client* c, const std::string& path) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(c->Command(kChat, 32819)["ok"], true);
    ASSERT_TRUE(c->WaitForWindow("QFileDialog"));
    ASSERT_EQ(c->Request({{"cmd", "filedialog"}, {"path", path}})["ok"], true);
}

// Gives the test its own server with two registered accounts that are already friends, which the
// chat and the file offers build on.
class FriendFilesE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
        ASSERT_TRUE(h_.StartServer(kCatalog));
        TestClient ra(ServerAddress(), 720001), rb(ServerAddress(), 720002);
        aId_ = RegisterAndLogin(ra, "alice");
        bId_ = RegisterAndLogin(rb, "bob");
        ASSERT_TRUE(aId_ > 0 && bId_ > 0);
        // The friendship is made over the protocol in strict turns: bob answers only once the
        // request has reached him, with the two ids swapped, and alice's friend list confirms the
        // result.
        ra.Send(TestClient::Header(MSG_FRIEND_REQUEST, aId_, bId_, "x"));
        ASSERT_TRUE(rb.Wait(MSG_FRIEND_ANSWER));
        rb.Send(TestClient::Header(MSG_FRIEND_ANSWER, bId_, aId_, "1"));
        ASSERT_TRUE(ra.Wait(MSG_FRIEND_LIST));
        // Both protocol sessions leave before Start logs the same accounts in through real
        // clients. The leave message carries the number given to TestClient, not the account id.
        ra.Send(TestClient::Header(MSG_LEAVE, 720001));
        rb.Send(TestClient::Header(MSG_LEAVE, 720002));
    }

    // A client with quick pacing (requests every 100 ms, pauses of 1 ms) and its download folder.
    Client* Start(const std::string& name, int userId) {
        // The options are saved in the profile before the client is started on it. A client that
        // fails to start or log in comes back as null, so callers must check.
        ClientOptions o;
        o.profile = h_.Root() + "/" + name;
        fs::create_directories(o.profile);
        OptionData fast;
        fast.downloadSpeed = 100;
        fast.udpUploadSpeed = 1;
        fast.tcpUploadSpeed = 1;
        fast.downloadFolder = o.profile + "/down/";
        EXPECT_TRUE(fast.Save(o.profile));
        Client* c = h_.StartClient(o);
        if (!c || !LogIn(c, userId)) return nullptr;
        return c;
    }

    Harness h_;
    int aId_ = 0, bId_ = 0;
};

TEST_F(FriendFilesE2E, AcceptedArrivesWholeCancelledHalfWayAndRejected) {
    Client* a = Start("alice", aId_);
    Client* b = Start("bob", bId_);
    ASSERT_TRUE(a && b);
    // A friend who is not in the list yet counts as offline, so this can be polled from the moment
    // of login.
    auto online = [](Client* c, int id) {
        const json list = c->State()["friend_list"];
        for (const json& f : list)
            if (f.value("id", 0) == id) return f.value("online", false);
        return false;
    };
    ASSERT_TRUE(WaitFor([&] { return online(a, bId_) && online(b, aId_); }, Ms(20000)));
    const std::string film = h_.Root() + "/big.bin";
    WriteRandomFile(film, kFileBytes, 14);
    const std::string digest = Sha256(film);

    // alice opens the chat and says hello, which opens bob's window.
    ASSERT_TRUE(ActivateFolderRow(a, "好友", 0));
    ASSERT_TRUE(a->WaitForWindow(kChat));
    a->Set(kChat, "1000", "a file for you");
    a->Request({{"cmd", "activate"}, {"window", kChat}, {"id", "1000"}, {"key", "enter"}});
    ASSERT_TRUE(b->WaitForWindow(kChat));
    ASSERT_TRUE(WaitCount(b, "a file for you", 1));

    // ---- 1: offered, accepted through the link, both windows move, the file arrives whole.
    OfferFile(a, film);
    ASSERT_TRUE(WaitCount(a, "你已经发出请求，等待对方回应！", 1));
    ASSERT_TRUE(WaitCount(b, "alice 要传送文件 big.bin给你", 1));
    json offered = Transfers(b, aId_);
    ASSERT_EQ(offered.size(), 1u) << offered;
    EXPECT_EQ(offered[0]["state"], "offered");
    const std::string agree = NewestLink(b, "#AGREE_TRANS_FILE");
    ASSERT_FALSE(agree.empty());
    ASSERT_EQ(ClickLink(b, agree)["ok"], true);
    ASSERT_TRUE(WaitCount(b, "你接受了alice的文件big.bin。", 1));
    ASSERT_TRUE(WaitCount(a, "bob 接受了文件big.bin", 1));

    // The flags latch, since a bar is seen in between only for some samples. Readings of -1, 0, 37
    // and 100 set the flag at 37; a jump from 0 straight to 100 would leave it false.
    bool aMoved = false, bMoved = false;
    ASSERT_TRUE(WaitFor(
        [&] {
            const int pa = Bar(a), pb = Bar(b);
            aMoved |= pa > 0 && pa < 100;
            bMoved |= pb > 0 && pb < 100;
            return Count(b, "完成文件big.bin传输。") > 0;
        },
        Ms(180000), Ms(200)))
        << a->Logs() << b->Logs();
    EXPECT_TRUE(aMoved);
    EXPECT_TRUE(bMoved);
    const std::string down = b->Profile() + "/down/";
    EXPECT_EQ(Sha256(down + "big.bin"), digest);
    ASSERT_TRUE(WaitCount(a, "完成文件big.bin传输。", 1));
    // Checked after alice's own completion line has arrived, so the missing link is not just a
    // late line: the folder link belongs to the receiver alone.
    EXPECT_EQ(NewestLink(a, "#BROWSE_DIR"), "");
    const std::string folderLink = NewestLink(b, "#BROWSE_DIR");
    EXPECT_EQ(folderLink, "#BROWSE_DIR?" + down);
    ASSERT_EQ(ClickLink(b, folderLink)["ok"], true);
    EXPECT_TRUE(WaitFor(
        [&] {
            const json opened = b->State()["opened_addresses"];
            for (const json& o : opened)
                if (o.get<std::string>().find(down) != std::string::npos) return true;
            return false;
        },
        Ms(10000)));
    EXPECT_TRUE(WaitFor([&] { return !FriendJobs(a) && !FriendJobs(b); }, Ms(20000)));
    EXPECT_FALSE(a->HasWindow(kProgress));
    EXPECT_FALSE(b->HasWindow(kProgress));

    // ---- 2: bob at the slowest pace cancels half-way; both jobs go, alice hears it.
    ASSERT_EQ(b->Command(kMain, 32840)["ok"], true);
    ASSERT_TRUE(b->WaitForWindow("COptionDlg"));
    // The control takes the negated value: "-8000" becomes a download_speed of 8000, 80 times the
    // 100 saved by Start, which leaves time to cancel while the file is still under way.
    ASSERT_EQ(b->Set("COptionDlg", "1151", "-8000")["ok"], true);
    ASSERT_EQ(b->Click("COptionDlg", "1")["ok"], true);
    ASSERT_TRUE(
        WaitFor([&] { return b->State()["options"]["download_speed"] == 8000; }, Ms(20000)));
    // (An answered offer's line is gone: the one shown is the new offer.)
    OfferFile(a, film);
    ASSERT_TRUE(WaitCount(b, "alice 要传送文件 big.bin给你", 1));
    ASSERT_EQ(ClickLink(b, NewestLink(b, "#AGREE_TRANS_FILE"))["ok"], true);
    ASSERT_TRUE(b->WaitForWindow(kProgress));
    ASSERT_TRUE(a->WaitForWindow(kProgress));
    // Both -1 and 0 keep this waiting, so the cancel falls in a transfer that has visibly
    // progressed.
    ASSERT_TRUE(WaitFor([&] { return Bar(b) >= 1; }, Ms(30000)));
    const json running = Transfers(b, aId_);
    ASSERT_EQ(running.size(), 1u) << running;
    EXPECT_EQ(running[0]["direction"], "receive");
    EXPECT_EQ(running[0]["state"], "running");
    EXPECT_LT(running[0]["percent"].get<double>(), 100.0);
    ASSERT_EQ(b->Click(kProgress, "2")["ok"], true);
    // Cancelling gives alice the same text as a rejection; this line is the first of the two
    // counted at the end.
    ASSERT_TRUE(WaitCount(a, "bob 拒绝了文件big.bin", 1));
    EXPECT_TRUE(WaitFor([&] { return !FriendJobs(a) && !FriendJobs(b); }, Ms(20000)));
    EXPECT_TRUE(WaitFor([&] { return !a->HasWindow(kProgress) && !b->HasWindow(kProgress); },
                        Ms(20000)));
    EXPECT_TRUE(Transfers(a, bId_).empty());
    EXPECT_TRUE(Transfers(b, aId_).empty());

    // ---- 3: rejected through the link.
    OfferFile(a, film);
    ASSERT_TRUE(WaitCount(b, "alice 要传送文件 big.bin给你", 1));
    // The pending offer alone already gives alice a job. Seeing it first makes its later absence
    // proof of removal.
    ASSERT_TRUE(WaitFor([&] { return FriendJobs(a); }, Ms(10000)));
    ASSERT_EQ(ClickLink(b, NewestLink(b, "#REJECT_TRANS_FILE"))["ok"], true);
    ASSERT_TRUE(WaitCount(b, "你拒绝了alice的文件big.bin。", 1));
    // The cancel left one such line, so only a count of 2 shows that this rejection was reported.
    ASSERT_TRUE(WaitCount(a, "bob 拒绝了文件big.bin", 2));
    EXPECT_TRUE(WaitFor([&] { return !FriendJobs(a); }, Ms(10000)));
    EXPECT_FALSE(FriendJobs(b));
    // Every answered offer line is gone from bob's page.
    EXPECT_EQ(NewestLink(b, "#AGREE_TRANS_FILE"), "");
}

}  // namespace
