/*
 * Checks the profile table against the limits of the encoders, the choice of the preselected
 * entry, and the target names and filter texts for the file dialogs. The functions are called
 * directly, with no window and no conversion.
 */
#include <gtest/gtest.h>

#include <set>

#include "converter/FileChoice.h"
#include "converter/Profiles.h"

TEST(ProfilesTest, TableHoldsWhatTheEncodersTake) {
    const auto& list = ConvertProfiles();
    ASSERT_GE(list.size(), 15u);
    std::set<std::string> names;
    int audioOnly = 0;
    // A set, so that profiles of the same size count once towards the three different sizes asked
    // for below.
    std::set<std::pair<int, int>> sizes;
    for (const ConvertProfile& p : list) {
        SCOPED_TRACE(p.name);
        EXPECT_TRUE(names.insert(p.name).second) << "names are unique";
        EXPECT_FALSE(p.description.empty());
        // wmav2: at least 24 kbit/s, at most 48 kHz and two channels.
        EXPECT_GE(p.audioBitRate, 24000);
        EXPECT_LE(p.sampleRate, 48000);
        EXPECT_GE(p.channels, 1);
        EXPECT_LE(p.channels, 2);
        if (p.HasVideo()) {
            // wmv2: even sizes only.
            EXPECT_EQ(p.width % 2, 0);
            EXPECT_EQ(p.height % 2, 0);
            EXPECT_GT(p.frameRate, 0);
            EXPECT_GT(p.videoBitRate, 0);
            sizes.insert({p.width, p.height});
        } else {
            ++audioOnly;
            EXPECT_EQ(p.videoBitRate, 0);
        }
    }
    EXPECT_GE(audioOnly, 3);
    EXPECT_GE(sizes.size(), 3u);
    // Relies on the size check at the top: a list of fewer than two entries would give -1, which
    // the cast would turn into a huge index.
    EXPECT_TRUE(list[size_t(DefaultProfileIndex(int(list.size())))].HasVideo());
}

TEST(ProfilesTest, PreselectedEntry) {
    struct Case {
        // Below two entries nothing is preselected (-1); the second entry is taken up to 14, and
        // index 14 from 15 on.
        int count, expected;
    } cases[] = {{0, -1}, {1, -1}, {2, 1}, {14, 1}, {15, 14}, {17, 14}};
    for (const Case& c : cases) EXPECT_EQ(DefaultProfileIndex(c.count), c.expected) << c.count;
}

TEST(FileChoiceTest, TargetProposedFromTheSource) {
    struct Case {
        const char* source;
        const char* target;
    } cases[] = {
        {"/a/film.rm", "/a/film.asf"},
        {"/a/film.tar.avi", "/a/film.tar.asf"},
        {"film.mpg", "film.asf"},
        {"/a.b/film", "/a.b/film.asf"},  // a dot in a folder is no extension
        {"/a/.hidden", "/a/.hidden.asf"},
        {"/a/film.", "/a/film.asf"},
    };
    // Only the last extension is replaced, so .tar stays, and the leading dot of a name does not
    // start one.
    for (const Case& c : cases) EXPECT_EQ(WithAsfExtension(c.source), c.target) << c.source;
}

TEST(FileChoiceTest, FiltersAsTheFileDialogTakesThem) {
    std::vector<std::string> expected = {
        "视频 (*.avi *.qt *.mov *.mpg *.mpeg *.m1v *.rmvb *.rm)",
        "音频 (*.wav *.mpa *.mp2 *.mp3 *.au *.aif *.aiff *.snd)",
        "MIDI (*.mid *.midi *.rmi)",
        "图像 (*.jpg *.bmp *.gif *.tga)",
        "全部 (*)",
    };
    EXPECT_EQ(NameFilters(kSourceFilter), expected);
    EXPECT_EQ(NameFilters(kTargetFilter), std::vector<std::string>{"(*.wmv *.asf *.wma)"});
}
