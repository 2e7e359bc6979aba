// The guide window over a real transfer host and lists whose server and peers are fakes: what
// the pages list, what choosing a film does to the job table, which player a station goes to,
// and the requests each command sends.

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

#include "client/guide/GuideHost.h"
#include "client/guide/TodayMovieDlg.h"
#include "client/guide/TodayProgramDlg.h"
#include "client/guide/TodayTVDlg.h"
#include "client/media/MediaPlayer.h"
#include "client/platform/Automation.h"
#include "client/transfer/TransFile.h"
#include "client/transfer/TransferLists.h"
#include "common/Gbk.h"

namespace fs = std::filesystem;

namespace {

// Drives the guide's film and station pages by calling their handlers directly, then checks what
// comes out: requests collected as Sent records, web addresses and external film paths noted by
// the links, and the state of lists, players and jobs. A test feeds records in with Deliver, picks
// a row with Select, and calls the page's command, which works on that row. The fixture builds a
// fresh transfer host, lists and window for each test, over a folder of its own.
struct Sent {
    ServerMsgHeader header;
    std::vector<uint8_t> payload;
};

// Runs `fn` on the next modal window that is a T, then leaves.
template <class T>
void OnNextModal(std::function<void(T*)> fn) {
    // A modal window blocks its opener in a nested event loop, so a timer polls for it from inside
    // that loop. Call this before the code that opens the window.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // The timer stops before `fn` runs because `fn` may open another modal window, whose
            // event loop would let a running timer call `fn` again. deleteLater keeps the timer,
            // and with it this lambda, alive until the call has returned.
            timer->stop();
            timer->deleteLater();
            fn(w);
        }
    });
    timer->start();
}

class GuidePagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and neighbouring tests out of each
        // other's files.
        root_ = fs::temp_directory_path() /
                ("tolvane-guide-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "profile");
        TransferHostLinks links;
        links.selfClient = [] { return 111u; };
        // The transfer host's own messages are dropped here, so `sent_` holds just the guide's
        // requests and tests can compare the whole sequence of codes.
        links.sendServerMsg = [](const ServerMsgHeader&, std::span<const uint8_t>) { return 0; };
        links.options = [this] {
            OptionData o;
            o.downloadFolder = (root_ / "down").string() + "/";
            return o;
        };
        links.profileFolder = (root_ / "profile").string();
        host_ = std::make_unique<TransferHost>(links);
        lists_ = std::make_unique<TransferLists>(*host_, TransferListActions{});

        GuideLinks g;
        g.sendServerMsg = [this](const ServerMsgHeader& h, std::span<const uint8_t> p) {
            sent_.push_back({h, {p.begin(), p.end()}});
            return 0;
        };
        // Differs from the transfer host's 111, so a request carrying 4242 shows that the number
        // came from the guide's link.
        g.selfClient = [] { return 4242u; };
        // Read at each call, so a test can set `privileged_` after the window has been built.
        g.privileged = [this] { return privileged_; };
        g.lists = lists_.get();
        g.openWebPage = [this](const QString& a) { opened_.push_back(a.toStdString()); };
        g.playExternal = [this](const QString& p) { external_.push_back(p.toStdString()); };
        guide_ = std::make_unique<CTodayProgramDlg>(g, guideHost_, nullptr);
    }

    void TearDown() override {
        // Reverse of the order in SetUp: the window holds a raw pointer to `lists_`, which was
        // built over `*host_`. The folder goes last, once its users are gone. Resetting `guide_`
        // again after a test has done so is harmless.
        guide_.reset();
        lists_.reset();
        host_.reset();
        fs::remove_all(root_);
    }

    // A record as the session hands it, through the host's mailbox for `code`.
    template <class Record>
    void Deliver(uint16_t code, const Record& r) {
        // `bytes` must outlive the SendRecord call, since `payload` is a view of it. Any code
        // other than MSG_TODAY_FILMS is sent as WM_TV_STATIONS.
        auto bytes = r.Packed();
        std::span<const uint8_t> payload(bytes);
        SendRecord(guideHost_.GuidePage(code), code == MSG_TODAY_FILMS ? WM_TODAY_FILMS
                                                                       : WM_TV_STATIONS,
                   payload);
    }

    static FriendOffer Film(uint32_t id, const std::string& name, uint32_t size) {
        FriendOffer f;
        f.fileId = id;
        // Records carry names in GBK while the tests write UTF-8, so the name is converted here
        // and comes back as UTF-8 in the list's text.
        f.fileName = Gbk::FromUtf8(name);
        f.fileSize = size;
        return f;
    }
    static StationRecord Station(int id, const std::string& name, const std::string& address) {
        StationRecord s;
        s.stationId = id;
        s.name = Gbk::FromUtf8(name);
        s.address = address;
        return s;
    }

    QTreeWidget* List(int id) {
        // Widgets are found by object name, which is the control's id in decimal.
        return guide_->findChild<QTreeWidget*>(QString::number(id));
    }
    void Select(int listId, int row) {
        QTreeWidget* l = List(listId);
        // Rows count from 0 in the order shown. A row past the end gives a null item, which leaves
        // nothing selected.
        l->setCurrentItem(l->topLevelItem(row));
    }
    std::vector<uint16_t> Codes() const {
        std::vector<uint16_t> codes;
        for (const Sent& s : sent_) codes.push_back(s.header.code);
        return codes;
    }

    fs::path root_;
    std::unique_ptr<TransferHost> host_;
    std::unique_ptr<TransferLists> lists_;
    GuideHost guideHost_;
    std::unique_ptr<CTodayProgramDlg> guide_;
    std::vector<Sent> sent_;
    std::vector<std::string> opened_, external_;
    bool privileged_ = false;
};

TEST_F(GuidePagesTest, ListsArriveThroughTheHostAndShowInTheStateAndTheTabs) {
    // 10485760 is 10 × 1048576, hence the "10.00MB" expected in the second column.
    Deliver(MSG_TODAY_FILMS, Film(7, "今日片.mpg", 10485760));
    Deliver(MSG_TV_STATIONS, Station(3, "新闻台", "http://tv.test/live"));
    QTreeWidget* films = List(CTodayMovieDlg::kList);
    ASSERT_EQ(films->topLevelItemCount(), 1);
    EXPECT_EQ(films->topLevelItem(0)->text(0).toStdString(), "今日片.mpg");
    EXPECT_EQ(films->topLevelItem(0)->text(1).toStdString(), "10.00MB");
    EXPECT_EQ(List(CTodayTVDlg::kList)->topLevelItem(0)->text(0).toStdString(), "新闻台");

    // The query is given no pointer to the window, so a "guide" entry in the answer shows that the
    // open window can be reached through Automation.
    nlohmann::json state = Automation::Handle({{"cmd", "state"}});
    ASSERT_TRUE(state.contains("guide")) << state.dump();
    EXPECT_EQ(state["guide"]["films"][0]["file_id"], 7);
    EXPECT_EQ(state["guide"]["films"][0]["name"], "今日片.mpg");
    EXPECT_EQ(state["guide"]["stations"][0]["address"], "http://tv.test/live");

    // Asking again empties each list first; the requests carry the own client number.
    guide_->GetTodayMovie();
    guide_->GetTodayTV();
    EXPECT_EQ(films->topLevelItemCount(), 0);
    EXPECT_TRUE(guide_->StationPage()->Stations().empty());
    ASSERT_EQ(Codes(), std::vector<uint16_t>({1129, 1131}));
    EXPECT_EQ(sent_[0].header.sender, 4242u);
    EXPECT_EQ(sent_[1].header.sender, 4242u);

    // Once the guide is gone the host drops what arrives.
    guide_.reset();
    EXPECT_EQ(guideHost_.GuidePage(MSG_TODAY_FILMS), nullptr);
}

TEST_F(GuidePagesTest, ChoosingAFilmStartsAnOrderedDownloadOrReusesItsJob) {
    Deliver(MSG_TODAY_FILMS, Film(7, "new.mpg", 6 * 1048576));
    Deliver(MSG_TODAY_FILMS, Film(8, "half.mpg", 8 * 1048576));
    CTodayMovieDlg* page = guide_->FilmPage();

    Select(CTodayMovieDlg::kList, 0);
    page->OnPlay();
    std::shared_ptr<CTransFile> job = host_->FindJob(7);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->Receiving());
    EXPECT_TRUE(job->Ordered());
    ASSERT_EQ(lists_->Downloads()->topLevelItemCount(), 1);
    EXPECT_EQ(lists_->Downloads()->topLevelItem(0)->text(1).toStdString(), "0%");
    EXPECT_EQ(page->MessageText().toStdString(), "您已经选择 new.mpg 播放，请耐心等待一会...");
    nlohmann::json d;
    page->AutomationDescribe(d);
    EXPECT_EQ(d["play_state"], kFilmWaiting);
    EXPECT_EQ(d["start_count"], 0);
    // Nothing arrived: connecting, and the film does not start.
    page->MonitorReceiveThrd();
    // Monitoring comes first because it decides whether the film is ready; with no data in,
    // starting must leave the player without a source.
    page->StartPlayThrd();
    EXPECT_EQ(page->MessageText().toStdString(), "正在连接...");
    EXPECT_EQ(page->Player()->Source(), "");

    // A film already downloading keeps its job; the buffer counts from where it has come.
    lists_->DownloadFilm(Film(8, "half.mpg", 8 * 1048576));
    std::shared_ptr<CTransFile> half = host_->FindJob(8);
    ASSERT_TRUE(half);
    // Set before OnPlay, which takes the job's prefix as the starting count: 3000 here, against 0
    // for the new job above.
    half->SetPrefixEnd(3000);
    Select(CTodayMovieDlg::kList, 1);
    page->OnPlay();
    // Comparing the pointers shows that the job was kept, not replaced by another with the same
    // id.
    EXPECT_EQ(host_->FindJob(8), half);
    EXPECT_TRUE(half->Ordered());
    page->AutomationDescribe(d);
    EXPECT_EQ(d["start_count"], 3000);
    EXPECT_EQ(d["job"], 8);
}

TEST_F(GuidePagesTest, AFilmAtHandPlaysAtOnceAndAWmvGoesToTheOtherPlayer) {
    for (const char* name : {"held.mpg", "held.wmv"}) {
        const fs::path path = root_ / name;
        std::ofstream(path) << std::string(4096, 'x');
        ASSERT_TRUE(lists_->ShareFile(path.string(), nullptr));
    }
    std::vector<std::shared_ptr<CTransFile>> jobs = host_->Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    // The films are announced under the ids their shared jobs already have, so choosing one finds
    // the complete file. Both rows get the same checks, so the order of Jobs() doesn't matter.
    for (const auto& j : jobs) Deliver(MSG_TODAY_FILMS, Film(j->FileId(), j->FileName(), 4096));
    CTodayMovieDlg* page = guide_->FilmPage();
    for (int row = 0; row < 2; ++row) {
        Select(CTodayMovieDlg::kList, row);
        page->OnPlay();
        page->MonitorReceiveThrd();
        page->StartPlayThrd();
        nlohmann::json d;
        page->AutomationDescribe(d);
        EXPECT_EQ(d["ready"], true);
        EXPECT_EQ(d["play_state"], kFilmPlaying);
    }
    // Only the .wmv went to the external player.
    EXPECT_EQ(external_, std::vector<std::string>({(root_ / "held.wmv").string()}));
}

TEST_F(GuidePagesTest, StationsGoToThePlayerTheirAddressNames) {
    Deliver(MSG_TV_STATIONS, Station(1, "直播", "http://127.0.0.1:1/live.mpg"));
    Deliver(MSG_TV_STATIONS, Station(2, "网页", "[WEB]http://tv.test/page"));
    Deliver(MSG_TV_STATIONS, Station(3, "实时", "rtsp://127.0.0.1:1/live"));
    CTodayTVDlg* page = guide_->StationPage();
    auto* real = page->findChild<MediaPlayer*>("1142");
    auto* media = page->findChild<MediaPlayer*>("1147");
    ASSERT_TRUE(real && media);
    struct Case {
        int row;
        const char* shown;
        const MediaPlayer* player;
        const char* source;
    } cases[] = {{0, "media", media, "http://127.0.0.1:1/live.mpg"},
                 {1, "web", nullptr, ""},
                 {2, "real", real, "rtsp://127.0.0.1:1/live"}};
    for (const Case& c : cases) {
        Select(CTodayTVDlg::kList, c.row);
        page->OnPlay();
        nlohmann::json d;
        page->AutomationDescribe(d);
        EXPECT_EQ(d["shown"], c.shown) << c.row;
        if (c.player) EXPECT_EQ(c.player->Source(), c.source);
    }
    EXPECT_EQ(opened_, std::vector<std::string>({"http://tv.test/page"}));
    // Each choice stopped the other players first.
    EXPECT_EQ(media->Source(), "");
}

TEST_F(GuidePagesTest, EditingSendsItsRequestsAndChangesTheLists) {
    privileged_ = true;
    Deliver(MSG_TODAY_FILMS, Film(7, "a.mpg", 100));
    // 40000 - 65536 is -25536, the value 40000 takes when its 16 bits are read as signed. The
    // delete request must carry the same negative number.
    Deliver(MSG_TV_STATIONS, Station(40000 - 65536, "old", "http://old.test/"));
    CTodayMovieDlg* films = guide_->FilmPage();
    CTodayTVDlg* stations = guide_->StationPage();

    Select(CTodayMovieDlg::kList, 0);
    // The row goes at once, without waiting for an answer from the server.
    films->OnDelTodayMovie();
    EXPECT_TRUE(films->Films().empty());
    Select(CTodayTVDlg::kList, 0);
    stations->OnDelStation();
    EXPECT_TRUE(stations->Stations().empty());
    guide_->SetTodayMovie(9);

    // The new station dialog: empty fields are refused and it stays; then it is taken.
    std::vector<QString> boxes;
    // Both handlers are armed ahead of the call that blocks: this one before OnAddStation, the
    // inner one before the first accept, which opens the refusal box.
    OnNextModal<CNewTodayTvDlg>([&](CNewTodayTvDlg* dlg) {
        OnNextModal<QMessageBox>([&, dlg](QMessageBox* box) {
            boxes.push_back(box->text());
            box->accept();
            // Queued so that the second accept runs after this handler has returned. With `dlg` as
            // context, the call is dropped if the dialog is destroyed first.
            QTimer::singleShot(0, dlg, [dlg] {
                dlg->findChild<QLineEdit*>("1009")->setText(QStringLiteral("本地台"));
                // The spaces around the address test the trimming; the request must carry it
                // without them.
                dlg->findChild<QLineEdit*>("1161")->setText(QStringLiteral(" http://a.test/ "));
                dlg->accept();
            });
        });
        dlg->accept();
    });
    stations->OnAddStation();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].toStdString(), "名称不能空！");

    // Deleting the film and the station sends 1133 and 1132, SetTodayMovie sends 1128 and asks for
    // the films again with 1129, and adding sends 1130, then 1131. The ASSERT also guards the
    // indexes into `sent_` below.
    ASSERT_EQ(Codes(), std::vector<uint16_t>({1133, 1132, 1128, 1129, 1130, 1131}));
    for (const Sent& s : sent_) EXPECT_EQ(s.header.sender, 4242u) << s.header.code;
    EXPECT_EQ(sent_[0].header.arg1, 7);
    EXPECT_EQ(sent_[1].header.arg1, 40000 - 65536);  // the id as a 16-bit value
    EXPECT_EQ(sent_[2].header.arg1, 9);
    std::optional<StationRecord> added = StationRecord::Unpack(sent_[4].payload);
    ASSERT_TRUE(added);
    EXPECT_EQ(Gbk::ToUtf8(added->name), "本地台");
    EXPECT_EQ(added->address, "http://a.test/");
    // A new station goes out with id 0; the answer below brings it back as 5.
    EXPECT_EQ(added->stationId, 0);
    // The list is asked again at once, so the new row comes back with the server's id; answers
    // of overlapping refreshes list it once.
    EXPECT_TRUE(stations->Stations().empty());
    Deliver(MSG_TV_STATIONS, Station(5, "本地台", "http://a.test/"));
    Deliver(MSG_TV_STATIONS, Station(5, "本地台", "http://a.test/"));
    ASSERT_EQ(stations->Stations().size(), 1u);
    EXPECT_EQ(stations->Stations()[0].stationId, 5);
    EXPECT_EQ(List(CTodayTVDlg::kList)->topLevelItemCount(), 1);
}

}  // namespace
