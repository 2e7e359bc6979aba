// Transfers: partners, progress, film search and forbidden files against the real server binary.
// Every test owns one loopback address (the number passed to TestAddress); keep them distinct
// across tests/server, tests run in parallel.
#include <gtest/gtest.h>

#include "protocol/TransferRecords.h"
#include "tests/server/ServerHarness.h"

namespace {

TEST(ServerTransfers, PartnersProgressSearchAndForbiddenFiles) {
    TestServer server(TestAddress(7), kTestConfig);
    TestClient a(server, 700001), b(server, 700002), c(server, 700003);
    RegisterAndLogin(a, "sharer");
    auto start = [](TestClient& x, uint32_t fileId, const char* name) {
        FriendOffer o;
        o.fileId = fileId;
        o.fileName = name;
        o.fileSize = 4096;
        o.clientNumber = x.cn();
        x.Send(TestClient::Header(MSG_START_TRANSFER, 0, 0, {}, x.cn()), o.Packed());
    };
    start(a, 42, "holiday.mpg");
    EXPECT_TRUE(a.Quiet(MSG_START_TRANSFER));  // alone so far
    start(b, 42, "holiday.mpg");
    // The partner's address and ports come first.
    auto detailsA = b.Wait(MSG_USER_DETAILS);
    ASSERT_TRUE(detailsA);
    EXPECT_EQ(OnlineUser::Unpack(detailsA->payload)->clientNumber, 700001u);
    auto aboutA = b.Wait(MSG_START_TRANSFER);
    auto aboutB = a.Wait(MSG_START_TRANSFER);
    ASSERT_TRUE(aboutA);
    ASSERT_TRUE(aboutB);
    EXPECT_EQ(TransferRecord::Unpack(aboutA->payload)->clientNumber, 700001u);
    EXPECT_EQ(TransferRecord::Unpack(aboutA->payload)->displayName, "sharer");
    EXPECT_EQ(TransferRecord::Unpack(aboutB->payload)->clientNumber, 700002u);
    EXPECT_EQ(TransferRecord::Unpack(aboutB->payload)->fileId, 42u);

    // Progress goes to the other participants.
    a.Send(TestClient::Header(MSG_TRANSFER_PROGRESS, 42, 100, {}, 700001));
    auto pr = b.Wait(MSG_TRANSFER_PROGRESS);
    ASSERT_TRUE(pr);
    EXPECT_EQ(pr->h.arg1, 42);
    EXPECT_EQ(pr->h.arg2, 100);
    EXPECT_EQ(pr->h.sender, 700001u);

    // Searches find files shared at 100 %, by part of the name.
    start(b, 43, "holiday-part2.mpg");
    FilmSearchRecord q;
    q.keyword = "holiday";
    c.Send(TestClient::Header(MSG_SEARCH_FILMS), q.Packed());
    auto hit = c.Wait(MSG_SEARCH_FILMS);
    ASSERT_TRUE(hit);
    EXPECT_EQ(FriendOffer::Unpack(hit->payload)->fileId, 42u);
    EXPECT_TRUE(c.Quiet(MSG_SEARCH_FILMS));  // 43 is not complete anywhere

    // Stop: the others hear 1123.
    TransferRecord stop;
    stop.fileId = 42;
    stop.clientNumber = 700002;
    b.Send(TestClient::Header(MSG_STOP_TRANSFER, 0, 0, {}, 700002), stop.Packed());
    auto st = a.Wait(MSG_STOP_TRANSFER);
    ASSERT_TRUE(st);
    EXPECT_EQ(TransferRecord::Unpack(st->payload)->clientNumber, 700002u);

    start(c, 44, "banned.avi");
    auto f = c.Wait(MSG_TRANSFER_FORBIDDEN);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->h.arg1, 44);
}

}  // namespace
