// Files between friends over a real transfer host with fake links: offer ids, the offered name,
// where a received file lands, which answers count, and the chat window's side of an offer
// (its links, its progress window, its cancel).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "client/friends/FriendChatDlg.h"
#include "client/friends/FriendChatFiles.h"
#include "client/friends/FriendFiles.h"
#include "client/friends/FriendTransFileProgDlg.h"
#include "client/session/SessionTables.h"
#include "client/transfer/TransferHost.h"
#include "client/transfer/TransferListLogic.h"
#include "common/Gbk.h"
#include "tests/chat/ChatTestKit.h"

namespace fs = std::filesystem;

namespace {

// Runs FriendFiles, which makes offers, accepts them and settles the answers, on a real
// TransferHost whose questions about clients and options the fixture answers. An offer becomes a
// job in the host, so the tests check both what FriendFiles returns and which job and partners the
// host then holds. A sending job gains its partner once the friend accepts, while a receiving job
// has the sender as partner from the start. The last test puts a CFriendChatDlg on top, clicks its
// links by hand and collects the server messages in a vector.
constexpr uint32_t kSelf = 1, kFriendClient = 2, kStrangerClient = 3;
// These are user ids, the values above are client numbers. FriendFiles is asked by user id while
// pack requests and partner entries carry client numbers, so the two ranges are kept apart and a
// mix-up shows.
constexpr int kOwn = 10001, kFriend = 10002, kOther = 10003;

// One captured server message. The payload arrives as a span, which owns nothing, so the bytes are
// copied out during the call.
struct Sent {
    ServerMsgHeader h;
    std::vector<uint8_t> payload;
};

// The host's callbacks read friendRecord and options through this. As the last member, host is
// destroyed first, before those members and before the temporary folder is removed.
class FriendFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestProfile();
        ASSERT_TRUE(dir.isValid());
        folder = dir.path().toStdString() + "/";
        // Named here but not created. The test for landing names makes it itself, the chat test
        // accepts a file without doing so.
        options.downloadFolder = folder + "down/";
        friendRecord.clientNumber = kFriendClient;
        friendRecord.userId = kFriend;
        friendRecord.nickname = "bob";
        friendRecord.address = "127.0.0.1";
        TransferHostLinks l;
        l.selfClient = [] { return kSelf; };
        // Both the friend and the stranger count as online, so a request turned down for the
        // stranger cannot be explained by an unknown client. Other numbers give nullopt, as for
        // somebody offline.
        l.findOnline = [this](uint32_t c) -> std::optional<OnlineUser> {
            if (c == kFriendClient) return friendRecord;
            if (c == kStrangerClient) {
                // Nickname and address stay those of the friend; only the client number and the
                // user id tell the two apart.
                OnlineUser u = friendRecord;
                u.clientNumber = c;
                u.userId = kOther;
                return u;
            }
            return std::nullopt;
        };
        // Evaluated at the time of the call, so a test may still change options after SetUp.
        l.options = [this] { return options; };
        l.profileFolder = folder;
        host = std::make_unique<TransferHost>(std::move(l));
    }

    // The stream is a temporary that closes at the end of its statement, so the whole file is on
    // disk before the path is returned.
    std::string MakeFile(const std::string& name, size_t bytes) {
        const std::string path = folder + name;
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        return path;
    }

    QTemporaryDir dir;
    std::string folder;
    OptionData options;
    OnlineUser friendRecord;
    std::unique_ptr<TransferHost> host;
};

TEST(OfferIds, NeverRepeatWithinARunWhateverTheClockDoes) {
    // The clock stands still for a tick, moves on by one, then goes back.
    std::vector<uint32_t> ticks = {500, 500, 500, 501, 502, 499, 500, 0, 0};
    size_t at = 0;
    // Each reading uses up one tick; after the last one the index stays at the end and the clock
    // keeps showing 0.
    OfferIdAllocator ids([&] { return ticks[std::min(at++, ticks.size() - 1)]; });
    std::set<uint32_t> seen;
    // Nine ids are drawn while the clock shows five different values, 500, 501, 502, 499 and 0, so
    // using the tick itself as the id would repeat.
    for (size_t i = 0; i < ticks.size(); ++i) {
        const uint32_t id = ids.Next([](uint32_t id) { return id == 504; });  // a share has 504
        // The clock ends on 0, yet an id must not be 0.
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, 504u);
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
    // Within one tick the next number is taken.
    EXPECT_TRUE(seen.count(500) && seen.count(501) && seen.count(502));
}

TEST_F(FriendFilesTest, OffersCutTheNameAndTwoWithinOneTickDiffer) {
    // The clock is frozen, so the second offer can differ only by counting on from the first:
    // 12345678, then 12345679.
    FriendFiles files(*host, [] { return 12345678u; });
    const std::string longAscii = std::string(200, 'n') + ".bin";
    const std::string chinese = [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "文";  // 240 bytes here, 160 in GBK
        return s;
    }();
    auto a = files.MakeOffer(kFriend, MakeFile(longAscii, 10));
    auto b = files.MakeOffer(kFriend, MakeFile(chinese, 3000));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->fileId, 12345678u);
    EXPECT_EQ(b->fileId, 12345679u);
    // The name has 204 bytes and is cut to 127, which takes the ".bin" with it.
    EXPECT_EQ(a->fileName, std::string(127, 'n'));
    // 127 bytes would split a character: 126, whole characters only.
    EXPECT_EQ(b->fileName.size(), 126u);
    // 126 bytes of GBK are 63 characters of two bytes each. In UTF-8 they take three bytes each,
    // so the expected text is the first 189 bytes.
    EXPECT_EQ(Gbk::ToUtf8(b->fileName), chinese.substr(0, 63 * 3));
    EXPECT_EQ(b->fileSize, 3000u);
    // A packed record carries the cut name and zeros at 136..143.
    const auto packed = b->Packed();
    EXPECT_EQ(FriendOffer::Unpack(packed)->fileName, b->fileName);
    for (size_t i = 136; i < 144; ++i) EXPECT_EQ(packed[i], 0) << i;

    // The sending job waits as a friend job, with nobody to serve yet.
    auto job = host->FindFriendJob(b->fileId);
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->Receiving());
    EXPECT_TRUE(job->Running());
    // The cut applies to the offered name alone. The job keeps the full path, without which it
    // could not find the file on disk.
    EXPECT_EQ(job->LocalPath(), folder + chinese);
    EXPECT_TRUE(files.JobsWithPartner(kFriend).empty());
    // A file that does not exist yields no offer.
    EXPECT_FALSE(files.MakeOffer(kFriend, folder + "missing"));
}

TEST_F(FriendFilesTest, AReceivedNameLandsPlainInsideTheFolderAndNeverOnAnExistingFile) {
    FriendFiles files(*host);
    const std::string down = folder + "down/";
    // Needed before the write below, because an ofstream does not create missing folders.
    fs::create_directories(down);
    std::ofstream(down + "film.bin") << "mine";
    // The rows share one folder and run in order: the second film.bin becomes film(2).bin because
    // the row before it has taken film(1).bin.
    struct Case {
        std::string offered, stored;
    } cases[] = {
        {"../../evil.txt", "evil.txt"},
        {"/etc/passwd", "passwd"},
        {"a\\b\\c.txt", "c.txt"},
        {"..", "download"},
        {"..\\..\\x.dat", "x.dat"},
        {"na\x01me\n.txt", "name.txt"},
        {"film.bin", "film(1).bin"},  // the user's own file stays
        {"film.bin", "film(2).bin"},  // and so does the first received one
    };
    uint32_t id = 900;
    for (const Case& c : cases) {
        FriendOffer offer;
        // A fresh id per row, 901 to 908, keeps the partner lookup below to this row's job.
        offer.fileId = ++id;
        offer.fileName = c.offered;
        offer.fileSize = 2048;
        auto job = files.Accept(friendRecord, offer);
        ASSERT_TRUE(job) << c.offered;
        // What follows the last slash or backslash is kept and control characters are dropped, so
        // "a\b\c.txt" is stored as c.txt. From ".." no usable name is left and "download" stands
        // in.
        EXPECT_EQ(job->LocalPath(), down + c.stored) << c.offered;
        // The file is there as soon as the offer is accepted, before a single pack has come. That
        // is what reserves the name against the next offer.
        EXPECT_TRUE(fs::exists(down + c.stored));
        EXPECT_TRUE(job->Receiving());
        // The sender is its one partner, named as the friend.
        const auto partners = host->PartnersOf(offer.fileId);
        ASSERT_EQ(partners.size(), 1u);
        EXPECT_EQ(partners[0].clientNumber, kFriendClient);
        EXPECT_EQ(partners[0].userId, kFriend);
        EXPECT_EQ(partners[0].displayName, "bob");
    }
    // Read back to show that the numbering left the bytes of the existing file alone, not just its
    // name.
    std::ifstream mine(down + "film.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
    // One job per row remains, so no accept replaced an earlier one.
    EXPECT_EQ(files.JobsWithPartner(kFriend).size(), std::size(cases));
}

TEST_F(FriendFilesTest, AnswersCountOnlyFromTheFriendTheJobWasMadeWith) {
    FriendFiles files(*host);
    auto offer = files.MakeOffer(kFriend, MakeFile("a.bin", 5000));
    ASSERT_TRUE(offer);
    // Only the user id is changed. The client number is still the friend's, so the refusals below
    // must rest on the user id.
    OnlineUser other = friendRecord;
    other.userId = kOther;
    EXPECT_FALSE(files.OnAccepted(other, offer->fileId));
    EXPECT_FALSE(files.OnRefused(kOther, offer->fileId));
    EXPECT_FALSE(files.OnFinished(kOther, offer->fileId));
    // An answer from the wrong user leaves no trace: the job still has no partner.
    EXPECT_TRUE(host->PartnersOf(offer->fileId).empty());
    // The right friend with an id that was not offered gets nothing either.
    EXPECT_FALSE(files.OnAccepted(friendRecord, offer->fileId + 1));

    // A counted answer returns the file's name.
    EXPECT_EQ(files.OnAccepted(friendRecord, offer->fileId), "a.bin");
    ASSERT_EQ(files.JobsWithPartner(kFriend).size(), 1u);
    EXPECT_TRUE(files.JobsWithPartner(kOther).empty());

    // The finished line of a sent file has no folder link; the job stops.
    EXPECT_EQ(files.OnFinished(kFriend, offer->fileId),
              "\n<font size=2>完成文件a.bin传输。</font>\n\n");
    // Finishing stops the job but keeps it in the host, where it can still be looked up.
    EXPECT_FALSE(host->FindFriendJob(offer->fileId)->Running());
    // A refusal removes the job, even a finished one. The same refusal repeated below therefore
    // finds nothing.
    EXPECT_EQ(files.OnRefused(kFriend, offer->fileId), "a.bin");
    EXPECT_FALSE(host->FindFriendJob(offer->fileId));
    EXPECT_FALSE(files.OnRefused(kFriend, offer->fileId));
}

// An offered file is served to the friend who accepted it, not to another online client that
// names its id.
TEST_F(FriendFilesTest, AnOfferedFileServesOnlyTheFriend) {
    FriendFiles files(*host);
    auto offer = files.MakeOffer(kFriend, MakeFile("private.bin", 4096));
    ASSERT_TRUE(offer);
    auto job = host->FindFriendJob(offer->fileId);
    PackRequest ask;
    ask.fileId = offer->fileId;
    // With packs of 1024 bytes the file has four, so packs 1 and 2, the ones asked for here, both
    // exist and a request is not dropped for its range.
    ask.packs[0] = 1;
    for (uint32_t asker : {kStrangerClient, kFriendClient}) {
        ask.requester = asker;
        host->OnPackRequest(ask.Packed());
    }
    // Before the friend accepted, nobody is served.
    EXPECT_EQ(job->PendingCount(), 0);
    // Requests are answered later, not inside OnPackRequest. A request wrongly let in could still
    // be waiting while this counter reads 0, which is why the pending count is checked as well.
    EXPECT_EQ(job->Counters().requestsAnswered.load(), 0u);
    ASSERT_TRUE(files.OnAccepted(friendRecord, offer->fileId));
    // The stranger asks first, now that the job is open to the friend. Had both been served, the
    // counter would end at 2 and the last check would fail.
    ask.requester = kStrangerClient;
    host->OnPackRequest(ask.Packed());
    ask.requester = kFriendClient;
    host->OnPackRequest(ask.Packed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return job->Counters().requestsAnswered.load() == 1; }, 5000));
    ask.requester = kStrangerClient;
    ask.packs[0] = 2;
    host->OnPackRequest(ask.Packed());
    // Something that must not happen cannot be waited for, so a wrongly accepted request gets 200
    // ms of running event loop to show up in the counter.
    QTest::qWait(200);
    EXPECT_EQ(job->Counters().requestsAnswered.load(), 1u);
    EXPECT_EQ(job->PendingCount(), 0);
}

TEST(FriendFileTexts, FinishedLineAndTheCheckSteps) {
    // The name is escaped so that "<b>" shows as text. The folder appears twice, as the link's
    // target and as its visible words.
    EXPECT_EQ(FinishedLine("<b>.txt", "/p/down/", false),
              "\n<font size=2>完成文件&lt;b&gt;.txt传输。保存在 <a href='#BROWSE_DIR?/p/down/'>"
              "/p/down/</a> 目录下。</font>\n");
    // The rows cover the eight combinations of the three flags. A running sender that is complete
    // stays kRunning, since holding the whole file is its normal state, while a running receiver
    // that is complete has arrived. Once the job has stopped, direction no longer matters and
    // complete alone decides between finished and failed.
    struct Case {
        bool receiving, running, complete;
        ProgressStep step;
    } cases[] = {
        {true, true, false, ProgressStep::kRunning},   {false, true, false, ProgressStep::kRunning},
        {false, true, true, ProgressStep::kRunning},   {true, true, true, ProgressStep::kArrived},
        {true, false, true, ProgressStep::kFinished},  {false, false, true, ProgressStep::kFinished},
        {true, false, false, ProgressStep::kFailed},   {false, false, false, ProgressStep::kFailed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JudgeProgress(c.receiving, c.running, c.complete), c.step)
            << c.receiving << c.running << c.complete;
}

// The receiving chat: the offer line's links accept once, the progress window comes with the
// partner entry, 取消 tells the friend and the check removes the job; a reject removes the line.
TEST_F(FriendFilesTest, ChatAcceptsThroughItsLinkAndCancelsFromTheProgressWindow) {
    SessionTables tables;
    tables.ownProfile.userId = kOwn;
    tables.clientNumber = kSelf;
    tables.connectionState = kConnRegistered;
    // The friend is entered twice, here by user id and below by client number, so either key leads
    // to him.
    tables.friends[kFriend] = friendRecord;
    tables.onlineUsers[kFriendClient] = friendRecord;
    FriendFiles files(*host);
    std::vector<Sent> sent;
    FriendLinks links;
    links.tables = &tables;
    links.files = &files;
    links.sendServerMsg = [&](const ServerMsgHeader& h, std::span<const uint8_t> p) {
        sent.push_back({h, {p.begin(), p.end()}});
        return 0;
    };
    // Declared after the tables, files and vector its links refer to, so the dialog is destroyed
    // before them.
    CFriendChatDlg chat(links, friendRecord, nullptr);

    // Plays an incoming offer and returns the token from its accept link, or an empty string when
    // the page has no such link. The line reaches the page through a queue, so the queue must be
    // empty before the page is read.
    auto offerLine = [&](uint32_t id, const std::string& name) {
        FriendOffer offer;
        offer.fileId = id;
        offer.fileName = name;
        offer.fileSize = 50 * 1024;
        // The chat message carries the id and the name but not the size, which stays in the kept
        // offer. It is stored first, so that it is there once the link can be clicked.
        files.KeepOffer(kFriend, offer);
        FriendMessage m;
        m.code = MSG_FILE_OFFER;
        m.value1 = kFriend;
        m.value2 = static_cast<int32_t>(id);
        m.text = name;
        chat.OnFriendMsg(m);
        EXPECT_TRUE(QTest::qWaitFor([&] { return chat.QueuedCount() == 0; }, 5000));
        std::smatch match;
        const std::string body = chat.Page().Body();
        EXPECT_TRUE(std::regex_search(
            body, match, std::regex("#AGREE_TRANS_FILE\\?" + std::to_string(id) + "\\|([0-9A-F]{32})")));
        // A failed search leaves match empty and EXPECT_TRUE does not stop the test, so the group
        // is read only if it exists.
        return match.size() > 1 ? std::string(match[1]) : std::string();
    };

    const std::string token = offerLine(4242, "<i>f.bin");
    EXPECT_TRUE(chat.isVisible());
    EXPECT_NE(chat.Page().Body().find("bob 要传送文件 &lt;i&gt;f.bin给你"), std::string::npos);
    // A forged token or an unknown offer does nothing.
    chat.BeforeNavigate2WebFriend(
        QStringLiteral("#AGREE_TRANS_FILE?4242|0123456789ABCDEF0123456789ABCDEF"));
    // A real token with the wrong id must not be used up by the attempt, because the next link
    // still answers with it.
    chat.BeforeNavigate2WebFriend(QString::fromStdString("#AGREE_TRANS_FILE?4243|" + token));
    EXPECT_TRUE(sent.empty());
    // The marker is matched without regard to case.
    chat.BeforeNavigate2WebFriend(QString::fromStdString("#agree_trans_file?4242|" + token));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.code, MSG_FILE_ACCEPTED);
    // The answer is addressed to the friend's client number, not to his user id.
    EXPECT_EQ(sent[0].h.receiver, kFriendClient);
    EXPECT_EQ(FriendOffer::Unpack(sent[0].payload)->fileId, 4242u);
    // Accepting has spent the token, so the reject link of the same line no longer sends anything.
    chat.BeforeNavigate2WebFriend(QString::fromStdString("#REJECT_TRANS_FILE?4242|" + token));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(chat.Page().Body().find(token), std::string::npos);
    EXPECT_NE(chat.Page().Body().find("你接受了bob的文件&lt;i&gt;f.bin。"), std::string::npos);
    auto job = host->FindFriendJob(4242);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->Running());
    // Escaping belongs to the page alone; the path on disk has the name as offered.
    EXPECT_EQ(job->LocalPath(), folder + "down/<i>f.bin");

    // The check opens the progress window; 取消 stops the job and sends 1217 once.
    FriendChatFiles* chatFiles = chat.Files();
    ASSERT_TRUE(QTest::qWaitFor([&] { return chatFiles->ProgressWindow(4242); }, 5000));
    CFriendTransFileProgDlg* progress = chatFiles->ProgressWindow(4242);
    EXPECT_EQ(progress->windowTitle(), QStringLiteral("文件传输 - <i>f.bin"));
    // Closing the chat asks first; Cancel leaves it open and the transfer running.
    QString asked;
    // close() does not return while the question is open, so the click has to be queued
    // beforehand. The timer fires inside the message box's own event loop, and the box is searched
    // for because the test gets no pointer to it.
    QTimer::singleShot(0, [&asked] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                asked = box->text();
                box->button(QMessageBox::Cancel)->click();
            }
    });
    chat.close();
    EXPECT_EQ(asked, QStringLiteral("文件未传输完，是否确定退出？"));
    EXPECT_TRUE(chat.isVisible());
    EXPECT_TRUE(job->Running());
    EXPECT_EQ(sent.size(), 1u);
    progress->OnCancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chatFiles->HasProgressWindows(); }, 5000));
    ASSERT_EQ(sent.size(), 2u);
    // Cancelling a running transfer sends the same code as rejecting an offer; the file id tells
    // the friend which file is meant.
    EXPECT_EQ(sent[1].h.code, MSG_FILE_REFUSED);
    EXPECT_EQ(FriendOffer::Unpack(sent[1].payload)->fileId, 4242u);
    EXPECT_FALSE(host->FindFriendJob(4242));
    // The job pointer held by the test outlives the removal from the host, so it can show that the
    // job was stopped and not merely forgotten.
    EXPECT_FALSE(job->Running());

    // A reject answers and forgets the offer.
    const std::string second = offerLine(4300, "g.bin");
    chat.BeforeNavigate2WebFriend(QString::fromStdString("#REJECT_TRANS_FILE?4300|" + second));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].h.code, MSG_FILE_REFUSED);
    // After a reject neither the offer nor a job remains, so there is nothing left to accept
    // later.
    EXPECT_FALSE(files.HoldsOffer(kFriend, 4300));
    EXPECT_NE(chat.Page().Body().find("你拒绝了bob的文件g.bin。"), std::string::npos);
    EXPECT_FALSE(host->FindFriendJob(4300));
}

}  // namespace
