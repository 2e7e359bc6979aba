// Friends: requests, answers, the friend list, search and forwarding against the real server
// binary. Every test owns one loopback address (the number passed to TestAddress); keep them
// distinct across tests/server, tests run in parallel.
#include <gtest/gtest.h>

#include "protocol/FriendSearch.h"
#include "tests/server/ServerHarness.h"

namespace {

TEST(ServerFriends, RequestWhileOfflineAcceptanceAndForwarding) {
    TestServer server(TestAddress(6), kTestConfig);
    int aId, bId;
    {
        TestClient b(server, 600002);
        bId = RegisterAndLogin(b, "bob");
    }
    TestClient a(server, 600001);
    aId = RegisterAndLogin(a, "alice");
    ASSERT_GT(aId, 0);
    ASSERT_GT(bId, 0);
    a.Send(TestClient::Header(MSG_FRIEND_LIST, aId));
    auto empty = a.Wait(MSG_FRIEND_LIST);  // answered even when there are none
    ASSERT_TRUE(empty);
    EXPECT_EQ(UserTriple::Unpack(empty->payload)->users[0].userId, 0);

    // Bob is offline: the request waits for his next login.
    a.Send(TestClient::Header(MSG_FRIEND_REQUEST, aId, bId, G("一起看电影")));
    TestClient b(server, 600003);
    b.Send(TestClient::Header(MSG_LOGIN, 600003, bId, "pw"));
    auto req = b.Wait(MSG_FRIEND_ANSWER);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->h.arg1, aId);
    EXPECT_EQ(req->h.text, G("一起看电影"));

    // An answer for a request that was never made changes nothing.
    TestClient m(server, 600004);
    int mId = RegisterAndLogin(m, "mallory");
    m.Send(TestClient::Header(MSG_FRIEND_ANSWER, mId, aId, "1"));
    EXPECT_TRUE(a.Quiet(MSG_FRIEND_LIST));

    b.Send(TestClient::Header(MSG_FRIEND_ANSWER, bId, aId, "1"));
    for (auto [c, other, otherCn] : {std::tuple{&a, bId, 600003u}, std::tuple{&b, aId, 600001u}}) {
        auto fl = c->Wait(MSG_FRIEND_LIST);
        ASSERT_TRUE(fl);
        auto users = UserTriple::Unpack(fl->payload)->users;
        EXPECT_EQ(users[0].userId, other);
        EXPECT_EQ(users[0].clientNumber, otherCn);
        EXPECT_EQ(users[1].userId, 0);
    }

    // 1168 announces Bob to his online friends with his record.
    b.Send(TestClient::Header(MSG_ANNOUNCE_LOGIN, bId));
    auto ann = a.Wait(MSG_FRIEND_LIST);
    ASSERT_TRUE(ann);
    EXPECT_EQ(UserTriple::Unpack(ann->payload)->users[0].clientNumber, 600003u);

    // Friend chat and a friend message without payload are passed to the named client.
    FriendMessage fm = Chat(static_cast<uint32_t>(aId), static_cast<uint32_t>(bId), G("你好"));
    a.Send(TestClient::Header(MSG_FRIEND_CHAT, 0, 0, {}, 600001, 600003), fm.Packed());
    auto chat = b.Wait(MSG_FRIEND_CHAT);
    ASSERT_TRUE(chat);
    EXPECT_EQ(FriendMessage::Unpack(chat->payload)->text, G("你好"));
    a.Send(TestClient::Header(MSG_FILM_OFFER, aId, bId, "1", 600001, 600003));
    auto film = b.Wait(MSG_FILM_OFFER);
    ASSERT_TRUE(film);
    EXPECT_EQ(film->h.arg1, aId);
    EXPECT_EQ(film->h.text, "1");

    // Search: exact by nickname part, and the users online.
    SearchRequest s;
    s.mode = 1;
    s.nickname = "ali";
    a.Send(TestClient::Header(MSG_SEARCH_USERS), s.Packed());
    auto found = a.Wait(MSG_SEARCH_USERS);
    ASSERT_TRUE(found);
    auto results = UnpackSearchResults(found->payload);
    EXPECT_EQ((*results)[0].userId, aId);
    EXPECT_EQ((*results)[0].marker, 1);
    EXPECT_EQ((*results)[1].userId, 0);
    SearchRequest online;
    online.mode = 0;
    online.pagingKey = static_cast<int16_t>(aId);  // the page after alice
    a.Send(TestClient::Header(MSG_SEARCH_USERS), online.Packed());
    auto page = UnpackSearchResults(a.Wait(MSG_SEARCH_USERS)->payload);
    EXPECT_EQ((*page)[0].userId, mId);
    EXPECT_EQ((*page)[1].userId, 0);

    // Bob leaves: Alice hears he went offline.
    b.Send(TestClient::Header(MSG_LEAVE, 600003));
    auto off = a.Wait(MSG_LEAVE);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->h.arg1, bId);
}

// alice and bob registered and made friends; mallory registered, a stranger to both.
::testing::AssertionResult FriendsAndStranger(TestClient& a, TestClient& b, TestClient& m, int& aId,
                                              int& bId, int& mId) {
    aId = RegisterAndLogin(a, "alice");
    bId = RegisterAndLogin(b, "bob");
    mId = RegisterAndLogin(m, "mallory");
    if (aId <= 0 || bId <= 0 || mId <= 0) return ::testing::AssertionFailure() << "no accounts";
    a.Send(TestClient::Header(MSG_FRIEND_REQUEST, aId, bId, "hi"));
    if (!b.Wait(MSG_FRIEND_ANSWER)) return ::testing::AssertionFailure() << "no request";
    b.Send(TestClient::Header(MSG_FRIEND_ANSWER, bId, aId, "1"));
    if (!a.Wait(MSG_FRIEND_LIST) || !b.Wait(MSG_FRIEND_LIST))
        return ::testing::AssertionFailure() << "no friend lists";
    return ::testing::AssertionSuccess();
}

// Friend-only messages pass only between friends and only to the friend they name; a removed
// friend is a stranger again.
TEST(ServerFriends, FriendMessagesOnlyBetweenFriends) {
    TestServer server(TestAddress(42), kTestConfig);
    TestClient a(server, 610001), b(server, 610002), m(server, 610003);
    int aId = 0, bId = 0, mId = 0;
    ASSERT_TRUE(FriendsAndStranger(a, b, m, aId, bId, mId));

    // A stranger reaches nobody, by chat or by a request without payload.
    m.Send(TestClient::Header(MSG_FRIEND_CHAT, 0, 0, {}, 610003, 610001),
           Chat(mId, aId, "spam").Packed());
    m.Send(TestClient::Header(MSG_VIDEO_REQUEST, mId, aId, {}, 610003, 610001));
    FriendOffer offer;
    offer.fileId = 4711;
    offer.fileName = "film.bin";
    offer.fileSize = 1024;
    m.Send(TestClient::Header(MSG_FILE_OFFER, mId, aId, {}, 610003, 610001), offer.Packed());
    EXPECT_TRUE(a.Quiet(MSG_FRIEND_CHAT));
    EXPECT_TRUE(a.Quiet(MSG_VIDEO_REQUEST));
    EXPECT_TRUE(a.Quiet(MSG_FILE_OFFER));
    // A friend's file offer arrives whole.
    b.Send(TestClient::Header(MSG_FILE_OFFER, bId, aId, {}, 610002, 610001), offer.Packed());
    auto got = a.Wait(MSG_FILE_OFFER);
    ASSERT_TRUE(got);
    EXPECT_EQ(*FriendOffer::Unpack(got->payload), offer);
    // A friend's message must name the user of the client it goes to.
    b.Send(TestClient::Header(MSG_FRIEND_CHAT, 0, 0, {}, 610002, 610003),
           Chat(bId, mId, "wrong").Packed());
    b.Send(TestClient::Header(MSG_AUDIO_REQUEST, bId, mId, {}, 610002, 610003));
    b.Send(TestClient::Header(MSG_AUDIO_REQUEST, bId, aId, {}, 610002, 610003));
    EXPECT_TRUE(m.Quiet(MSG_FRIEND_CHAT));
    EXPECT_TRUE(m.Quiet(MSG_AUDIO_REQUEST));

    b.Send(TestClient::Header(MSG_FRIEND_CHAT, 0, 0, {}, 610002, 610001),
           Chat(bId, aId, "ok").Packed());
    auto chat = a.Wait(MSG_FRIEND_CHAT);
    ASSERT_TRUE(chat);
    EXPECT_EQ(FriendMessage::Unpack(chat->payload)->text, "ok");

    b.Send(TestClient::Header(MSG_REMOVE_FRIEND, bId, aId));
    b.Send(TestClient::Header(MSG_VIDEO_REQUEST, bId, aId, {}, 610002, 610001));
    EXPECT_TRUE(a.Quiet(MSG_VIDEO_REQUEST));
}

// The film session's messages go both ways between friends, the size mode of 1201 in the
// header text as sent; a stranger's reach nobody.
TEST(ServerFriends, FilmSessionMessagesOnlyBetweenFriends) {
    TestServer server(TestAddress(43), kTestConfig);
    TestClient a(server, 611001), b(server, 611002), m(server, 611003);
    int aId = 0, bId = 0, mId = 0;
    ASSERT_TRUE(FriendsAndStranger(a, b, m, aId, bId, mId));

    struct Row {
        uint16_t code;
        bool fromPlayer;  // alice plays, bob watches
        const char* text;
    };
    const Row rows[] = {{MSG_FILM_OFFER, true, "1"},
                        {MSG_FILM_ACCEPTED, false, ""},
                        {MSG_FILM_STOPPED, true, ""},
                        {MSG_FILM_REJECTED, false, ""}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        TestClient& from = r.fromPlayer ? a : b;
        TestClient& to = r.fromPlayer ? b : a;
        const int fromId = r.fromPlayer ? aId : bId, toId = r.fromPlayer ? bId : aId;
        const uint32_t fromClient = r.fromPlayer ? 611001 : 611002,
                       toClient = r.fromPlayer ? 611002 : 611001;
        // The stranger first: it must not arrive ahead of the friend's.
        m.Send(TestClient::Header(r.code, mId, toId, r.text, 611003, toClient));
        from.Send(TestClient::Header(r.code, fromId, toId, r.text, fromClient, toClient));
        auto got = to.Wait(r.code);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->h.arg1, fromId);
        EXPECT_EQ(got->h.text, r.text);
        EXPECT_TRUE(to.Quiet(r.code));
    }
}

}  // namespace
