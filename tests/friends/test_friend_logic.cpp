// The friend search, paging, request texts and the answer links of a conversation, without
// windows.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUrl>
#include <set>

#include "client/chat/ChatPage.h"
#include "client/friends/FriendLogic.h"
#include "common/Gbk.h"
#include "protocol/ServerMsg.h"

namespace {

// Checks the rules of friend search, paging, answer links and notice lines by calling them
// directly, mostly with tables of input and expected result. A search form is filled into a
// SearchRequest, and packed results are read back into a page from which the keys for the next and
// previous page are taken. Links go round in a circle: RequestTokens makes a token, NoticeLine
// writes it into a line, ChatPage holds the line, ParseAnswerLink reads the clicked link and Take
// uses the token up.
TEST(FriendSearch, ExactSearchFormIsCheckedAndFilled) {
    struct Case {
        SearchForm form;
        std::string refusal;
        uint16_t userId;
        uint8_t sex;
        int16_t province, city;
    };
    // Province and city are rows of a list where 0 means no choice and is sent as -1; rows 2 and 3
    // are sent as 1 and 2. Blanks around a number are ignored, and a form of blanks alone counts
    // as empty.
    const Case cases[] = {
        {{"12a", "", 0, 0, 0, 0}, "账号输入错误！", 0, 0, -1, -1},
        {{" ", " ", 0, 0, 0, 0}, "请选择查询条件！", 0, 0, -1, -1},
        {{"", "", 2, 0, 0, 0}, "", 0, 2, -1, -1},           // only 女
        {{"", "bob", 0, 0, 0, 0}, "", 0, 0, -1, -1},        // a nickname without number
        {{" 10001 ", "", 0, 0, 2, 3}, "", 10001, 0, 1, 2},  // counted from 0 on the wire
        {{"70001", "", 0, 0, 0, 0}, "", 70001 & 0xFFFF, 0, -1, -1},
    };
    for (const Case& c : cases) {
        SearchRequest r;
        // Set to a value other than 0 so that the check below proves a new search resets it and
        // does not carry on from an old page.
        r.pagingKey = 77;
        EXPECT_EQ(FillExactSearch(c.form, r), c.refusal) << c.form.number;
        // For a refused form only the message matters; the request is not looked at.
        if (!c.refusal.empty()) continue;
        EXPECT_EQ(r.mode, 1);
        EXPECT_EQ(r.userId, c.userId);
        EXPECT_EQ(r.sex, c.sex);
        EXPECT_EQ(r.province, c.province);
        EXPECT_EQ(r.city, c.city);
        EXPECT_EQ(r.pagingKey, 0);
    }
}

TEST(FriendSearch, TwentyByteNicknameFillsItsFieldAndLeavesTheSex) {
    SearchForm form;
    form.nickname = "一二三四五六七八九十";  // 20 bytes of GBK
    form.sexRow = 1;
    SearchRequest r;
    ASSERT_EQ(FillExactSearch(form, r), "");
    auto bytes = r.Packed();
    // Ten characters of two bytes fill bytes 4 to 23 completely, with no room for a closing zero.
    // One written anyway would land on byte 24, the sex.
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 24), Gbk::FromUtf8(form.nickname));
    EXPECT_EQ(bytes[24], 1);
    // The online search keeps what the exact one put there.
    FillOnlineSearch(r);
    EXPECT_EQ(r.mode, 0);
    // Reading back has to stop at the field's 20 bytes, as no zero marks the end of the name.
    EXPECT_EQ(SearchRequest::Unpack(r.Packed())->nickname, Gbk::FromUtf8(form.nickname));
}

TEST(FriendSearch, ResultPagesAndTheirPagingKeys) {
    // A single blank record is not the same as a page without hits: it yields no page at all.
    std::vector<SearchResult> none(1);
    EXPECT_FALSE(ReadSearchPage(PackSearchResults(none)));  // the reply has not come

    std::vector<SearchResult> results(4);
    results[0].userId = 10005;
    results[0].nickname = Gbk::FromUtf8("甲");
    results[0].marker = 1;
    results[0].province = 1;
    results[1].userId = 10002;
    results[1].province = 35;  // 国外 is not shown
    results[2].userId = 0;     // an empty slot between
    results[3].userId = 10009;
    results[3].age = 23;
    auto page = ReadSearchPage(PackSearchResults(results));
    ASSERT_TRUE(page);
    // The slot with user id 0 is dropped and the rows close up, so results[3] is found as rows[2].
    ASSERT_EQ(page->rows.size(), 3u);
    EXPECT_EQ(page->rows[0].nickname, "甲");
    EXPECT_TRUE(page->rows[0].marked);
    EXPECT_EQ(page->rows[0].from, "北京");
    EXPECT_EQ(page->rows[1].from, "");
    EXPECT_EQ(page->rows[2].age, 23);
    // The rows are not sorted: 10005, 10002, 10009. The key for the next page is 10009, the
    // highest id, which is also the last row's.
    EXPECT_EQ(NextPageKey(*page), 10009);
    // The key for the previous page is the lowest id, 10002, and not the first row's. The minus
    // sign gives the direction.
    EXPECT_EQ(PrevPageKey(*page), -10002);
}

TEST(FriendRequest, RefusalsAndTheAgreeText) {
    // The arguments are the chosen user, the own user id and whether the chosen one is already a
    // friend. An empty answer means the request may go out.
    EXPECT_EQ(AddFriendRefusal(0, 10001, false), "没有选择用户！");
    EXPECT_EQ(AddFriendRefusal(10001, 10001, false), "不能添加自己为好友！");
    EXPECT_EQ(AddFriendRefusal(10002, 10001, true), "用户已经在好友列表！");
    EXPECT_EQ(AddFriendRefusal(10002, 10001, false), "");
    EXPECT_EQ(AgreeText(10001, "看电影"), "10001 要求加你为好友。\n\n理由：看电影");
}

TEST(FriendLinks, MarkersNumbersAndTokens) {
    struct Case {
        std::string url;
        bool found;
        LinkAction action;
        int number;
        std::string token, key;
    };
    // key is the bare token that RequestTokens knows, while token is the piece of link text by
    // which the line is found on the page. For a file it is "?123|T9", without the marker. Text
    // before the '#' is dropped, %7C and %20 are decoded and letters become upper case. A number
    // that is missing or malformed where one is expected makes the whole link invalid.
    const Case cases[] = {
        {"#agree_video|ab12", true, LinkAction::AgreeVideo, 0, "#AGREE_VIDEO|AB12", "AB12"},
        {"file:///p/x.htm#REJECT_AUDIO%7CAB12", true, LinkAction::RejectAudio, 0,
         "#REJECT_AUDIO|AB12", "AB12"},
        {"#AGREE_PLAY_MOVIE?%201%20|T9", true, LinkAction::AgreePlayMovie, 1, "|T9", "T9"},
        {"#REJECT_PLAY_MOVIE|T9", true, LinkAction::RejectPlayMovie, 0, "#REJECT_PLAY_MOVIE|T9",
         "T9"},
        {"#AGREE_TRANS_FILE?123|T9", true, LinkAction::AgreeTransFile, 123, "?123|T9", "T9"},
        {"#AGREE_PLAY_MOVIE?x|T9", false, {}, 0, "", ""},
        {"#AGREE_PLAY_MOVIE?1.2.3|T9", false, {}, 0, "", ""},
        {"#REJECT_TRANS_FILE?|T9", false, {}, 0, "", ""},
        {"#USER?12", false, {}, 0, "", ""},
    };
    for (const Case& c : cases) {
        auto link = ParseAnswerLink(c.url);
        ASSERT_EQ(link.has_value(), c.found) << c.url;
        if (!link) continue;
        EXPECT_EQ(link->action, c.action) << c.url;
        EXPECT_EQ(link->number, c.number) << c.url;
        EXPECT_EQ(link->token, c.token) << c.url;
        EXPECT_EQ(link->key, c.key) << c.url;
    }
    // Exponent notation counts as a number, so the test is wider than a run of digits.
    EXPECT_TRUE(LooksLikeNumber("1e3"));
    EXPECT_FALSE(LooksLikeNumber(""));
    EXPECT_FALSE(LooksLikeNumber("1.2.3"));
}

// A request line goes out with a fresh token, comes back through the link as clicked, is
// answered once and only its own line leaves the page.
TEST(FriendLinks, TokensSurviveTheRoundTripAndAnswerOnce) {
    RequestTokens tokens;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string t = tokens.Make();
        ASSERT_EQ(t.size(), 32u);
        // Capitals are needed because parsing a link turns it into upper case; a token with small
        // letters would no longer match the one handed out.
        for (char c : t) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);

    // Declared before the page, so the folder is removed only after the page that uses a file in
    // it is gone.
    QTemporaryDir dir;
    ChatPage page;
    ASSERT_TRUE(page.Open(dir.path().toStdString() + "/page.htm"));
    const std::string first = tokens.Make(), second = tokens.Make();
    // Two requests that differ in nothing but the token, so the right line can be picked only by
    // it.
    page.Append(NoticeLine(MSG_VIDEO_REQUEST, "bob", 0, "", first, false));
    page.Append(NoticeLine(MSG_VIDEO_REQUEST, "bob", 0, "", second, false));
    ASSERT_NE(page.Body().find("#AGREE_VIDEO|" + first), std::string::npos);

    // The link as the pane hands it over.
    QUrl clicked(QString::fromStdString("#AGREE_VIDEO|" + first));
    auto link = ParseAnswerLink(clicked.toString().toStdString());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->key, first);
    EXPECT_TRUE(tokens.Take(link->key));
    EXPECT_FALSE(tokens.Take(link->key));  // answered once
    EXPECT_FALSE(tokens.Take("0123456789ABCDEF0123456789ABCDEF"));
    // The accept link's text singles out the first line, and the whole line goes, including its
    // reject link with the same token.
    page.RemoveLine(link->token);
    EXPECT_EQ(page.Body().find(first), std::string::npos);
    EXPECT_NE(page.Body().find("#REJECT_VIDEO|" + second), std::string::npos);
    EXPECT_EQ(AnsweredLine(*link, "bob"), "\n<font size=2>你接受了bob的申请。</font>\n");
    // The action read from the link decides both the line shown in the chat and the code sent to
    // the friend.
    EXPECT_EQ(AnswerCode(link->action), MSG_VIDEO_ACCEPTED);
}

TEST(FriendLines, NoticeTexts) {
    EXPECT_EQ(NoticeLine(MSG_FRIEND_CHAT, "bob", 0, "hi", "", false), "bob说：\n  hi\n");
    // The film's number travels in the accept link only; the reject link gets by with the token.
    EXPECT_EQ(NoticeLine(MSG_FILM_OFFER, "bob", 1, "", "T", false),
              "\n<font size=2>bob 想播放视频给你看，你是<a href='#AGREE_PLAY_MOVIE?1|T'>接受</a>"
              "还是<a href='#REJECT_PLAY_MOVIE|T'>拒绝</a>？</font>\n");
    EXPECT_EQ(NoticeLine(MSG_AUDIO_REJECTED, "bob", 0, "", "", false),
              "\n<font size=2>bob 拒绝了你的要求。</font>\n");
    // Without a film session the film's end shows nothing.
    EXPECT_EQ(NoticeLine(MSG_FILM_STOPPED, "bob", 0, "", "", false), "");
    EXPECT_EQ(NoticeLine(MSG_FILM_STOPPED, "bob", 0, "", "", true),
              "\n<font size=2>bob 停止了视频播放。</font>\n");
    // A request waits for an answer and so brings the window up, while an acceptance does not.
    EXPECT_TRUE(NoticeShowsWindow(MSG_VIDEO_REQUEST));
    EXPECT_FALSE(NoticeShowsWindow(MSG_VIDEO_ACCEPTED));
}

}  // namespace
