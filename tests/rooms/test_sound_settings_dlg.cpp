#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QProcess>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/media/SoundIn.h"
#include "client/media/WavFile.h"
#include "client/platform/Profile.h"
#include "client/platform/SoundSettings.h"
#include "client/rooms/CinemaBroadcast.h"
#include "client/rooms/SoundSettingsDlg.h"
#include "common/ErrorLog.h"

namespace {

constexpr const char* kInputA = "TolvaneInputA";
constexpr const char* kInputB = "TolvaneInputB";

std::string NullSourceModule(const char* name, const char* description) {
    return std::string("module-null-source source_name=") + name + " description=" + description;
}

// A sound server of the test's own (its own runtime folder and socket) with two inputs, A the
// default, so that choosing the second one can be seen. It starts before Qt Multimedia first asks
// for devices: Qt connects to the sound server once per process.
class PulseServer : public ::testing::Environment {
public:
    static PulseServer* Instance() { return instance_; }
    // Why the sound tests cannot run here; empty when the server runs.
    const std::string& Unavailable() const { return unavailable_; }

    // pactl against this server: its output, or empty with `ok` false.
    std::string Pactl(const QStringList& args, bool* ok = nullptr) {
        QProcess p;
        p.start("pactl", args);
        const bool done =
            p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (ok) *ok = done;
        return done ? p.readAllStandardOutput().toStdString() : std::string();
    }

    void SetUp() override {
        instance_ = this;
        if (QStandardPaths::findExecutable("pulseaudio").isEmpty() ||
            QStandardPaths::findExecutable("pactl").isEmpty()) {
            unavailable_ = "pulseaudio (with pactl) is not installed";
            return;
        }
        ASSERT_TRUE(dir_.isValid());
        const QString socket = dir_.filePath("native");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", dir_.path());
        env.insert("HOME", dir_.path());  // its cookie and state stay in the folder
        env.remove("PULSE_SERVER");
        server_.setProcessEnvironment(env);
        server_.setProcessChannelMode(QProcess::MergedChannels);
        server_.start("pulseaudio",
                      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
                       QString::fromStdString(NullSourceModule("a", kInputA)), "-L",
                       QString::fromStdString(NullSourceModule("b", kInputB)), "-L",
                       "module-native-protocol-unix auth-anonymous=1 socket=" + socket});
        ASSERT_TRUE(server_.waitForStarted(10000)) << "pulseaudio does not start";
        setenv("PULSE_SERVER", ("unix:" + socket).toLocal8Bit().constData(), 1);
        bool up = false;
        for (QElapsedTimer t; !t.isValid() || t.elapsed() < 30000;) {
            if (!t.isValid()) t.start();
            Pactl({"info"}, &up);
            if (up || server_.state() != QProcess::Running) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(up) << "pulseaudio does not answer: "
                        << server_.readAllStandardOutput().toStdString();
        Pactl({"set-default-source", "a"});
    }

    void TearDown() override {
        if (server_.state() == QProcess::NotRunning) return;
        server_.terminate();
        if (!server_.waitForFinished(10000)) server_.kill();
        server_.waitForFinished(5000);
    }

private:
    static inline PulseServer* instance_ = nullptr;
    QTemporaryDir dir_;
    QProcess server_;
    std::string unavailable_;
};

::testing::Environment* const kPulse = ::testing::AddGlobalTestEnvironment(new PulseServer);

// Runs the Qt event loop of this thread until `done` or the bound passes.
template <class F>
bool WaitFor(F done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class NoRoom : public IBroadcastRoom {
public:
    std::vector<OnlineUser> BroadcastMembers() override { return {}; }
    uint32_t BroadcastSelf() override { return 1; }
    uint32_t BroadcastHolder() override { return 0; }
    bool BroadcastVisible() override { return true; }
};

class NoNet : public IMediaSender {
public:
    int RouteKind(uint32_t) override { return 0; }
    bool SendTo(const OnlineUser&, int, std::span<const uint8_t>) override { return true; }
};

// The dialog and the capture on the test's own sound server and a profile of the test's own,
// whose sound input file is set or not.
class SoundChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        pulse = PulseServer::Instance();
        if (!pulse->Unavailable().empty()) GTEST_SKIP() << pulse->Unavailable();
        ASSERT_TRUE(profile.isValid());
        UseSoundFile("");
        ErrorLog::SetFolder(profile.path().toStdString());
        // The list comes from the server a moment after Qt connects.
        ASSERT_TRUE(WaitFor([] { return QMediaDevices::audioInputs().size() >= 2; }, 20000))
            << QMediaDevices::audioInputs().size() << " inputs";
        settings.Load("");
    }

    void UseSoundFile(const std::string& path) {
        std::ofstream(profile.filePath("Tolvane.ini").toStdString())
            << "[media]\nsound_in_file=" << path << "\n";
        std::string error;
        ASSERT_TRUE(AppConfig::Instance().GetProfile().Open(profile.path().toStdString(), error))
            << error;
    }

    std::string Path(const char* name) { return profile.filePath(name).toStdString(); }

    // The name of the sound server's input that a recording stream is attached to; empty without
    // one.
    std::string RecordedSource() {
        std::map<std::string, std::string> names;  // source index -> name
        std::istringstream sources(pulse->Pactl({"list", "short", "sources"}));
        for (std::string line; std::getline(sources, line);) {
            std::istringstream f(line);
            std::string index, name;
            f >> index >> name;
            names[index] = name;
        }
        std::istringstream outputs(pulse->Pactl({"list", "short", "source-outputs"}));
        for (std::string line; std::getline(outputs, line);) {
            std::istringstream f(line);
            std::string index, source;  // then the client, the driver, the format
            f >> index >> source;
            if (names.count(source)) return names[source];
        }
        return {};
    }

    // Selects the card of that name in the dialog as a person would; its index, or -1.
    int ChooseCard(CSoundSettingsDlg& dlg, const QString& name) {
        auto* cards = dlg.findChild<QComboBox*>(QString::number(CSoundSettingsDlg::kCardList));
        const int index = cards ? cards->findText(name) : -1;
        if (index >= 0) cards->setCurrentIndex(index);
        return index;
    }

    std::string LogText() {
        std::ifstream in(ErrorLog::Path());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    PulseServer* pulse = nullptr;
    QTemporaryDir profile;
    SoundSettings settings;
};

// Both ways the program starts its capture: the room's broadcast (from the microphone set) and
// the capture itself given the set's card.
TEST_F(SoundChoiceTest, TheDialogsChoiceOfASecondDeviceReachesTheCapture) {
    CSoundSettingsDlg dlg(settings, SoundSettings::kMicrophone);
    const QStringList cards = CSoundSettingsDlg::CaptureDevices();
    ASSERT_EQ(cards.value(0), kInputA) << "the default input comes first";
    const int b = ChooseCard(dlg, kInputB);
    ASSERT_GT(b, 0) << cards.join(", ").toStdString();
    EXPECT_EQ(settings.Get(SoundSettings::kMicrophone).card, b);
    EXPECT_EQ(settings.Get(SoundSettings::kFilm), SoundInputSetting{});
    EXPECT_EQ(dlg.SelectedDevice().toStdString(), kInputB);

    NoRoom room;
    NoNet net;
    CinemaBroadcast broadcast(room, net, nullptr, nullptr, nullptr);
    broadcast.SetSoundSettings(&settings);
    ASSERT_TRUE(broadcast.StartSoundCapture());
    EXPECT_TRUE(WaitFor([&] { return RecordedSource() == "b"; }, 10000)) << RecordedSource();
    broadcast.StopSoundCapture();
    EXPECT_TRUE(WaitFor([&] { return RecordedSource().empty(); }, 10000));

    std::atomic<int> blocks{0};
    SoundIn in([&](std::span<const uint8_t>, int) { ++blocks; });
    ASSERT_TRUE(in.Start(settings.Get(SoundSettings::kMicrophone).card)) << in.LastError();
    EXPECT_EQ(in.InputName(), kInputB);
    EXPECT_TRUE(WaitFor([&] { return RecordedSource() == "b" && blocks >= 3; }, 10000))
        << RecordedSource() << ", " << blocks << " blocks";
    in.Stop();
    EXPECT_EQ(in.InputName(), "");
}

TEST_F(SoundChoiceTest, TheSoundFileStaysAChoiceBesideTheDevices) {
    std::vector<uint8_t> pcm(3 * SoundIn::kBlockBytes);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 7);
    {
        std::string error;
        WavWriter w;
        ASSERT_TRUE(w.Open(Path("mic.wav"), WavFormat{}, error)) << error;
        ASSERT_TRUE(w.Write(pcm));
    }
    UseSoundFile(Path("mic.wav"));
    CSoundSettingsDlg dlg(settings, SoundSettings::kMicrophone);
    ASSERT_EQ(CSoundSettingsDlg::CaptureDevices(), (QStringList{"mic.wav", kInputA, kInputB}));

    std::mutex m;
    std::vector<uint8_t> first;
    SoundIn in([&](std::span<const uint8_t> block, int) {
        std::lock_guard g(m);
        if (first.empty()) first.assign(block.begin(), block.end());
    });
    for (const char* name : {kInputB, "mic.wav"}) {
        const int card = ChooseCard(dlg, name);
        ASSERT_GE(card, 0) << name;
        ASSERT_EQ(settings.Get(SoundSettings::kMicrophone).card, card);
        ASSERT_TRUE(in.Start(card)) << in.LastError();
        if (card == 0) {
            EXPECT_EQ(in.InputName(), Path("mic.wav"));
            EXPECT_TRUE(WaitFor(
                [&] {
                    std::lock_guard g(m);
                    return !first.empty();
                },
                10000));
            std::lock_guard g(m);
            EXPECT_TRUE(std::equal(first.begin(), first.end(), pcm.begin()));
            EXPECT_EQ(RecordedSource(), "") << "the file is read, no device is open";
        } else {
            EXPECT_EQ(in.InputName(), kInputB);
            EXPECT_TRUE(WaitFor([&] { return RecordedSource() == "b"; }, 10000));
        }
        in.Stop();
        std::lock_guard g(m);
        first.clear();
    }
}

// The room keeps its dialog between openings while the main window's dialog edits the same set:
// neither writes back an old copy, and an opening shows the inputs there are now.
TEST_F(SoundChoiceTest, DialogsOnOneSetEditTheCurrentValuesAndReopenWithTheInputsOfNow) {
    CSoundSettingsDlg room(settings, SoundSettings::kMicrophone);
    {
        CSoundSettingsDlg main(settings, SoundSettings::kMicrophone);
        ASSERT_EQ(ChooseCard(main, kInputB), 1);
    }
    room.findChild<QSlider*>(QString::number(CSoundSettingsDlg::kVolume))->setValue(500);
    EXPECT_EQ(settings.Get(SoundSettings::kMicrophone), (SoundInputSetting{1, 0, -500}));

    bool ok = false;
    const std::string module = pulse->Pactl(
        {"load-module", "module-null-source", "source_name=c", "description=TolvaneInputC"}, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(WaitFor([] { return QMediaDevices::audioInputs().size() == 3; }, 10000));
    room.ShowDialog();
    auto* cards = room.findChild<QComboBox*>(QString::number(CSoundSettingsDlg::kCardList));
    EXPECT_EQ(cards->count(), 3);
    EXPECT_NE(cards->findText("TolvaneInputC"), -1);
    EXPECT_EQ(room.SelectedDevice().toStdString(), kInputB);
    EXPECT_EQ(room.findChild<QSlider*>(QString::number(CSoundSettingsDlg::kVolume))->value(), 500);
    EXPECT_EQ(settings.Get(SoundSettings::kMicrophone), (SoundInputSetting{1, 0, -500}));
    room.hide();
    pulse->Pactl({"unload-module", QString::fromStdString(module).trimmed()});
    EXPECT_TRUE(WaitFor([] { return QMediaDevices::audioInputs().size() == 2; }, 10000));
}

// Chosen, then gone: unplugged (the card is beyond the list now) or gone between the listing and
// the opening (its id no longer found). Either way the default records and the log says why.
TEST_F(SoundChoiceTest, AGoneDeviceFallsBackToTheDefaultWithALogLine) {
    CSoundSettingsDlg dlg(settings, SoundSettings::kMicrophone);
    const int b = ChooseCard(dlg, kInputB);
    ASSERT_EQ(b, 1);
    std::string module;
    {
        std::istringstream modules(pulse->Pactl({"list", "short", "modules"}));
        for (std::string line; std::getline(modules, line);)
            if (line.find("source_name=b") != std::string::npos)
                module = line.substr(0, line.find('\t'));
    }
    ASSERT_FALSE(module.empty());
    bool ok = false;
    pulse->Pactl({"unload-module", QString::fromStdString(module)}, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(WaitFor([] { return QMediaDevices::audioInputs().size() == 1; }, 10000));

    struct Case {
        const char* what;
        std::function<bool(SoundIn&)> start;
        const char* logged;
    };
    const Case cases[] = {
        {"card beyond the list",
         [&](SoundIn& in) { return in.Start(settings.Get(SoundSettings::kMicrophone).card); },
         "SoundIn::Start:the sound input 1 of the sound settings is gone (1 inputs now); "
         "recording from the default, TolvaneInputA"},
        {"device id not found", [](SoundIn& in) { return in.StartDevice("no-such-source"); },
         "SoundIn::StartDevice:the sound input no-such-source is gone; recording from the "
         "default input, TolvaneInputA"},
    };
    for (const Case& c : cases) {
        std::atomic<int> blocks{0};
        SoundIn in([&](std::span<const uint8_t>, int) { ++blocks; });
        ASSERT_TRUE(c.start(in)) << c.what << ": " << in.LastError();
        EXPECT_EQ(in.InputName(), kInputA) << c.what;
        EXPECT_TRUE(WaitFor([&] { return RecordedSource() == "a" && blocks >= 2; }, 10000))
            << c.what;
        EXPECT_NE(LogText().find(c.logged), std::string::npos) << c.what << "\n" << LogText();
        in.Stop();
    }
    pulse->Pactl(
        {"load-module", "module-null-source", "source_name=b", QString("description=") + kInputB});
}

}  // namespace
