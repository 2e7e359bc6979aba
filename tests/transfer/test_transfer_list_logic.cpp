// The texts, the refresh and the refusals of the downloads list, the shared-file list and the
// search window, without their widgets.

#include <gtest/gtest.h>

#include "client/transfer/TransferListLogic.h"

namespace {

TEST(TransferListTextsTest, Formats) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {PercentText(0), "0.00%"},
        {PercentText(42.126f), "42.13%"},
        // rounding up to 100 before the job is complete
        {PercentText(99.996f), "99.99%"},
        {PercentText(100), "99.99%"},
        {LoadedPercentText(37.5f), "37.50"},
        {RateText(0), "0 k/s"},
        {RateText(1), "0 k/s"},  // half a kilobyte a second rounds to even
        {RateText(3), "2 k/s"},
        {RateText(200), "100 k/s"},
        {SizeText(1572864), "1.50MB"},  // one and a half megabytes
        {SizeText(10 * 1048576), "10.00MB"},
        {SizeText(0), "0.00MB"},
        {FileIdText(12345678), "12345678"},
        {FileIdText(0xFFFFFFFFu), "-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TransferListTextsTest, TipListsPathCountAndPartners) {
    EXPECT_EQ(TransferTipText("/down/a.avi", {}), "/down/a.avi\n连接数：0");
    TransferRecord p1, p2;
    p1.clientNumber = 123456;
    p1.percentage = 30.4f;
    p2.clientNumber = 7;
    p2.percentage = 99.6f;
    EXPECT_EQ(TransferTipText("/down/a.avi", {p1, p2}),
              "/down/a.avi\n连接数：2\n123456: 30%\n7: 100%");
}

TEST(DownRateTableTest, FirstRefreshNotesTheCountThenRatesFollow) {
    DownRateTable table;
    DownRowState row{5, false, 100, 10.0f, kIconRunning};
    DownRowUpdate first = table.Refresh(row);
    EXPECT_FALSE(first.icon);
    EXPECT_TRUE(first.rate.empty());
    EXPECT_TRUE(first.percent.empty());

    row.received = 300;
    row.percent = 100.0f;  // rounds to 100 but the job is not complete
    DownRowUpdate next = table.Refresh(row);
    EXPECT_EQ(next.rate, "100 k/s");
    EXPECT_EQ(next.percent, "99.99%");
    EXPECT_FALSE(next.sendFinished);

    // A count that went down shows no rate.
    row.received = 10;
    EXPECT_EQ(table.Refresh(row).rate, "0 k/s");
}

TEST(DownRateTableTest, SeededRowShowsARateAtOnce) {
    DownRateTable table;
    table.Seed(9, 40);
    DownRowUpdate u = table.Refresh({9, false, 60, 50.0f, kIconRunning});
    EXPECT_EQ(u.rate, "10 k/s");
    EXPECT_EQ(u.percent, "50.00%");
}

TEST(DownRateTableTest, CompletionIsShownAndReportedOnce) {
    DownRateTable table;
    DownRowUpdate done = table.Refresh({5, true, 10, 100.0f, kIconRunning});
    ASSERT_TRUE(done.icon);
    EXPECT_EQ(*done.icon, kIconFinished);
    EXPECT_EQ(done.percent, "100%");
    EXPECT_EQ(done.rate, "0 k/s");
    EXPECT_TRUE(done.sendFinished);
    // Once the row has icon 4 nothing changes and nothing more is reported.
    DownRowUpdate again = table.Refresh({5, true, 10, 100.0f, kIconFinished});
    EXPECT_FALSE(again.icon);
    EXPECT_FALSE(again.sendFinished);
    EXPECT_TRUE(again.percent.empty());
}

TEST(TransferMenusTest, Entries) {
    std::vector<MenuEntry> noRow = {{kCmdFilmSearch, "电影搜索"}};
    EXPECT_EQ(DownListMenu(false), noRow);
    std::vector<MenuEntry> row = {{102, "开始下载"}, {103, "停止下载"},   {104, "删除下载"},
                                  {0, ""},           {32802, "电影搜索"}, {124, "电影播放"},
                                  {106, "浏览目录"}};
    EXPECT_EQ(DownListMenu(true), row);
    std::vector<MenuEntry> share = {{104, "删除共享"}, {32803, "添加共享"}};
    EXPECT_EQ(ShareListMenu(), share);
    EXPECT_TRUE(SearchListMenu(false).empty());
    std::vector<MenuEntry> search = {{105, "下载"}};
    EXPECT_EQ(SearchListMenu(true), search);
}

TEST(TransferListTextsTest, FolderOfPath) {
    EXPECT_EQ(FolderOfPath("/a/b/c.avi"), "/a/b/");
    EXPECT_EQ(FolderOfPath("c.avi"), "");
}

TEST(FilmSearchResultsTest, SameFileIdTwiceKeepsOne) {
    FilmSearchResults results;
    FriendOffer a;
    a.fileId = 1;
    a.fileName = "a";
    FriendOffer again = a;
    again.fileName = "other";
    FriendOffer b;
    b.fileId = 2;
    EXPECT_TRUE(results.Add(a));
    EXPECT_FALSE(results.Add(again));
    EXPECT_TRUE(results.Add(b));
    ASSERT_EQ(results.Films().size(), 2u);
    EXPECT_EQ(results.Find(1)->fileName, "a");
    EXPECT_EQ(results.Find(3), nullptr);
    results.Clear();
    EXPECT_TRUE(results.Films().empty());
}

TEST(FilmSearchResultsTest, KeywordIsCutWholeCharacters) {
    EXPECT_EQ(MakeFilmSearch("abc").keyword, "abc");
    std::string ascii(40, 'x');
    EXPECT_EQ(MakeFilmSearch(ascii).keyword.size(), 31u);
    // 30 ASCII bytes and a two-byte character: the character does not fit in 31.
    std::string mixed = std::string(30, 'x') + "\xB5\xE7";
    EXPECT_EQ(MakeFilmSearch(mixed).keyword, std::string(30, 'x'));
    // a lone lead byte at the end is dropped
    EXPECT_EQ(MakeFilmSearch("ab\xB5").keyword, "ab");
    auto bytes = MakeFilmSearch("film").Packed();
    ASSERT_EQ(bytes.size(), 36u);
    EXPECT_EQ(bytes[4], 0);
}

}  // namespace
