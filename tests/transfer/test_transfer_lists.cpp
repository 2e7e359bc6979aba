// The downloads list, the shared-file list and the search window over a real transfer host
// whose server and peers are fakes: what the rows show, what the menus do to the jobs and their
// files, and the boxes the user sees.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "client/platform/Automation.h"
#include "client/transfer/SearchDlg.h"
#include "client/transfer/TransFile.h"
#include "client/transfer/TransferLists.h"
#include "common/Gbk.h"
#include "protocol/ServerMsg.h"

namespace fs = std::filesystem;

namespace {

// Answers the next message box with `button` and keeps what it showed.
class BoxAnswerer {
public:
    struct Seen {
        QString text, title;
    };
    // Message boxes block their caller in a nested event loop, so the answer has to come from a
    // timer that keeps firing inside that loop. Construct the answerer before the call that opens
    // the box. The button must be one the box has: otherwise nothing is clicked, the box stays
    // open and each further tick records it again.
    explicit BoxAnswerer(QMessageBox::StandardButton button) : button_(button) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Ticks outside a message box do nothing. The cast also gives null for other modal
            // widgets, and a context menu is a popup rather than a modal widget, so an answerer
            // may be alive while RightClick runs.
            if (!box) return;
            // Text and title are copied before the click, because the click ends the box and its
            // widget may be gone afterwards.
            seen_.push_back({box->text(), box->windowTitle()});
            if (QAbstractButton* b = box->button(button_)) b->click();
        });
        timer_.start();
    }
    // Read after the blocking call has returned. A size of 1 means one box was shown and answered
    // during the answerer's lifetime.
    const std::vector<Seen>& SeenBoxes() const { return seen_; }

private:
    QMessageBox::StandardButton button_;
    QTimer timer_;
    std::vector<Seen> seen_;
};

// Fixture with a real TransferHost and TransferLists over a temporary folder. The host's outside
// world is replaced by lambdas: sent message headers land in sent_, and what the lists ask of the
// main window is counted or stored in showDownloads_, played_ and folders_.
class TransferListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep test processes that run side by side out of each other's
        // folders.
        root_ = fs::temp_directory_path() /
                ("tolvane-lists-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an aborted run with the same process id would bring old files into this
        // test.
        fs::remove_all(root_);
        fs::create_directories(root_ / "profile");
        fs::create_directories(root_ / "films");
        TransferHostLinks links;
        links.selfClient = [] { return 111u; };
        // Whatever number is asked for counts as online, so no test has to register a peer first.
        links.findOnline = [](uint32_t client) {
            OnlineUser u;
            u.clientNumber = client;
            return std::optional<OnlineUser>(u);
        };
        // Only the header is kept; the payload is dropped. The lock is the one Sent takes, so a
        // message sent from another thread cannot change the vector while a test copies from it.
        links.sendServerMsg = [this](const ServerMsgHeader& h, std::span<const uint8_t>) {
            std::lock_guard guard(sentLock_);
            sent_.push_back(h);
            return 0;
        };
        links.options = [this] {
            OptionData o;
            // The trailing slash belongs to the value: MenuCommandsOnTheRememberedRow expects the
            // opened folder to be this very string.
            o.downloadFolder = (root_ / "down").string() + "/";
            return o;
        };
        links.profileFolder = (root_ / "profile").string();
        host_ = std::make_unique<TransferHost>(links);
        TransferListActions actions;
        actions.showDownloads = [this] { ++showDownloads_; };
        actions.play = [this](const QString& p) { played_.push_back(p); };
        actions.openFolder = [this](const QString& f) { folders_.push_back(f); };
        // The lists get a reference to the host, so the host is built first and has to outlive
        // them.
        lists_ = std::make_unique<TransferLists>(*host_, actions);
    }

    void TearDown() override {
        // Lists go before the host they refer to. The explicit resets matter: members are
        // destroyed in reverse order of declaration, so without them sent_ and sentLock_ would be
        // gone while the host, whose link writes to them, still existed. The folder is removed
        // last, when neither object is left to use it.
        lists_.reset();
        host_.reset();
        fs::remove_all(root_);
    }

    std::string WriteFilm(const std::string& name, size_t bytes) {
        fs::path p = root_ / "films" / name;
        std::ofstream out(p, std::ios::binary);
        // A fixed pattern, so the content is the same in each run: bytes 3, 10, 17 and so on,
        // wrapping at 256.
        for (size_t i = 0; i < bytes; ++i) out.put(char(i * 7 + 3));
        return p.string();
    }

    FriendOffer Film(uint32_t id, const std::string& name, uint32_t size) {
        FriendOffer f;
        f.fileId = id;
        // Offers carry their names in GBK while the test sources are UTF-8. The rows are compared
        // as UTF-8 again, so a Chinese name checks the conversion in both directions.
        f.fileName = Gbk::FromUtf8(name);
        f.fileSize = size;
        return f;
    }

    // Returns a copy made under the lock, so a test can count and inspect the headers without
    // holding it.
    std::vector<ServerMsgHeader> Sent(uint16_t code) {
        std::lock_guard guard(sentLock_);
        std::vector<ServerMsgHeader> out;
        for (const auto& h : sent_)
            if (h.code == code) out.push_back(h);
        return out;
    }

    // Stores packs [first, last] (numbers from 1) of the job as a peer would send them.
    void Arrive(uint32_t fileId, uint32_t first, uint32_t last) {
        // Packs are sent at their full 1024 bytes, the last one included. Tests that call this
        // therefore use sizes that are multiples of 1024, such as 300 * 1024 for 300 packs.
        std::vector<uint8_t> data(1024, 0x5a);
        for (uint32_t n = first; n <= last; ++n) host_->SaveDataToFile(fileId, data, 1024, n, 222);
    }

    // A right click on the downloads list whose menu is left without a choice.
    void RightClick(int row) {
        // The closing timer is set first because OnRightClick does not come back while its menu is
        // open. The null check covers the case that no popup is up after 20 ms.
        QTimer::singleShot(20, [] {
            if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        });
        Downloads().OnRightClick(row);
    }

    CDownFileListCtrl& Downloads() { return *lists_->Downloads(); }
    CShareFileListCtrl& Shares() { return *lists_->Shares(); }

    fs::path root_;
    std::unique_ptr<TransferHost> host_;
    std::unique_ptr<TransferLists> lists_;
    // Guards sent_, which the host's send link fills and Sent reads.
    std::mutex sentLock_;
    std::vector<ServerMsgHeader> sent_;
    int showDownloads_ = 0;
    std::vector<QString> played_, folders_;
};

// Follows one row from start to completion. The refresh is called by hand, so the rates depend on
// the packs stored between two calls and not on the clock.
TEST_F(TransferListsTest, DownloadRowRefreshesRateAndFinishesOnce) {
    // 300 packs; pack 300 is full.
    ASSERT_EQ(lists_->DownloadFilm(Film(77, "片子.avi", 300 * 1024)), DownloadResult::kStarted);
    ASSERT_EQ(Downloads().RowCount(), 1);
    EXPECT_EQ(Downloads().RowText(0, 0), QString::fromUtf8("片子.avi"));
    EXPECT_EQ(Downloads().RowText(0, 1), "0%");
    EXPECT_EQ(Downloads().RowIcon(0), kIconRunning);
    EXPECT_EQ(showDownloads_, 1);

    // The first refresh only notes the count.
    Downloads().UpdateDownRate();
    EXPECT_EQ(Downloads().RowText(0, 2), "");
    Arrive(77, 1, 150);
    Downloads().UpdateDownRate();
    // 150 packs of 1 KB since the last refresh, spread over the 2 seconds a refresh stands for:
    // 150 / 2 = 75.
    EXPECT_EQ(Downloads().RowText(0, 2), "75 k/s");
    // The percentage is worked out by the job, not by the refresh: 150 of 300 packs gives 50. The
    // count has not moved since the last refresh, so the rate falls to 0.
    host_->FindJob(77)->UpdatePercent();
    Downloads().UpdateDownRate();
    EXPECT_EQ(Downloads().RowText(0, 1), "50.00%");
    EXPECT_EQ(Downloads().RowText(0, 2), "0 k/s");

    Arrive(77, 151, 300);
    host_->FindJob(77)->UpdatePercent();
    ASSERT_TRUE(host_->FindJob(77)->Complete());
    // Other steps may already have sent progress messages, so the check is on the difference and
    // not on the total.
    size_t reportsBefore = Sent(MSG_TRANSFER_PROGRESS).size();
    Downloads().UpdateDownRate();
    // The second refresh sees the row with its finished icon and must not report again; the count
    // below may grow by one only.
    Downloads().UpdateDownRate();
    EXPECT_EQ(Downloads().RowIcon(0), kIconFinished);
    EXPECT_EQ(Downloads().RowText(0, 1), "100%");
    EXPECT_EQ(Downloads().RowText(0, 2), "0 k/s");
    auto reports = Sent(MSG_TRANSFER_PROGRESS);
    ASSERT_EQ(reports.size(), reportsBefore + 1);
    EXPECT_EQ(reports.back().arg1, 77);
    EXPECT_EQ(reports.back().arg2, 100);
}

TEST_F(TransferListsTest, TheSameFilmTwiceIsRefused) {
    ASSERT_EQ(lists_->DownloadFilm(Film(5, "a.avi", 5000)), DownloadResult::kStarted);
    // The refusal leaves the first row in place and adds none.
    EXPECT_EQ(lists_->DownloadFilm(Film(5, "a.avi", 5000)), DownloadResult::kAlreadyListed);
    EXPECT_EQ(Downloads().RowCount(), 1);

    // The room's 下载 of a listed film starts it again and says so with the caption 确认.
    host_->StopDownload(5);
    // Stopped beforehand so that the restart can be seen: with a job still running, the check
    // after the box would prove nothing.
    ASSERT_FALSE(host_->FindJob(5)->Running());
    {
        // The inner block ends the answerer's timer, so it cannot answer a box that a later step
        // opens.
        BoxAnswerer ok(QMessageBox::Ok);
        lists_->DownloadRoomFilm(Film(5, "a.avi", 5000), nullptr);
        ASSERT_EQ(ok.SeenBoxes().size(), 1u);
        EXPECT_EQ(ok.SeenBoxes()[0].text, QString::fromUtf8("文件已经在下载列表！"));
        EXPECT_EQ(ok.SeenBoxes()[0].title, QString::fromUtf8("确认"));
    }
    EXPECT_TRUE(host_->FindJob(5)->Running());
    EXPECT_EQ(Downloads().RowIcon(0), kIconRunning);
    EXPECT_EQ(Downloads().RowCount(), 1);
}

TEST_F(TransferListsTest, MenuCommandsOnTheRememberedRow) {
    ASSERT_EQ(lists_->DownloadFilm(Film(8, "b.avi", 4096)), DownloadResult::kStarted);
    auto job = host_->FindJob(8);

    // Nothing remembered: every command asks for a file.
    RightClick(-1);
    // Deleting is in the loop too: without a remembered row it must stop at this one box and not
    // go on to its confirmation.
    for (int id : {kCmdStartTrans, kCmdStopTrans, kCmdDelTrans}) {
        BoxAnswerer ok(QMessageBox::Ok);
        Downloads().RunCommand(id);
        ASSERT_EQ(ok.SeenBoxes().size(), 1u) << id;
        EXPECT_EQ(ok.SeenBoxes()[0].text, QString::fromUtf8("请选择文件！"));
    }

    // The right click remembers the row (the menu itself is left without a choice here).
    RightClick(0);
    EXPECT_EQ(Downloads().RememberedRow(), 0);
    // A command of the open menu chosen through the automation ends the menu and runs.
    Downloads().show();
    // Set before OnRightClick, since the command has to arrive while the menu is open. Id 103 is
    // the menu's stop entry.
    QTimer::singleShot(20, [] {
        Automation::Handle({{"cmd", "command"}, {"window", "CDownFileListCtrl"}, {"id", 103}});
    });
    Downloads().OnRightClick(0);
    EXPECT_FALSE(job->Running());
    EXPECT_EQ(Downloads().RowIcon(0), kIconStopped);
    // Stopping also drops the host's partner entry for the file, not just the running state and
    // the icon.
    EXPECT_FALSE(host_->HasPartnerEntry(8));
    // The remembered row 0 outlives the menu, so the commands from here on need no further right
    // click.
    Downloads().RunCommand(kCmdStartTrans);
    EXPECT_TRUE(job->Running());
    EXPECT_EQ(Downloads().RowIcon(0), kIconRunning);

    Downloads().RunCommand(kCmdPlay);
    ASSERT_EQ(played_.size(), 1u);
    EXPECT_EQ(played_[0].toStdString(), job->LocalPath());
    Downloads().RunCommand(kCmdOpenFolder);
    ASSERT_EQ(folders_.size(), 1u);
    EXPECT_EQ(folders_[0].toStdString(), (root_ / "down").string() + "/");
}

TEST_F(TransferListsTest, DeletingDownloads) {
    ASSERT_EQ(lists_->DownloadFilm(Film(10, "unfinished.avi", 3000)), DownloadResult::kStarted);
    ASSERT_EQ(lists_->DownloadFilm(Film(11, "finished.avi", 2048)), DownloadResult::kStarted);
    // Both paths are read now, because after the deletion FindJob(10) gives null and there is no
    // job left to ask.
    const std::string unfinished = host_->FindJob(10)->LocalPath();
    const std::string progress = host_->FindJob(10)->ProgressPath();
    ASSERT_TRUE(fs::exists(unfinished));
    ASSERT_TRUE(fs::exists(progress));
    // 2048 bytes are two packs, so this completes file 11 while file 10 stays without data.
    Arrive(11, 1, 2);
    host_->FindJob(11)->UpdatePercent();
    ASSERT_TRUE(host_->FindJob(11)->Complete());

    // "否" keeps everything.
    {
        BoxAnswerer no(QMessageBox::No);
        RightClick(0);
        Downloads().RunCommand(kCmdDelTrans);
        ASSERT_EQ(no.SeenBoxes().size(), 1u);
        EXPECT_EQ(no.SeenBoxes()[0].title, QString::fromUtf8("确认"));
        EXPECT_EQ(no.SeenBoxes()[0].text,
                  QString::fromUtf8("删除下载？下载完成的文件保留，未完成的文件将被删除！"));
    }
    EXPECT_EQ(Downloads().RowCount(), 2);

    // An unfinished one goes with its data and progress files.
    {
        BoxAnswerer yes(QMessageBox::Yes);
        RightClick(0);
        Downloads().RunCommand(kCmdDelTrans);
    }
    EXPECT_EQ(host_->FindJob(10), nullptr);
    EXPECT_FALSE(fs::exists(unfinished));
    EXPECT_FALSE(fs::exists(progress));
    ASSERT_EQ(Downloads().RowCount(), 1);
    // The finished film has moved up from row 1 to row 0, so the next right click on row 0 means
    // file 11.
    EXPECT_EQ(Downloads().RowFileId(0), 11u);

    // A finished one keeps its file and goes on being offered, now in the shared-file list.
    {
        BoxAnswerer yes(QMessageBox::Yes);
        RightClick(0);
        Downloads().RunCommand(kCmdDelTrans);
    }
    EXPECT_EQ(Downloads().RowCount(), 0);
    auto job = host_->FindJob(11);
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(job->Running());
    // The job was not replaced by a stopped one: it still runs, but now as the holder of a whole
    // file that no longer receives.
    EXPECT_TRUE(job->WholeFile());
    EXPECT_FALSE(job->Receiving());
    EXPECT_TRUE(fs::exists(job->LocalPath()));
    ASSERT_EQ(Shares().RowCount(), 1);
    EXPECT_EQ(Shares().RowText(0, 0), "11");
    EXPECT_EQ(Shares().RowText(0, 1), "finished.avi");
    EXPECT_EQ(Shares().RowIcon(0), kIconStopped);
}

TEST_F(TransferListsTest, SharingAndWithdrawing) {
    const std::string path = WriteFilm("Film.avi", 2500);
    ASSERT_TRUE(lists_->ShareFile(path, nullptr));
    ASSERT_EQ(Shares().RowCount(), 1);
    // The test does not choose the id of a shared file, so it is read back from the row.
    auto job = host_->FindJob(Shares().RowFileId(0));
    ASSERT_NE(job, nullptr);
    // Compared through FileIdText because the column shows the id as a signed number: an id of
    // 0xFFFFFFFF would read "-1".
    EXPECT_EQ(Shares().RowText(0, 0).toStdString(), FileIdText(job->FileId()));
    EXPECT_EQ(Shares().RowText(0, 1), "Film.avi");
    EXPECT_EQ(Shares().RowText(0, 2).toStdString(), path);
    EXPECT_TRUE(job->Running());
    EXPECT_EQ(Sent(MSG_START_TRANSFER).size(), 1u);

    // The same path in other letters, a missing file: refused with their boxes.
    struct Case {
        std::string path;
        const char* text;
    };
    std::string upper = path;
    // The last 8 characters are the file name "Film.avi"; the folder part stays as it is. On a
    // case-sensitive file system no file has the new name, so the box about an already shared file
    // also shows that this check comes before the one for a missing file.
    upper.replace(upper.size() - 8, 8, "FILM.AVI");
    const Case cases[] = {
        {upper, "该文件已经共享!"},
        {(root_ / "films" / "missing.avi").string(), "文件无法打开,可能文件不存在或正在使用！"}};
    for (const Case& c : cases) {
        BoxAnswerer ok(QMessageBox::Ok);
        EXPECT_FALSE(lists_->ShareFile(c.path, nullptr));
        ASSERT_EQ(ok.SeenBoxes().size(), 1u) << c.path;
        EXPECT_EQ(ok.SeenBoxes()[0].text, QString::fromUtf8(c.text));
    }
    EXPECT_EQ(Shares().RowCount(), 1);

    // Withdrawn with "否": the file stays on disk; nothing selected asks for a file first.
    {
        BoxAnswerer ok(QMessageBox::Ok);
        Shares().RunCommand(kCmdDelTrans);
        ASSERT_EQ(ok.SeenBoxes().size(), 1u);
        EXPECT_EQ(ok.SeenBoxes()[0].text, QString::fromUtf8("请选择文件！"));
    }
    // This list works on its current item, unlike the downloads list, which works on the row
    // remembered by the right click.
    Shares().setCurrentItem(Shares().topLevelItem(0));
    {
        // Cancel differs from "否": it leaves the share itself in place, while "否" withdraws it and
        // spares just the file.
        BoxAnswerer cancel(QMessageBox::Cancel);
        Shares().RunCommand(kCmdDelTrans);
    }
    EXPECT_EQ(Shares().RowCount(), 1);
    {
        BoxAnswerer no(QMessageBox::No);
        Shares().RunCommand(kCmdDelTrans);
        ASSERT_EQ(no.SeenBoxes().size(), 1u);
        EXPECT_EQ(no.SeenBoxes()[0].text,
                  QString::fromUtf8("是否删除磁盘文件？点“是”删除，点“否”不删除！"));
    }
    EXPECT_EQ(Shares().RowCount(), 0);
    EXPECT_EQ(host_->FindJob(job->FileId()), nullptr);
    EXPECT_TRUE(fs::exists(path));

    // Shared again and withdrawn with "是": the file goes.
    ASSERT_TRUE(lists_->ShareFile(path, nullptr));
    Shares().setCurrentItem(Shares().topLevelItem(0));
    {
        BoxAnswerer yes(QMessageBox::Yes);
        Shares().RunCommand(kCmdDelTrans);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TransferListsTest, ForbiddenTransfersShowIconThree) {
    const std::string path = WriteFilm("shared.avi", 1000);
    ASSERT_TRUE(lists_->ShareFile(path, nullptr));
    ASSERT_EQ(lists_->DownloadFilm(Film(31, "down.avi", 1000)), DownloadResult::kStarted);
    // One call serves both directions: the host is given an id, and the row changes in whichever
    // list holds it.
    const uint32_t shareId = Shares().RowFileId(0);
    host_->ForbidTransFile(shareId);
    host_->ForbidTransFile(31);
    host_->ForbidTransFile(999);  // no such job: nothing changes
    EXPECT_EQ(Shares().RowIcon(0), kIconForbidden);
    EXPECT_EQ(Downloads().RowIcon(0), kIconForbidden);
    EXPECT_EQ(Downloads().RowText(0, 0), "down.avi");
    EXPECT_FALSE(host_->FindJob(31)->Running());
    // The refresh of a stopped download keeps its icon.
    Downloads().UpdateDownRate();
    // Refreshed twice because the first refresh of a row may do no more than note its count.
    Downloads().UpdateDownRate();
    EXPECT_EQ(Downloads().RowIcon(0), kIconForbidden);
}

TEST_F(TransferListsTest, TipAndAutomationDescribeTheRows) {
    ASSERT_EQ(lists_->DownloadFilm(Film(40, "tip.avi", 1000)), DownloadResult::kStarted);
    const std::string path = host_->FindJob(40)->LocalPath();
    EXPECT_EQ(Downloads().TipText(0).toStdString(), path + "\n连接数：0");

    TransferRecord partner;
    partner.fileId = 40;
    partner.clientNumber = 4242;
    partner.percentage = 62.4f;
    // The partner reaches the host in packed form, as a message would bring it, so the tip also
    // depends on packing and unpacking. 62.4 is shown without decimals as 62.
    host_->ProcessStartTransFile(partner.Packed());
    EXPECT_EQ(Downloads().TipText(0).toStdString(), path + "\n连接数：1\n4242: 62%");

    nlohmann::json out;
    Downloads().AutomationDescribe(out);
    EXPECT_EQ(out["type"], "list");
    EXPECT_EQ(out["icons"], nlohmann::json::array({kIconRunning}));
    EXPECT_EQ(out["file_ids"], nlohmann::json::array({40}));
    EXPECT_EQ(out["tips"][0], path + "\n连接数：1\n4242: 62%");
    std::string error;
    // The list has a single row, so row 3 does not exist. The request still counts as handled and
    // returns true, with the reason in error; the call without "right" below returns false because
    // the list does not take it.
    EXPECT_TRUE(Downloads().AutomationActivate({{"right", true}, {"row", 3}}, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(Downloads().AutomationActivate({{"row", 0}}, error));
}

TEST_F(TransferListsTest, SavedJobsComeBackWithTheirRows) {
    const std::string path = WriteFilm("kept.avi", 4096);
    ASSERT_TRUE(lists_->ShareFile(path, nullptr));
    ASSERT_EQ(lists_->DownloadFilm(Film(50, "half.avi", 4 * 1024)), DownloadResult::kStarted);
    Arrive(50, 1, 2);
    // A new host and lists over the same profile: FileList.dat brings both back.
    lists_.reset();
    // The host object itself stays. It is emptied of its jobs, so whatever the lists show later
    // must come from the saved file.
    host_->StopWorkers();
    host_->DeleteAllJobs();
    TransferListActions actions;
    // Built before LoadFileList, since the loaded jobs need lists to put their rows into. The
    // actions are left empty because nothing here plays a film or opens a folder.
    lists_ = std::make_unique<TransferLists>(*host_, actions);
    host_->LoadFileList();
    ASSERT_EQ(Shares().RowCount(), 1);
    EXPECT_EQ(Shares().RowText(0, 2).toStdString(), path);
    ASSERT_EQ(Downloads().RowCount(), 1);
    // Two of four packs. A loaded row shows the figure without a percent sign, and the sign comes
    // with a refresh.
    EXPECT_EQ(Downloads().RowText(0, 1), "50.00");
    EXPECT_EQ(Downloads().RowIcon(0), kIconRunning);
    // The rate table knew the count from the load: the first refresh shows a rate.
    Arrive(50, 3, 3);
    Downloads().UpdateDownRate();
    // The seeded count was 2 and is now 3. An unseeded row would show an empty rate here instead
    // of "0 k/s".
    EXPECT_EQ(Downloads().RowText(0, 2), "0 k/s");  // one pack in 2 s rounds to 0
}

// Adds the search window to the lists fixture. Searches go to a vector instead of a server, and
// Result plays the part of an incoming answer.
class SearchDlgTest : public TransferListsTest {
protected:
    void SetUp() override {
        // The base comes first because the dialog takes a reference to *lists_; TearDown undoes it
        // in the opposite order.
        TransferListsTest::SetUp();
        dlg_ = std::make_unique<CSearchDlg>(
            *lists_, [this](const FilmSearchRecord& r) { searches_.push_back(r.keyword); });
        // The dialog's widgets are found by object name, which is a number: 1000 for the result
        // list, 1002 for the keyword, 999 for the search button and 105 for the download button.
        list_ = dlg_->findChild<QTreeWidget*>("1000");
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override {
        dlg_.reset();
        TransferListsTest::TearDown();
    }
    void Result(uint32_t id, const std::string& name, uint32_t size) {
        auto bytes = Film(id, name, size).Packed();
        dlg_->AddTransFile(bytes);
    }
    std::unique_ptr<CSearchDlg> dlg_;
    // Owned by the dialog, so it must not be used after dlg_ is reset.
    QTreeWidget* list_ = nullptr;
    std::vector<std::string> searches_;
};

TEST_F(SearchDlgTest, ResultsRowsAndDownload) {
    // Opening searches once with the empty keyword.
    ASSERT_EQ(searches_, std::vector<std::string>{""});
    Result(1, "一半.avi", 1572864);
    // Rows are told apart by file id alone: the other name and size do not make a new row, and row
    // 0 keeps the first offer's values.
    Result(1, "twice.avi", 10);  // the same file id again
    Result(2, "b.avi", 2048);
    ASSERT_EQ(list_->topLevelItemCount(), 2);
    EXPECT_EQ(list_->topLevelItem(0)->text(0), "1");
    EXPECT_EQ(list_->topLevelItem(0)->text(1), QString::fromUtf8("一半.avi"));
    EXPECT_EQ(list_->topLevelItem(0)->text(2), "1.50MB");

    {
        BoxAnswerer ok(QMessageBox::Ok);
        dlg_->OnDownLoad();
        ASSERT_EQ(ok.SeenBoxes().size(), 1u);
        EXPECT_EQ(ok.SeenBoxes()[0].text, QString::fromUtf8("请选择文件！"));
    }
    list_->setCurrentItem(list_->topLevelItem(0));
    dlg_->findChild<QPushButton*>("105")->click();
    ASSERT_EQ(Downloads().RowCount(), 1);
    EXPECT_EQ(Downloads().RowText(0, 0), QString::fromUtf8("一半.avi"));
    // The job gets the exact size from the stored offer, not one read back from the rounded
    // "1.50MB" in the row.
    EXPECT_EQ(host_->FindJob(1)->Size(), 1572864u);
    {
        BoxAnswerer ok(QMessageBox::Ok);
        dlg_->OnDownLoad();
        ASSERT_EQ(ok.SeenBoxes().size(), 1u);
        EXPECT_EQ(ok.SeenBoxes()[0].text, QString::fromUtf8("文件已经在下载列表！"));
    }
    EXPECT_EQ(Downloads().RowCount(), 1);

    // A new search empties the list and sends the keyword.
    dlg_->findChild<QLineEdit*>("1002")->setText("film");
    dlg_->findChild<QPushButton*>("999")->click();
    // Rows and stored results have to be emptied together; an id left in the results would make
    // the next search drop that film as a duplicate.
    EXPECT_EQ(list_->topLevelItemCount(), 0);
    EXPECT_TRUE(dlg_->Results().Films().empty());
    EXPECT_EQ(searches_.back(), "film");
}

}  // namespace
