// The guide's decisions without widgets: the menus, the choice of player for a station, the new
// station's checks, the status watch of a film that plays while it downloads, and the requests.

#include <gtest/gtest.h>

#include "client/guide/GuideLogic.h"
#include "common/Gbk.h"

namespace {

std::vector<int> Ids(const std::vector<MenuEntry>& menu) { return MenuIds(menu); }

TEST(GuideLogic, MenusOfferEditingToPrivilegedUsersOnly) {
    EXPECT_EQ(Ids(FilmPageMenu(false)), std::vector<int>({124}));
    EXPECT_EQ(Ids(FilmPageMenu(true)), std::vector<int>({124, 127}));
    EXPECT_EQ(Ids(StationPageMenu(false)), std::vector<int>({124}));
    EXPECT_EQ(Ids(StationPageMenu(true)), std::vector<int>({124, 125, 126}));
    const std::vector<MenuEntry> base{{104, "删除共享"}};
    EXPECT_EQ(WithTodayFilmEntry(base, false), base);
    std::vector<MenuEntry> withEntry = WithTodayFilmEntry(base, true);
    ASSERT_EQ(Ids(withEntry), std::vector<int>({104, 0, 123}));
    EXPECT_STREQ(withEntry[2].text, "设为今日影视");

    UserInfo own;
    own.adminRoom = -1;
    EXPECT_TRUE(IsPrivilegedUser(own));
    own.adminRoom = 5;  // one room's administrator may not edit the guide
    EXPECT_FALSE(IsPrivilegedUser(own));
}

TEST(GuideLogic, StationAddressChoosesItsPlayer) {
    struct Case {
        const char* address;
        StationPlayer player;
    } cases[] = {
        {"rtsp://tv.example.test/live", StationPlayer::kRealPlayer},
        {"RTSP://TV.EXAMPLE.TEST/LIVE", StationPlayer::kRealPlayer},
        {"http://films.example.test/clip.RM", StationPlayer::kRealPlayer},
        {"[WEB]http://tv.example.test/", StationPlayer::kWebPage},
        {"[web]https://tv.example.test/", StationPlayer::kWebPage},
        {"http://127.0.0.1:8000/live.mpg", StationPlayer::kMediaPlayer},
        {"mms://radio.example.test/", StationPlayer::kMediaPlayer},
        {"http://x.test/rm", StationPlayer::kMediaPlayer},
    };
    for (const Case& c : cases) EXPECT_EQ(ChooseStationPlayer(c.address), c.player) << c.address;
    EXPECT_EQ(WebPageOf("[WEB]http://tv.example.test/"), "http://tv.example.test/");
    EXPECT_EQ(WebPageOf("[WEB]"), "");
}

TEST(GuideLogic, NewStationIsTrimmedAndRefusesEmptyFields) {
    NewStation ok = MakeNewStation("  news ", "\thttp://a.test/live  ");
    ASSERT_TRUE(ok.record);
    EXPECT_EQ(ok.record->name, "news");
    EXPECT_EQ(ok.record->address, "http://a.test/live");
    EXPECT_EQ(ok.record->stationId, 0);
    EXPECT_STREQ(MakeNewStation("   ", "http://a.test/").refusal, "名称不能空！");
    EXPECT_STREQ(MakeNewStation("news", " ").refusal, "地址不能空！");
    // A long name is kept as the server will: cut to its field.
    NewStation longName = MakeNewStation(std::string(40, 'n'), "http://a.test/");
    ASSERT_TRUE(longName.record);
    EXPECT_EQ(longName.record->name.size(), StationRecord::kNameSize - 1);
}

TEST(GuideLogic, ARefreshListsEachStationAndFilmOnce) {
    StationRecord local;  // added here, shown before the server's answer
    local.name = "a";
    local.address = "http://a.test/";
    StationRecord other;
    other.stationId = 4;
    other.name = "b";
    other.address = "http://b.test/";
    const std::vector<StationRecord> list{other, local};
    StationRecord fromServer = local;
    fromServer.stationId = 9;
    EXPECT_EQ(MatchingStation(list, fromServer), 1);
    EXPECT_EQ(MatchingStation(list, other), 0);
    StationRecord sameNameOtherId = other;
    sameNameOtherId.stationId = 5;
    EXPECT_EQ(MatchingStation(list, sameNameOtherId), -1);  // two stations may share a name

    FriendOffer f;
    f.fileId = 3;
    EXPECT_TRUE(HasFilm({f}, 3));
    EXPECT_FALSE(HasFilm({f}, 4));
}

TEST(GuideLogic, FilmsOfTheOtherPlayerAndSizes) {
    EXPECT_TRUE(PlaysExternally("/down/film.WMV"));
    EXPECT_TRUE(PlaysExternally("/down/film.asf"));
    EXPECT_FALSE(PlaysExternally("/down/film.mpg"));
    EXPECT_FALSE(PlaysExternally("/down/wmv"));
    EXPECT_EQ(SizeText(10485760), "10.00MB");
    EXPECT_EQ(ChosenText("片"), "您已经选择 片 播放，请耐心等待一会...");
    EXPECT_EQ(PlayableBytes(-1, 5000), 0);
    EXPECT_EQ(PlayableBytes(1, 5000), 2048);
    EXPECT_EQ(PlayableBytes(4, 5000), 5000);  // the last pack is short
}

TEST(GuideLogic, StatusWatchOfANewDownload) {
    FilmWatch w;
    FilmJobView job;
    // Nothing arrived yet: connecting.
    EXPECT_EQ(MonitorReceive(job, w), "正在连接...");
    // 2506 packs in order, 2510 received in 5 s: half the buffer at 502 k/s.
    job.prefixEnd = 2506;
    job.received = 2510;
    EXPECT_EQ(MonitorReceive(job, w), "缓冲 50%     下载速度：502k/s");
    EXPECT_FALSE(w.ready);
    // No progress since: still connecting, while not ready.
    EXPECT_EQ(MonitorReceive(job, w), "正在连接...");
    // 5012 packs in without a gap (index 5011) is not enough; the next one is.
    job.prefixEnd = 5011;
    job.received = 5020;
    MonitorReceive(job, w);
    EXPECT_FALSE(w.ready);
    job.prefixEnd = 5012;
    job.received = 5030;
    EXPECT_EQ(MonitorReceive(job, w), "缓冲 100%     下载速度：2k/s");
    EXPECT_TRUE(w.ready);
    // Ready and stalled: the line is left as it is.
    EXPECT_EQ(MonitorReceive(job, w), "");
    job.complete = true;
    EXPECT_EQ(MonitorReceive(job, w), "下载完成");
}

TEST(GuideLogic, StatusWatchOfAReusedAndOfACompleteJob) {
    // A job that had come to 3000 when chosen counts its buffer from there.
    FilmWatch w;
    w.startCount = 3000;
    w.lastReceived = 3000;
    FilmJobView job{false, false, 4253, 3010};
    EXPECT_EQ(MonitorReceive(job, w), "缓冲 25%     下载速度：2k/s");
    // A small film ends before 5,012 packs: ready once complete.
    FilmWatch small;
    EXPECT_EQ(MonitorReceive({false, true, 99, 100}, small), "下载完成");
    EXPECT_TRUE(small.ready);
    // A film whose whole file is at hand is ready at once.
    FilmWatch held;
    MonitorReceive({true, true, 9999, 0}, held);
    EXPECT_TRUE(held.ready);
}

TEST(GuideLogic, RequestsCarryTheOwnClientNumber) {
    ServerMsgHeader h = GuideHeader(1128, 0x01020304u, 77);
    auto bytes = h.Packed();
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 1128);
    EXPECT_EQ(bytes[4], 77);
    EXPECT_EQ(bytes[32], 0x04);
    EXPECT_EQ(bytes[35], 0x01);
}

}  // namespace
