/*
 * Checks the sound path stage by stage: coding PCM blocks, packing them into packets, putting
 * arrivals back in order, metering, and playing or capturing through SoundOut and SoundIn. Tone
 * makes a signal with known samples; where the codec changes the bytes, DominantFrequency and
 * PeakLevel judge the result instead of an exact comparison. The file tests stand WAV files in a
 * temporary folder in for sound hardware, so they can compare byte for byte. The tests at the end
 * depend on the machine and skip themselves according to whether default sound devices exist.
 */
#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <numbers>
#include <thread>

#include "client/media/SoundIn.h"
#include "client/media/SoundOut.h"
#include "client/media/SoundPackets.h"
#include "client/media/SpeechCodec.h"
#include "client/media/VideoPackets.h"
#include "client/media/WavFile.h"
#include "client/platform/Profile.h"
#include "common/ErrorLog.h"

namespace {

// 16-bit mono PCM of a sine tone at 8000 Hz.
std::vector<uint8_t> Tone(double hz, size_t samples, double amplitude = 8000, size_t start = 0) {
    std::vector<uint8_t> pcm(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        // `start` shifts the clock so that blocks made one after another join into one unbroken
        // wave: block b of 480 samples passes b * 480. At 440 Hz a block holds 26.4 cycles, so
        // restarting at zero would put a phase jump at each block edge.
        double t = static_cast<double>(start + i) / 8000.0;
        auto s =
            static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * t)));
        // Low byte first, as WAV stores 16-bit samples and as DominantFrequency puts them together
        // again.
        pcm[2 * i] = static_cast<uint8_t>(s & 0xFF);
        pcm[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF);
    }
    return pcm;
}

// The frequency between 200 and 1000 Hz (5 Hz steps) with the most power (Goertzel).
double DominantFrequency(const std::vector<uint8_t>& pcm) {
    size_t n = pcm.size() / 2;
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    double best = 0, bestHz = 0;
    for (double hz = 200; hz <= 1000; hz += 5) {
        // s1 and s2 hold the two latest outputs of a resonator tuned to hz. They start from zero
        // for each candidate, otherwise energy left from the previous frequency would count
        // towards this one.
        double w = 2 * std::numbers::pi * hz / 8000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
        for (double v : x) {
            double s = v + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        // Strictly greater, so a tie keeps the lower frequency, and pure silence returns 0, which
        // lies outside the searched range.
        if (power > best) best = power, bestHz = hz;
    }
    return bestHz;
}

TEST(SpeechCodec, ToneKeepsItsFrequencyThroughTheCodec) {
    SpeechCodec codec;
    ASSERT_TRUE(codec.Ready());
    std::vector<uint8_t> decoded;
    const size_t blocks = 20;  // 1.2 s
    for (size_t b = 0; b < blocks; ++b) {
        auto pcm = Tone(440, 480, 8000, b * 480);
        uint8_t coded[SpeechCodec::kEncodedBytes];
        ASSERT_EQ(codec.Encode(pcm, coded), 60u);
        uint8_t out[SpeechCodec::kBlockBytes];
        ASSERT_EQ(codec.Decode(coded, out), 960u);
        if (b >= 2) decoded.insert(decoded.end(), out, out + sizeof out);  // past the start-up
    }
    // 18 blocks of 480 samples remain, 8640 in all or 1.08 s. With candidates 5 Hz apart, the
    // tolerance accepts results from 430 to 450.
    EXPECT_NEAR(DominantFrequency(decoded), 440, 10);
    // Not silence: the tone comes back with most of its strength.
    EXPECT_GT(PeakLevel(decoded), 3000);
}

// Encoding takes exactly 960 bytes and decoding exactly 60, each with an output buffer no smaller
// than its result. Each call here misses one of these sizes by a single byte and must return 0,
// not a partial count.
TEST(SpeechCodec, RefusesBlocksOfAnyOtherLength) {
    SpeechCodec codec;
    std::vector<uint8_t> pcm(961), out(960);
    EXPECT_EQ(codec.Encode(std::span(pcm).first(959), out), 0u);
    EXPECT_EQ(codec.Encode(pcm, out), 0u);
    EXPECT_EQ(codec.Encode(std::span(pcm).first(960), std::span(out).first(59)), 0u);
    EXPECT_EQ(codec.Decode(std::span(pcm).first(59), out), 0u);
    EXPECT_EQ(codec.Decode(std::span(pcm).first(61), out), 0u);
    EXPECT_EQ(codec.Decode(std::span(pcm).first(60), std::span(out).first(959)), 0u);
}

// A packet is a 24-byte header and room for 300 bytes of sound, 324 in all, with numbers stored
// low byte first. The four bytes of sequence 0x01020304 differ, so finding 0x04 at offset 4 and
// 0x01 at offset 7 pins the byte order.
TEST(SoundPackets, LayoutAndParsing) {
    AudioPacket p{};
    std::vector<uint8_t> coded(60, 0x5A);
    ASSERT_TRUE(FillAudioPacket(p, kCinemaAudioCode, 0x01020304, coded));
    SetPacketPeers(p, 7, 8);
    EXPECT_EQ(p.size(), 324u);
    EXPECT_EQ(p[0] | (p[1] << 8), 1082);
    EXPECT_EQ(p[2] | (p[3] << 8), 60);
    EXPECT_EQ(p[4], 0x04);
    EXPECT_EQ(p[7], 0x01);
    EXPECT_EQ(p[16], 7);
    EXPECT_EQ(p[20], 8);
    auto b = ParseAudioPacket(p);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->sequence, 0x01020304u);
    EXPECT_EQ(b->sender, 7u);
    EXPECT_TRUE(std::equal(b->data.begin(), b->data.end(), coded.begin(), coded.end()));

    // The length field still says 60 while only 59 bytes follow the header, so parsing has to
    // compare the two before it hands out the data. The two fills after it fail at the limits: 301
    // bytes exceed the room and an empty block is refused.
    EXPECT_FALSE(ParseAudioPacket(std::span<const uint8_t>(p).first(24 + 59)));
    EXPECT_FALSE(FillAudioPacket(p, kCinemaAudioCode, 1, std::vector<uint8_t>(301)));
    EXPECT_FALSE(FillAudioPacket(p, kCinemaAudioCode, 1, {}));
}

std::vector<uint32_t> Sequences(const std::vector<AudioReorder::Block>& blocks) {
    std::vector<uint32_t> s;
    for (const auto& b : blocks) s.push_back(b.sequence);
    return s;
}

// Sending and receiving share one counter: taking an outgoing sequence number also raises
// LastSequence, which lets a test place the object in mid-stream. It can only move forward, and a
// `last` of 0 leaves a new object untouched.
void SetLast(AudioReorder& r, uint32_t last) {
    while (r.LastSequence() < last) r.NextOutgoingSequence();
}

TEST(AudioReorder, PlaysInOrderAndWaitsForAGapUntilFiveArePending) {
    const std::vector<uint8_t> block(60, 1);
    struct Case {
        uint32_t last;
        std::vector<uint32_t> arriving;
        std::vector<uint32_t> played;
    };
    const Case cases[] = {
        {6, {10, 8, 7, 9}, {7, 8, 9, 10}},          // the next one is there: all at once, in order
        {5, {7, 8, 9, 10}, {}},                     // 6 is missing: wait
        {5, {7, 8, 9, 10, 11}, {7, 8, 9, 10, 11}},  // the fifth ends the wait
        {0, {30, 31}, {30, 31}},                    // after a reset anything starts
        {6, {7, 9}, {7, 9}},  // in order at the front: the gap is not waited for
    };
    // TakePlayable runs once, after the whole batch has arrived, so a case tests the pending set
    // and not the arrival steps. In the last case 7 follows 6 directly, which releases 9 as well
    // and moves the last sequence to 9, past the absent 8.
    for (const Case& c : cases) {
        AudioReorder r;
        SetLast(r, c.last);
        for (uint32_t s : c.arriving) ASSERT_TRUE(r.Add(s, block));
        auto played = r.TakePlayable();
        EXPECT_EQ(Sequences(played), c.played) << "last " << c.last;
        // A case that releases nothing has no last element, and back() on an empty vector is
        // undefined.
        if (!c.played.empty()) {
            EXPECT_EQ(r.LastSequence(), c.played.back());
        }
    }
}

// The copies carry different bytes, 4 and 9, so the check on data[0] shows that the first arrival
// is kept and not overwritten. Once 4 has been played, anything at or below it is refused until
// Clear forgets the position.
TEST(AudioReorder, DuplicatesAndLateBlocksAreNotPlayed) {
    AudioReorder r;
    SetLast(r, 3);
    EXPECT_TRUE(r.Add(4, std::vector<uint8_t>(60, 4)));
    EXPECT_FALSE(r.Add(4, std::vector<uint8_t>(60, 9)));  // duplicate while pending
    auto played = r.TakePlayable();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].data[0], 4);
    EXPECT_FALSE(r.Add(4, std::vector<uint8_t>(60, 4)));  // duplicate after playing
    EXPECT_FALSE(r.Add(2, std::vector<uint8_t>(60, 2)));  // late
    EXPECT_TRUE(r.TakePlayable().empty());
    r.Clear();
    EXPECT_TRUE(r.Add(2, std::vector<uint8_t>(60, 2)));  // a new broadcast after a reset
}

// The position is the peak divided by 20 and rounded down, held between 0 and 100: 19 gives 0,
// 1999 gives 99, and from 2000 upwards the meter stays full. Negative peaks give 0.
TEST(LevelMeter, PeakAndMeterPosition) {
    struct Case {
        int peak, position;
    };
    const Case cases[] = {{0, 0},      {19, 0},     {1000, 50},   {1999, 99}, {2000, 100},
                          {5000, 100}, {5001, 100}, {32767, 100}, {-5, 0},    {40000, 100}};
    for (const Case& c : cases) EXPECT_EQ(LevelMeterPosition(c.peak), c.position) << c.peak;

    std::vector<uint8_t> pcm(960, 0);
    EXPECT_EQ(PeakLevel(pcm), 0);
    // The magnitude of the lowest 16-bit value is 32768, one more than a positive sample can hold,
    // so the peak is capped.
    pcm[100] = 0x00, pcm[101] = 0x80;  // -32768 counts as 32767
    EXPECT_EQ(PeakLevel(pcm), 32767);
    // The tone reaches its full amplitude exactly: sample 150 lies at 8.25 cycles, where the sine
    // is 1.
    EXPECT_EQ(PeakLevel(Tone(440, 480, 1000)), 1000);
}

// googletest builds a new fixture object for each test, so each one starts with an empty folder of
// its own, which QTemporaryDir removes again on destruction.
class SoundFiles : public ::testing::Test {
protected:
    std::string Path(const char* name) { return dir.filePath(name).toStdString(); }
    QTemporaryDir dir;
};

TEST_F(SoundFiles, SinkWritesEveryPlayedBlockIntoAValidWavFile) {
    SoundOut out;
    EXPECT_FALSE(out.Play(std::vector<uint8_t>(960)));  // not open
    ASSERT_TRUE(out.OpenFile(Path("out.wav")));
    auto a = Tone(440, 480), b = Tone(440, 480, 8000, 480);
    ASSERT_TRUE(out.Play(a));
    ASSERT_TRUE(out.Play(b));

    // Readable while still open, then after closing.
    for (int pass = 0; pass < 2; ++pass) {
        WavFormat f;
        std::vector<uint8_t> pcm;
        std::string error;
        ASSERT_TRUE(ReadWav(Path("out.wav"), f, pcm, error)) << error;
        EXPECT_EQ(f, WavFormat{});
        auto expected = a;
        expected.insert(expected.end(), b.begin(), b.end());
        EXPECT_EQ(pcm, expected);
        // Closing at the end of the first pass turns the second pass into the read after closing.
        // The second pass then calls Close on a sink that is already closed, which has to be
        // harmless.
        out.Close();
    }
    // The count outlives Close. Playing on a closed sink is refused, and OpenFile does not create
    // absent folders.
    EXPECT_EQ(out.BlocksPlayed(), 2u);
    EXPECT_FALSE(out.Play(a));
    EXPECT_FALSE(out.OpenFile(Path("no/such/folder/out.wav")));
}

TEST_F(SoundFiles, SourceDeliversTheFileInBlocksOverAndOver) {
    auto tone = Tone(440, 1200);  // 2.5 blocks: the third block wraps to the start
    std::string error;
    {
        // The writer lives only in this scope, so it is destroyed before StartFile reads the file.
        WavWriter w;
        ASSERT_TRUE(w.Open(Path("in.wav"), WavFormat{}, error));
        ASSERT_TRUE(w.Write(tone));
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<int> peaks;
    SoundIn in([&](std::span<const uint8_t> block, int peak) {
        // The callback can run on another thread while the test waits, so both vectors are touched
        // only under m.
        std::lock_guard<std::mutex> g(m);
        blocks.emplace_back(block.begin(), block.end());
        peaks.push_back(peak);
        cv.notify_all();
    });
    ASSERT_TRUE(in.StartFile(Path("in.wav")));
    EXPECT_TRUE(in.Running());
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return blocks.size() >= 3; }));
    }
    // The lock was released at the end of the scope above, so a callback still under way can take
    // m and finish.
    in.Stop();
    EXPECT_FALSE(in.Running());
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].end(), tone.begin()));
    EXPECT_TRUE(std::equal(blocks[1].begin(), blocks[1].end(), tone.begin() + 960));
    // The file holds 2400 bytes. Two blocks use 1920, so the third takes the remaining 480 and
    // then the first 480 again, with no padding in between.
    EXPECT_TRUE(std::equal(blocks[2].begin(), blocks[2].begin() + 480, tone.begin() + 1920));
    EXPECT_TRUE(std::equal(blocks[2].begin() + 480, blocks[2].end(), tone.begin()));
    EXPECT_EQ(peaks[0], PeakLevel(blocks[0]));
    // This holds only if no block is delivered after Stop has returned.
    EXPECT_EQ(in.Level(), peaks.back());
}

// The profile's sound input file is card 0, ahead of any device; a card that is gone records
// from card 0 and the error log says so.
TEST_F(SoundFiles, TheProfilesFileIsCardZeroAndAGoneCardFallsBackToIt) {
    const auto tone = Tone(440, 960);
    std::string error;
    {
        WavWriter w;
        ASSERT_TRUE(w.Open(Path("mic.wav"), WavFormat{}, error));
        ASSERT_TRUE(w.Write(tone));
    }
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the profile is opened.
    std::ofstream(Path("Tolvane.ini")) << "[media]\nsound_in_file=" << Path("mic.wav") << "\n";
    ASSERT_TRUE(AppConfig::Instance().GetProfile().Open(dir.path().toStdString(), error)) << error;
    ErrorLog::SetFolder(dir.path().toStdString());
    const std::vector<SoundInputSource> sources = SoundInputSources();
    ASSERT_EQ(sources.size(), 1 + size_t(QMediaDevices::audioInputs().size()));
    EXPECT_EQ(sources[0].name, "mic.wav");
    EXPECT_EQ(sources[0].file, Path("mic.wav"));
    EXPECT_EQ(sources[0].deviceId, "");

    // Valid cards run from 0 to sources.size() - 1, so this is the first number past the end,
    // whatever devices the machine has. Together with -1 it covers both sides of the range.
    const int beyond = int(sources.size());
    for (int card : {0, -1, beyond}) {
        std::mutex m;
        std::condition_variable cv;
        std::vector<uint8_t> first;
        SoundIn in([&](std::span<const uint8_t> block, int) {
            std::lock_guard<std::mutex> g(m);
            // Only the first block is kept, because later ones come from further into the looping
            // file and would not match the start of the tone.
            if (first.empty()) first.assign(block.begin(), block.end());
            cv.notify_all();
        });
        ASSERT_TRUE(in.Start(card)) << card;
        EXPECT_EQ(in.InputName(), Path("mic.wav")) << card;
        {
            std::unique_lock<std::mutex> lk(m);
            ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !first.empty(); }));
            EXPECT_TRUE(std::equal(first.begin(), first.end(), tone.begin())) << card;
        }
        in.Stop();
        std::ifstream log(ErrorLog::Path());
        const std::string text{std::istreambuf_iterator<char>(log), {}};
        const std::string line = "SoundIn::Start:the sound input " + std::to_string(card) +
                                 " of the sound settings is gone";
        // Compares two truth values: the line must be present for the cards that are gone and
        // absent for card 0. The card number is part of the searched text, so lines logged for
        // other cards do not count.
        EXPECT_EQ(text.find(line) != std::string::npos, card != 0) << card << "\n" << text;
    }
    std::ofstream(Path("Tolvane.ini")) << "[media]\nsound_in_file=\n";
}

// Three kinds of failure: a well-formed WAV in the wrong format (one second of 44100 Hz stereo), a
// file with the right tags but no usable content, and no file at all. A null callback is enough
// because no block may be delivered.
TEST_F(SoundFiles, SourceRefusesFilesItCannotPlayAsTheMicrophone) {
    std::string error;
    {
        WavWriter w;
        ASSERT_TRUE(w.Open(Path("cd.wav"), WavFormat{44100, 2, 16}, error));
        ASSERT_TRUE(w.Write(std::vector<uint8_t>(44100 * 4)));
    }
    std::ofstream(Path("junk.wav")) << "RIFF....WAVEjunk";
    SoundIn in(nullptr);
    for (const char* name : {"cd.wav", "junk.wav", "missing.wav"}) {
        EXPECT_FALSE(in.StartFile(Path(name))) << name;
        EXPECT_FALSE(in.Running());
        EXPECT_FALSE(in.LastError().empty());
    }
}

TEST(SoundLine, FilmSoundIsCutIntoBlocks) {
    // Plain counters without a lock: the checks rely on FeedLine calling back on the calling
    // thread before it returns.
    size_t blocks = 0, bytes = 0;
    SoundIn in([&](std::span<const uint8_t> block, int) {
        ++blocks;
        bytes += block.size();
    });
    in.FeedLine(std::vector<uint8_t>(960));  // not started: ignored
    EXPECT_EQ(blocks, 0u);
    ASSERT_TRUE(in.StartLine());
    in.FeedLine(std::vector<uint8_t>(500));
    in.FeedLine(std::vector<uint8_t>(500));   // 1000: one block, 40 left
    in.FeedLine(std::vector<uint8_t>(2000));  // 2040: two more, 120 left
    // The 960 bytes fed before StartLine must not be kept. With them the total would be 3960 bytes
    // and four blocks instead of three.
    EXPECT_EQ(blocks, 3u);
    EXPECT_EQ(bytes, 3u * 960);
    in.Stop();
}

// The sound settings' volume scales each block before its peak is taken: what the meter shows is
// what is sent.
TEST(SoundLine, VolumeScalesEveryBlockBeforeItsPeak) {
    std::vector<int16_t> got;
    int lastPeak = -1;
    SoundIn in([&](std::span<const uint8_t> block, int peak) {
        got.assign(reinterpret_cast<const int16_t*>(block.data()),
                   reinterpret_cast<const int16_t*>(block.data()) + block.size() / 2);
        lastPeak = peak;
    });
    ASSERT_TRUE(in.StartLine());
    std::vector<int16_t> pcm(480);
    // Alternating signs check that both halves of the wave scale and round alike.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = i % 2 ? -20000 : 20000;
    auto feed = [&] {
        in.FeedLine({reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2});
    };
    // The volume is in hundredths of a decibel: -2000 is a factor of 0.1, and -600 a factor of
    // 0.5012, so 20000 becomes 10024 after rounding. At -9999 the result rounds to 0, and a
    // positive volume is treated as 0, so nothing is amplified.
    for (auto [volume, sample] :
         {std::pair{0, 20000}, {-2000, 2000}, {-600, 10024}, {-9999, 0}, {500, 20000}}) {
        in.SetVolume(volume);
        // The 480 samples are exactly one block, so each call delivers once and leaves no
        // remainder to be scaled with the next volume.
        feed();
        ASSERT_EQ(got.size(), 480u);
        EXPECT_EQ(got[0], sample) << volume;
        EXPECT_EQ(got[1], -sample) << volume;
        EXPECT_EQ(lastPeak, sample) << volume;
    }
    in.Stop();
}

}  // namespace

namespace {

// Qt returns a null device when there is no default, and both directions must be present for this
// to be true.
bool HaveSoundDevices() {
    return !QMediaDevices::defaultAudioOutput().isNull() &&
           !QMediaDevices::defaultAudioInput().isNull();
}

// Runs the Qt event loop of this thread until `done` or the bound passes.
template <class F>
bool WaitFor(F done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        // Qt delivers queued signals and timers for this thread only while its events are
        // processed, so a plain sleep could wait in vain.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asked once more, so a condition that came true during the last sleep still counts as
    // success.
    return done();
}

TEST(SoundDevices, WithoutASoundServerOpeningFailsCleanly) {
    if (HaveSoundDevices()) GTEST_SKIP() << "sound devices present";
    SoundOut out;
    EXPECT_FALSE(out.OpenDevice());
    EXPECT_FALSE(out.IsOpen());
    EXPECT_FALSE(out.LastError().empty());
    EXPECT_FALSE(out.Play(std::vector<uint8_t>(960)));
    SoundIn in(nullptr);
    EXPECT_FALSE(in.StartDevice());
    EXPECT_FALSE(in.Running());
}

TEST(SoundDevices, PlaybackDropsBlocksBeyondTenWaitingAndPlaysTheRest) {
    if (!HaveSoundDevices()) GTEST_SKIP() << "no sound server";
    SoundOut out;
    ASSERT_TRUE(out.OpenDevice()) << out.LastError();
    auto block = Tone(440, 480);
    // Play returns true even for a block it drops; only BlocksDropped tells the difference. The 40
    // blocks are 2.4 s of sound, so the accepted ones fit well within the 5 s bound below.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(out.Play(block));  // far faster than real time
    EXPECT_LE(out.QueuedBlocks(), SoundOut::kMaxQueuedBlocks + 1);
    EXPECT_GT(out.BlocksDropped(), 0u);
    uint64_t accepted = 40 - out.BlocksDropped();
    EXPECT_TRUE(WaitFor([&] { return out.BlocksPlayed() == accepted; }, 5000))
        << out.BlocksPlayed() << " of " << accepted;
    out.Close();
    EXPECT_FALSE(out.IsOpen());
}

TEST(SoundDevices, CaptureDeliversWholeBlocks) {
    if (!HaveSoundDevices()) GTEST_SKIP() << "no sound server";
    // Atomic because the callback may run on another thread while WaitFor reads the count.
    std::atomic<int> blocks{0}, wrongSize{0};
    SoundIn in([&](std::span<const uint8_t> block, int) {
        ++blocks;
        if (block.size() != 960) ++wrongSize;
    });
    ASSERT_TRUE(in.StartDevice()) << in.LastError();
    EXPECT_TRUE(WaitFor([&] { return blocks >= 5; }, 5000));
    in.Stop();
    EXPECT_EQ(wrongSize, 0);
}

}  // namespace
