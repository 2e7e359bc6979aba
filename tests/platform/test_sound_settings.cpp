#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <thread>
#include <vector>

#include "client/platform/Profile.h"
#include "client/platform/SoundSettings.h"

namespace {

class SoundSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { folder = dir.path().toStdString(); }
    AudioInputData Stored() {
        AudioInputData a;
        a.Load(folder);
        return a;
    }
    void Store(const AudioInputData& a) { ASSERT_TRUE(a.Save(folder)); }

    QTemporaryDir dir;
    std::string folder;
    const AudioInputData kSaved{{1, 2, -300}, {3, 4, -1500}};
};

}  // namespace

TEST_F(SoundSettingsTest, ChangesAreStoredAtOnceAndOthersKept) {
    Store(kSaved);
    SoundSettings s;
    s.Load(folder);
    EXPECT_EQ(s.Current(), kSaved);

    ASSERT_TRUE(s.Change(SoundSettings::kMicrophone, {0, 0, -2500}));
    // No exit needed: the file holds the change, the film's set untouched.
    EXPECT_EQ(Stored(), (AudioInputData{kSaved.film, {0, 0, -2500}}));
    ASSERT_TRUE(s.Change(SoundSettings::kFilm, {5, 0, 0}));
    EXPECT_EQ(Stored(), (AudioInputData{{5, 0, 0}, {0, 0, -2500}}));
    EXPECT_EQ(s.Get(SoundSettings::kFilm), (SoundInputSetting{5, 0, 0}));
}

// What another part of the program changed is what the exit writes, not what was read at start.
TEST_F(SoundSettingsTest, ExitWritesTheCurrentValues) {
    Store(kSaved);
    SoundSettings s;
    s.Load(folder);
    ASSERT_TRUE(s.Change(SoundSettings::kFilm, {7, 1, -900}));
    // Someone else rewrote the file meanwhile: the exit puts the current values back.
    Store(AudioInputData{});
    ASSERT_TRUE(s.Save());
    EXPECT_EQ(Stored(), (AudioInputData{{7, 1, -900}, kSaved.microphone}));
}

TEST_F(SoundSettingsTest, AStartThatEndedBeforeReadingLeavesTheFile) {
    Store(kSaved);
    SoundSettings s;
    EXPECT_FALSE(s.Loaded());
    // Nothing read, so nothing written: neither at exit nor on a change.
    EXPECT_TRUE(s.Save());
    EXPECT_TRUE(s.Change(SoundSettings::kFilm, {9, 9, 9}));
    EXPECT_EQ(Stored(), kSaved);

    // No profile folder: the values live in memory only.
    SoundSettings memory;
    memory.Load("");
    EXPECT_TRUE(memory.Change(SoundSettings::kMicrophone, {1, 1, -1}));
    EXPECT_EQ(memory.Get(SoundSettings::kMicrophone), (SoundInputSetting{1, 1, -1}));
    EXPECT_TRUE(memory.Save());
    EXPECT_EQ(Stored(), kSaved);
}

TEST_F(SoundSettingsTest, MissingFileStartsFromZerosAndAWriteFailureIsReported) {
    SoundSettings s;
    s.Load(folder);
    EXPECT_EQ(s.Current(), AudioInputData{});
    ASSERT_TRUE(s.Change(SoundSettings::kFilm, {0, 0, -100}));
    EXPECT_EQ(Stored().film.volume, -100);

    SoundSettings nowhere;
    nowhere.Load(JoinPath(folder, "missing/sub"));
    EXPECT_FALSE(nowhere.Change(SoundSettings::kFilm, {0, 0, -100}));
    EXPECT_EQ(nowhere.Get(SoundSettings::kFilm).volume, -100);
}

// Writers on several threads: the file ends with the values of the last change, no exit needed.
TEST_F(SoundSettingsTest, ConcurrentChangesEndWithTheLastValues) {
    SoundSettings s;
    s.Load(folder);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                s.Change(t % 2 ? SoundSettings::kFilm : SoundSettings::kMicrophone, {t, i, -i});
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(Stored(), s.Current());
}
