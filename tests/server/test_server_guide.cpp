// The programme guide against the real server binary. Every test owns one loopback address (the
// number passed to TestAddress); keep them distinct across tests/server, tests run in parallel.
#include <gtest/gtest.h>

#include "protocol/StationRecord.h"
#include "protocol/TransferRecords.h"
#include "tests/server/ServerHarness.h"

namespace {

// Sessions are served on several event loops: what one client sent is handled before what
// another sends next only once the first has had an answer to a later message of its own.
void HandledSoFar(TestClient& c) {
    c.Send(TestClient::Header(MSG_TODAY_FILMS, 0, 0, {}, c.cn()));
    ASSERT_TRUE(c.Wait(MSG_TODAY_FILMS));
    c.Drain();
}

TEST(ServerGuide, PrivilegedUsersEditStationsAndTodaysFilmOthersOnlyList) {
    TestServer server(TestAddress(10), kTestConfig);
    TestClient a(server, 700001), c(server, 700003);
    RegisterAndLogin(a, "sharer");  // 10000: privileged
    // Today's film is picked among the files being shared.
    FriendOffer o;
    o.fileId = 42;
    o.fileName = "holiday.mpg";
    o.fileSize = 4096;
    o.clientNumber = a.cn();
    a.Send(TestClient::Header(MSG_START_TRANSFER, 0, 0, {}, a.cn()), o.Packed());

    // Programme guide: the privileged user adds a station and a today's film; others cannot.
    StationRecord station;
    station.name = "music";
    station.address = "http://radio.example.test/";
    c.Send(TestClient::Header(MSG_ADD_STATION, 0, 0, {}, 700003), station.Packed());
    a.Send(TestClient::Header(MSG_ADD_STATION, 0, 0, {}, 700001), station.Packed());
    a.Send(TestClient::Header(MSG_SET_TODAY_FILM, 42, 0, {}, 700001));
    // Connections are served independently: a's own listing shows its edits have been taken.
    a.Send(TestClient::Header(MSG_TV_STATIONS, 0, 0, {}, 700001));
    ASSERT_TRUE(a.Wait(MSG_TV_STATIONS) && a.Wait(MSG_TV_STATIONS));
    c.Send(TestClient::Header(MSG_TV_STATIONS, 0, 0, {}, 700003));
    auto s1 = c.Wait(MSG_TV_STATIONS), s2 = c.Wait(MSG_TV_STATIONS);
    ASSERT_TRUE(s1);
    ASSERT_TRUE(s2);
    EXPECT_EQ(StationRecord::Unpack(s1->payload)->name, G("新闻台"));
    EXPECT_EQ(StationRecord::Unpack(s2->payload)->address, "http://radio.example.test/");
    EXPECT_TRUE(c.Quiet(MSG_TV_STATIONS));
    c.Send(TestClient::Header(MSG_TODAY_FILMS, 0, 0, {}, 700003));
    auto today = c.Wait(MSG_TODAY_FILMS);
    ASSERT_TRUE(today);
    EXPECT_EQ(FriendOffer::Unpack(today->payload)->fileName, "holiday.mpg");
    c.Send(TestClient::Header(MSG_DELETE_STATION, 1, 0, {}, 700003));  // not privileged
    a.Send(TestClient::Header(MSG_DELETE_STATION, StationRecord::Unpack(s2->payload)->stationId, 0,
                              {}, 700001));
    a.Send(TestClient::Header(MSG_TV_STATIONS, 0, 0, {}, 700001));
    ASSERT_TRUE(a.Wait(MSG_TV_STATIONS));
    EXPECT_TRUE(a.Quiet(MSG_TV_STATIONS));
    c.Send(TestClient::Header(MSG_TV_STATIONS, 0, 0, {}, 700003));
    EXPECT_EQ(StationRecord::Unpack(c.Wait(MSG_TV_STATIONS)->payload)->stationId, 1);
    EXPECT_TRUE(c.Quiet(MSG_TV_STATIONS));
}

TEST(ServerGuide, TodaysFilmsAreEditedByPrivilegedUsersInTheirOwnNameOnly) {
    TestServer server(TestAddress(13), kTestConfig);
    TestClient a(server, 710001), b(server, 710002), c(server, 710003);
    RegisterAndLogin(a, "sharer");  // 10000: privileged
    RegisterAndLogin(b, "admin101");  // 10001: administers one room only
    RegisterAndLogin(c, "viewer");
    for (uint32_t id : {51u, 52u}) {
        FriendOffer o;
        o.fileId = id;
        o.fileName = "film" + std::to_string(id) + ".mpg";
        o.fileSize = 8192;
        o.clientNumber = a.cn();
        a.Send(TestClient::Header(MSG_START_TRANSFER, 0, 0, {}, a.cn()), o.Packed());
    }
    // Refused: a plain user, a one-room administrator, the privileged user speaking as another
    // client, and a film nobody shares.
    c.Send(TestClient::Header(MSG_SET_TODAY_FILM, 51, 0, {}, c.cn()));
    b.Send(TestClient::Header(MSG_SET_TODAY_FILM, 51, 0, {}, b.cn()));
    a.Send(TestClient::Header(MSG_SET_TODAY_FILM, 51, 0, {}, c.cn()));
    a.Send(TestClient::Header(MSG_SET_TODAY_FILM, 99, 0, {}, a.cn()));
    a.Send(TestClient::Header(MSG_TODAY_FILMS, 0, 0, {}, a.cn()));
    EXPECT_TRUE(a.Quiet(MSG_TODAY_FILMS));

    a.Send(TestClient::Header(MSG_SET_TODAY_FILM, 51, 0, {}, a.cn()));
    a.Send(TestClient::Header(MSG_SET_TODAY_FILM, 52, 0, {}, a.cn()));
    a.Send(TestClient::Header(MSG_SET_TODAY_FILM, 52, 0, {}, a.cn()));  // once is enough
    HandledSoFar(a);
    c.Send(TestClient::Header(MSG_DELETE_TODAY_FILM, 51, 0, {}, c.cn()));  // refused
    c.Send(TestClient::Header(MSG_TODAY_FILMS, 0, 0, {}, c.cn()));
    std::vector<uint32_t> ids;
    while (auto m = c.Wait(MSG_TODAY_FILMS, 1000)) {
        auto f = FriendOffer::Unpack(m->payload);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->fileSize, 8192u);
        ids.push_back(f->fileId);
    }
    EXPECT_EQ(ids, std::vector<uint32_t>({51, 52}));

    a.Send(TestClient::Header(MSG_DELETE_TODAY_FILM, 51, 0, {}, a.cn()));
    HandledSoFar(a);
    c.Send(TestClient::Header(MSG_TODAY_FILMS, 0, 0, {}, c.cn()));
    auto left = c.Wait(MSG_TODAY_FILMS);
    ASSERT_TRUE(left);
    EXPECT_EQ(FriendOffer::Unpack(left->payload)->fileId, 52u);
    EXPECT_TRUE(c.Quiet(MSG_TODAY_FILMS));
}

}  // namespace
