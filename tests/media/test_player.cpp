#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "client/media/MediaPlayer.h"
#include "client/media/SoundOut.h"
#include "client/media/WavFile.h"
#include "client/platform/Automation.h"
#include "tests/media/MediaTestKit.h"

namespace {

using namespace std::chrono_literals;

// Waits for `done` while the UI thread's events (paints, state changes) are handled.
template <class F>
bool WaitFor(F done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Handles events for a while (to see that something does not happen).
void Spin(int ms) {
    WaitFor([] { return false; }, ms);
}

std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Serves one file over HTTP/1.0 on a loopback port to every connection, until destroyed.
class FileServer {
public:
    explicit FileServer(std::vector<char> body) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FileServer() {
        quit_ = true;
        thread_.join();
        close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/film.mpg"; }
    int Requests() const { return requests_; }

private:
    void Serve() {
        while (!quit_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            ++requests_;
            std::string head = "HTTP/1.0 200 OK\r\nContent-Type: video/mpeg\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\n\r\n";
            send(c, head.data(), head.size(), MSG_NOSIGNAL);
            for (size_t off = 0; off < body_.size() && !quit_;) {
                ssize_t n = send(c, body_.data() + off, body_.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            close(c);
        }
    }

    std::vector<char> body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> quit_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A 3 s film (320x240 at 25 pictures a second, a 440 Hz tone) shared by the suite; each test has
// its own player writing its sound into its own WAV file.
class PlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        film_ = dir_->filePath("x.mpg").toStdString();
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                               "testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 "
                               "-t 3 '" +
                               film_ + "'")
                                  .c_str()),
                  0);
    }
    static void TearDownTestSuite() { delete dir_; }

    void SetUp() override {
        wav_ = dir_->filePath(QString("out-%1.wav").arg(++serial_)).toStdString();
        ASSERT_TRUE(sound_.OpenFile(wav_));
        player_ = std::make_unique<MediaPlayer>(nullptr, &sound_);
        player_->resize(320, 240);
        player_->show();
        player_->SetStateChanged([this](int s) { states_.push_back(s); });
    }
    void TearDown() override { player_.reset(); }

    // The sound written so far (the sink is closed for it).
    std::vector<uint8_t> Heard() {
        sound_.Close();
        WavFormat format;
        std::vector<uint8_t> pcm;
        std::string error;
        EXPECT_TRUE(ReadWav(wav_, format, pcm, error)) << error;
        return pcm;
    }
    bool Seen(int state) const {
        return std::find(states_.begin(), states_.end(), state) != states_.end();
    }
    bool Ended() { return player_->EndCount() > 0; }

    static inline QTemporaryDir* dir_ = nullptr;
    static inline std::string film_;
    static inline int serial_ = 0;
    SoundOut sound_;
    std::string wav_;
    std::unique_ptr<MediaPlayer> player_;
    std::vector<int> states_;  // as delivered, on this thread
};

TEST_F(PlayerTest, PlaysAFileToItsEndInRealTimeWithPicturesAndTone) {
    auto start = std::chrono::steady_clock::now();
    player_->SetSource(film_);
    player_->Play();
    ASSERT_TRUE(WaitFor([&] { return player_->PicturesDrawn() > 0; }, 10000))
        << player_->LastError();
    EXPECT_EQ(player_->GetPlayState(), FilmPlayer::kPlaying);
    QImage shown = player_->grab().toImage();
    int lit = 0;  // a picture, not the black background
    for (int y = 0; y < shown.height(); y += 8)
        for (int x = 0; x < shown.width(); x += 8) lit += qGray(shown.pixel(x, y)) > 40;
    EXPECT_GT(lit, 40 * 30 / 2);

    ASSERT_TRUE(WaitFor([&] { return Ended(); }, 20000));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2500ms);  // real time, not as fast as it decodes
    WaitFor([&] { return !states_.empty() && states_.back() == FilmPlayer::kStopped; }, 2000);
    EXPECT_EQ(states_, (std::vector<int>{FilmPlayer::kConnecting, FilmPlayer::kPlaying,
                                         FilmPlayer::kStopped}));
    EXPECT_GE(player_->PicturesDecoded(), 72u);  // 75 in the film
    EXPECT_GE(player_->PicturesDrawn(), 60u);
    EXPECT_EQ(player_->BufferingCount(), 0);
    EXPECT_NEAR(player_->Position(), 2960, 100);

    auto pcm = Heard();
    EXPECT_NEAR(pcm.size() / 2.0, 24000, 2400);  // 3 s at 8000 samples a second
    EXPECT_NEAR(DominantFrequency(pcm), 440, 10);

    // Play after the end starts again from the beginning.
    player_->Play();
    ASSERT_TRUE(
        WaitFor([&] { return player_->Position() > 0 && player_->Position() < 1500; }, 5000));
    player_->Stop();
    EXPECT_EQ(player_->GetPlayState(), FilmPlayer::kStopped);
    EXPECT_EQ(player_->Position(), 0);
}

TEST_F(PlayerTest, PausesAndMovesToAPosition) {
    player_->SetSource(film_);
    player_->Play();
    ASSERT_TRUE(WaitFor([&] { return player_->Position() > 300; }, 10000));
    player_->Pause();
    EXPECT_EQ(player_->GetPlayState(), FilmPlayer::kPaused);
    int held = player_->Position();
    Spin(300);
    EXPECT_NEAR(player_->Position(), held, 40);  // a picture may still be on its way

    player_->SetPosition(2000);  // paused: shows the picture there, stays paused
    ASSERT_TRUE(WaitFor([&] { return std::abs(player_->Position() - 2000) < 60; }, 5000));
    EXPECT_EQ(player_->GetPlayState(), FilmPlayer::kPaused);

    player_->Play();
    ASSERT_TRUE(WaitFor([&] { return player_->Position() > 2200; }, 5000));
    player_->SetPosition(200);  // back
    ASSERT_TRUE(WaitFor([&] { return player_->Position() < 1000; }, 5000));
    EXPECT_EQ(player_->GetPlayState(), FilmPlayer::kPlaying);
    ASSERT_TRUE(WaitFor([&] { return Ended(); }, 10000));
    WaitFor([&] { return states_.back() == FilmPlayer::kStopped; }, 2000);
    EXPECT_TRUE(Seen(FilmPlayer::kPaused));
}

// A film that arrives in pieces while it plays: the file growing on disk, or a download's file
// that has its full length from the start while the caller tells how much of it holds data.
class GrowingFilmTest : public PlayerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GrowingFilmTest, WaitsAtTheDataEndAndGoesOnWithoutEndingEarly) {
    const bool preallocated = GetParam();
    std::vector<char> film = ReadAll(film_);
    ASSERT_GT(film.size(), 50000u);
    std::string path = dir_->filePath(preallocated ? "pre.mpg" : "grow.mpg").toStdString();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (preallocated) {
        std::vector<char> zeros(film.size(), 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        out.seekp(0);
    }
    // The first piece is enough to open the film; then three more.
    const std::vector<size_t> ends = {film.size() / 2, film.size() * 2 / 3, film.size() * 5 / 6,
                                      film.size()};
    size_t written = 0;
    auto writePiece = [&](size_t end) {
        out.write(film.data() + written, static_cast<std::streamsize>(end - written));
        out.flush();
        written = end;
        if (preallocated) player_->SetSourceAvailable(static_cast<int64_t>(written));
    };
    writePiece(ends[0]);
    player_->SetSource(path);
    player_->SetSourceComplete(false);
    if (preallocated) player_->SetSourceAvailable(static_cast<int64_t>(written));
    player_->Play();

    for (size_t i = 1; i < ends.size(); ++i) {
        // It plays up to the data's end and waits there, without ending.
        ASSERT_TRUE(
            WaitFor([&] { return player_->GetPlayState() == FilmPlayer::kBuffering; }, 10000))
            << "piece " << i << ": " << player_->GetPlayState() << " " << player_->LastError();
        int at = player_->Position();
        Spin(400);
        EXPECT_EQ(player_->GetPlayState(), FilmPlayer::kBuffering);
        EXPECT_NEAR(player_->Position(), at, 40);
        EXPECT_EQ(player_->EndCount(), 0);
        if (i == 2) {
            // Paused while waiting: the data's arrival does not start it again.
            player_->Pause();
            writePiece(ends[i]);
            ASSERT_TRUE(
                WaitFor([&] { return player_->GetPlayState() == FilmPlayer::kPaused; }, 5000));
            Spin(300);
            EXPECT_NEAR(player_->Position(), at, 80);
            player_->Play();
        } else {
            writePiece(ends[i]);
        }
        ASSERT_TRUE(WaitFor([&] { return player_->GetPlayState() == FilmPlayer::kPlaying; }, 5000));
    }
    // All data is there but nobody said the file is complete: still no end.
    ASSERT_TRUE(WaitFor([&] { return player_->GetPlayState() == FilmPlayer::kBuffering; }, 10000));
    EXPECT_NEAR(player_->Position(), 2960, 200);
    EXPECT_EQ(player_->EndCount(), 0);
    player_->SetSourceComplete(true);
    ASSERT_TRUE(WaitFor([&] { return Ended(); }, 5000));
    EXPECT_EQ(player_->EndCount(), 1);
    EXPECT_GE(player_->BufferingCount(), 4);
    EXPECT_GE(player_->PicturesDecoded(), 72u);  // nothing skipped to catch up
    WaitFor([&] { return states_.back() == FilmPlayer::kStopped; }, 2000);
    // Every wait was delivered as buffering and every resumption as playing.
    EXPECT_GE(std::count(states_.begin(), states_.end(), FilmPlayer::kBuffering), 4);
    EXPECT_NEAR(DominantFrequency(Heard()), 440, 10);
}

INSTANTIATE_TEST_SUITE_P(Film, GrowingFilmTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "Preallocated" : "Appended");
                         });

// A film that keeps its index at its end (an MP4 written without moving it to the front) cannot
// open before its last bytes are there: the player stays connecting (1) while it arrives, and a
// position set meanwhile (the rooms' rewind of a waiting player) is counted and taken once open.
TEST_F(PlayerTest, AFilmWithItsIndexAtTheEndConnectsUntilItArrivesAndKeepsAPositionSet) {
    const std::string mp4 = dir_->filePath("index-at-end.mp4").toStdString();
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                           "testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 3 "
                           "-c:v mpeg4 -c:a aac -f mp4 '" + mp4 + "'")
                              .c_str()),
              0);
    std::vector<char> film = ReadAll(mp4);
    ASSERT_GT(film.size(), 50000u);
    // The download's file has its full length at once; the player is told how much holds data.
    const std::string path = dir_->filePath("index-at-end-down.mp4").toStdString();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(film.data(), static_cast<std::streamsize>(film.size() * 9 / 10));
        std::vector<char> zeros(film.size() - film.size() * 9 / 10, 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    player_->SetSource(path);
    player_->SetSourceComplete(false);
    player_->SetSourceAvailable(static_cast<int64_t>(film.size() * 9 / 10));
    player_->Play();
    Spin(1000);
    EXPECT_EQ(player_->GetPlayState(), FilmPlayer::kConnecting) << player_->LastError();
    EXPECT_EQ(player_->PicturesDecoded(), 0u);

    player_->Pause();
    player_->SetPosition(1500);
    player_->Play();
    EXPECT_EQ(player_->SeekCount(), 1);
    EXPECT_EQ(player_->Describe()["seek_count"], 1);
    EXPECT_EQ(player_->GetPlayState(), FilmPlayer::kConnecting);

    {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(film.size() * 9 / 10));
        out.write(film.data() + film.size() * 9 / 10,
                  static_cast<std::streamsize>(film.size() - film.size() * 9 / 10));
    }
    player_->SetSourceAvailable(-1);
    player_->SetSourceComplete(true);
    ASSERT_TRUE(WaitFor([&] { return player_->PicturesDrawn() > 0; }, 10000))
        << player_->GetPlayState() << " " << player_->LastError();
    EXPECT_GE(player_->Position(), 1400);  // from the position set, not from the start
    ASSERT_TRUE(WaitFor([&] { return Ended(); }, 10000));
    EXPECT_LT(player_->PicturesDecoded(), 60u);  // the first 1.5 s were skipped
    EXPECT_EQ(player_->SeekCount(), 1);
}

TEST_F(PlayerTest, PlaysAStreamOverHttp) {
    FileServer server(ReadAll(film_));
    CMedia_player station(nullptr, &sound_);
    station.resize(320, 240);
    station.show();
    station.SetUrl(server.Url());
    ASSERT_TRUE(WaitFor([&] { return station.EndCount() > 0; }, 20000)) << station.LastError();
    EXPECT_GE(server.Requests(), 1);
    EXPECT_GE(station.PicturesDecoded(), 70u);
    EXPECT_GE(station.PicturesDrawn(), 50u);
    station.SetUrl("");
    EXPECT_EQ(station.GetPlayState(), FilmPlayer::kStopped);
    EXPECT_NEAR(DominantFrequency(Heard()), 440, 10);
}

// Sources that cannot be played end in the failed state with a reason; the player goes on
// working with the next source.
TEST_F(PlayerTest, BadSourcesFailClearlyAndThePlayerGoesOn) {
    std::string damaged = dir_->filePath("damaged.mpg").toStdString();
    {
        std::ofstream out(damaged, std::ios::binary);
        uint32_t x = 12345;
        for (int i = 0; i < 65536; ++i) {
            x = x * 1103515245 + 12345;
            out.put(static_cast<char>(x >> 24));
        }
    }
    // A listener that takes connections and never answers.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    socklen_t len = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    std::string silentUrl = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/tv";

    const std::vector<std::string> sources = {dir_->filePath("missing.mpg").toStdString(), damaged,
                                              silentUrl, "rtsp://127.0.0.1:1/tv"};
    player_->SetNetworkTimeout(1000);
    for (const auto& source : sources) {
        SCOPED_TRACE(source);
        states_.clear();
        player_->SetSource(source);
        player_->Play();
        ASSERT_TRUE(
            WaitFor([&] { return player_->GetPlayState() == MediaPlayer::kFailed; }, 15000));
        EXPECT_FALSE(player_->LastError().empty());
        WaitFor([&] { return Seen(MediaPlayer::kFailed); }, 2000);
        EXPECT_TRUE(Seen(MediaPlayer::kFailed));
        EXPECT_EQ(player_->EndCount(), 0);
    }
    close(silent);

    player_->SetSource(film_);
    player_->Play();
    ASSERT_TRUE(WaitFor([&] { return player_->GetPlayState() == FilmPlayer::kPlaying; }, 10000));
    EXPECT_TRUE(player_->LastError().empty());
}

TEST_F(PlayerTest, DescribesItselfForTheAutomationAlsoFullScreen) {
    QWidget room;
    Automation::SetWindowClass(&room, "CFullCinemaDlg");
    room.resize(500, 400);
    auto* player = new CRealPlayer(&room, &sound_);
    player->setObjectName("1142");
    player->setGeometry(10, 10, 480, 360);
    player->SetOption(107, 0);
    room.show();
    player->SetSource(film_);
    player->Play();
    ASSERT_TRUE(WaitFor([&] { return player->PicturesDrawn() > 3; }, 10000));

    player->Pause();
    player->SetFullScreen(true);
    player->Play();
    EXPECT_TRUE(player->isWindow());
    nlohmann::json d = player->Describe();
    EXPECT_EQ(d["window"], "CFullCinemaDlg");
    EXPECT_EQ(d["id"], "1142");
    EXPECT_EQ(d["class"], "CRealPlayer");
    EXPECT_EQ(d["source"], film_);
    EXPECT_EQ(d["state"], FilmPlayer::kPlaying);
    EXPECT_TRUE(d["full_screen"].get<bool>());
    EXPECT_GT(d["pictures_drawn"].get<int>(), 3);
    for (const char* key : {"position", "buffering_count", "pictures_decoded"})
        EXPECT_TRUE(d.contains(key)) << key;

    QTest::keyClick(player, Qt::Key_Escape);
    EXPECT_FALSE(player->IsFullScreen());
    EXPECT_FALSE(player->isWindow());
    EXPECT_EQ(player->geometry(), QRect(10, 10, 480, 360));

    auto listed = [] {
        int n = 0;
        for (const auto& p : MediaPlayer::DescribeAll()) n += p["id"] == "1142";
        return n;
    };
    EXPECT_EQ(listed(), 1);
    delete player;
    EXPECT_EQ(listed(), 0);
}

}  // namespace
