// The full-screen room's rules: film names, the playable run, the status line, the offer's
// choices, the rewind and the token list.

#include <gtest/gtest.h>

#include "client/platform/QtGbk.h"
#include "client/rooms/FullCinemaLogic.h"

namespace {

// The label stays at its default, because these tests decide by client numbers alone.
TokenEntry Entry(uint32_t client) {
    TokenEntry e;
    e.clientNumber = client;
    return e;
}

}  // namespace

// Whether the file opens is passed in as a flag, so no real file is needed. The first case fails
// several checks at once and must report the missing path, which fixes the order.
TEST(FullCinemaLogicTest, MovieNameChecksInTheirOrder) {
    const std::string sixteen(16, 'a'), seventeen(17, 'a');
    struct Case {
        std::string path;
        bool opens;
        std::string name;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"", false, "", "请选择您要播放的电影文件！"},
        {"/no/such.mpg", false, "name", "电影文件不存在！"},
        {"/film.mpg", true, "", "电影名称不能空！"},
        {"/film.mpg", true, seventeen, "电影名称太长！"},
        {"/film.mpg", true, sixteen, nullptr},
        // Eight Chinese characters are 16 GBK bytes; a ninth is too long.
        {"/film.mpg", true, Gbk::FromUtf8("一二三四五六七八"), nullptr},
        {"/film.mpg", true, Gbk::FromUtf8("一二三四五六七八九"), "电影名称太长！"},
    };
    for (const Case& c : cases) {
        auto r = MovieNameRefusal(c.path, c.opens, c.name);
        if (c.refusal)
            EXPECT_STREQ(r.value_or("(accepted)"), c.refusal) << c.path << " " << c.name.size();
        else
            EXPECT_FALSE(r) << c.name;
    }
}

// Both kinds of slash end a folder. In "a.b..wmv" the extension goes first, leaving "a.b.", and
// then the trailing point, leaving "a.b". Twenty letters are cut to 16.
TEST(FullCinemaLogicTest, NameFromPathDropsFoldersExtensionAndPointsAndCutsWholeCharacters) {
    EXPECT_EQ(MovieNameFromPath("/films/night.rmvb"), "night");
    EXPECT_EQ(MovieNameFromPath("C:\\films\\a.b..wmv"), "a.b");
    EXPECT_EQ(MovieNameFromPath("/films/abcdefghijklmnopqrst.asf"), "abcdefghijklmnop");
    // 15 bytes of ASCII then a double-byte character: the character does not fit and goes.
    const std::string name = MovieNameFromPath("/x/" + std::string(15, 'a') + Gbk::FromUtf8("片") + ".rm");
    // 15 bytes plus the 2 of the Chinese character make 17, one over the limit; cutting at 16
    // would leave half a character.
    EXPECT_EQ(name, std::string(15, 'a'));
}

// The extension is compared without regard to case, and "asf" with no point has no extension. The
// flag matters for wmv and does not let mpg through.
TEST(FullCinemaLogicTest, ExternalPlayerTakesAsfAndOnMembersWmv) {
    EXPECT_TRUE(PlaysExternally("/a/film.ASF", false));
    EXPECT_FALSE(PlaysExternally("/a/film.wmv", false));
    EXPECT_TRUE(PlaysExternally("/a/film.WmV", true));
    EXPECT_FALSE(PlaysExternally("/a/film.mpg", true));
    EXPECT_FALSE(PlaysExternally("asf", true));
}

// The result has three values: false hides the line, true shows it, and no value leaves it as it
// is.
TEST(FullCinemaLogicTest, StatusLineFollowsThePlayState) {
    EXPECT_EQ(StatusVisibleAfter(3), false);
    for (int s : {0, 2, 5}) EXPECT_EQ(StatusVisibleAfter(s), true) << s;
    for (int s : {1, 4}) EXPECT_EQ(StatusVisibleAfter(s), std::nullopt) << s;
}

// With the first argument false the answer does not matter and the offer is ignored. A
// confirmation takes both flags and two different numbers at the end.
TEST(FullCinemaLogicTest, OfferChoices) {
    EXPECT_EQ(ConfirmOutcome(false, 0), OfferChoice::kIgnore);
    EXPECT_EQ(ConfirmOutcome(false, 1), OfferChoice::kIgnore);
    EXPECT_EQ(ConfirmOutcome(true, 0), OfferChoice::kDropOld);
    EXPECT_EQ(ConfirmOutcome(true, 1), OfferChoice::kKeepOld);
    EXPECT_TRUE(OfferNeedsConfirm(true, true, 1, 2));
    EXPECT_FALSE(OfferNeedsConfirm(true, true, 2, 2));
    EXPECT_FALSE(OfferNeedsConfirm(true, false, 1, 2));  // this client's own film
    EXPECT_FALSE(OfferNeedsConfirm(false, false, 0, 2));
}

// The last argument is the holder before this list. A film starts or is asked for when the holder
// changes from 0; going from 8 to 9 asks for nothing.
TEST(FullCinemaLogicTest, TokenLists) {
    constexpr uint32_t own = 7;
    FullTokenOutcome o = DecideFullToken({}, own, 9);
    EXPECT_EQ(o.holder, 0u);
    EXPECT_FALSE(o.startFilm || o.askFilmOffer || o.fileEnabled);

    o = DecideFullToken({Entry(own), Entry(9)}, own, 0);
    EXPECT_TRUE(o.selfHolds && o.startFilm && o.fileEnabled);
    // The same holder again starts nothing.
    o = DecideFullToken({Entry(own)}, own, own);
    EXPECT_TRUE(o.selfHolds);
    EXPECT_FALSE(o.startFilm);

    o = DecideFullToken({Entry(9), Entry(own)}, own, 0);
    EXPECT_EQ(o.holder, 9u);
    EXPECT_TRUE(o.askFilmOffer);
    EXPECT_FALSE(o.selfHolds);
    EXPECT_FALSE(DecideFullToken({Entry(9)}, own, 8).askFilmOffer);
}

// The first argument is the index of the last 1024-byte block in the run, -1 for none. Block 0
// gives 1024 bytes; block 4 would give 5 * 1024 = 5120, which is capped at the file size of 5000.
TEST(FullCinemaLogicTest, AvailableBytesOfTheRun) {
    EXPECT_EQ(PlayableBytes(-1, 5000), 0);
    EXPECT_EQ(PlayableBytes(0, 5000), 1024);
    EXPECT_EQ(PlayableBytes(4, 5000), 5000);
}
