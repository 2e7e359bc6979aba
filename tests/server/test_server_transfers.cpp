// Transfers: partners, progress, film search and forbidden files against the real server binary
// (every such test owns one loopback address, the number passed to TestAddress; keep them
// distinct across tests/server, tests run in parallel), and the rules of the shared-file table and
// of connect-back requests in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "protocol/TransferRecords.h"
#include "tests/server/CoreHarness.h"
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

// In process, with a table of at most two files per client and three entries in all.
struct SharedFileTable : CoreFixture {
    std::string ExtraConfig() const override {
        return R"(,"max_shared_files_per_client":2,"max_shared_files":3)";
    }
    struct Client {
        FakeLink link;
        uint64_t id = 0;
        uint32_t cn = 0;
    };
    std::deque<Client> clients;

    Client& Greeted(uint32_t cn) {
        Client& c = clients.emplace_back();
        c.cn = cn;
        c.id = core->Connect(&c.link, t0);
        core->Receive(c.id, Header(MSG_GREETING, static_cast<int32_t>(cn)), {}, t0);
        return c;
    }
    void Start(Client& c, uint32_t fileId, const std::string& name = "film.mpg") {
        FriendOffer o;
        o.fileId = fileId;
        o.fileName = name;
        o.fileSize = 4096;
        o.clientNumber = c.cn;
        core->Receive(c.id, Header(MSG_START_TRANSFER, 0, 0, {}, c.cn), o.Packed(), t0);
    }
    void Stop(Client& c, uint32_t fileId, const std::string& claimedName = {}) {
        TransferRecord t;
        t.fileId = fileId;
        t.clientNumber = c.cn;
        t.displayName = claimedName;
        core->Receive(c.id, Header(MSG_STOP_TRANSFER, 0, 0, {}, c.cn), t.Packed(), t0);
    }
    // The records of every `code` message the client got, as (file id, client number).
    static std::vector<std::pair<uint32_t, uint32_t>> Heard(const Client& c, uint16_t code) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& m : c.link.sent) {
            if (ServerMsgHeader::Unpack(m)->code != code) continue;
            auto t = TransferRecord::Unpack(std::span<const uint8_t>(m).subspan(40));
            out.emplace_back(t->fileId, t->clientNumber);
        }
        return out;
    }
    size_t Logged(const std::string& part) const {
        return std::count_if(logLines.begin(), logLines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    }
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
};

TEST_F(SharedFileTable, NewEntriesBeyondEitherBoundAreRefusedAndLogged) {
    Client& a = Greeted(11);
    Client& b = Greeted(12);
    Client& c = Greeted(13);
    Start(a, 1);
    Start(a, 2);
    Start(a, 3);  // a third file of one client
    EXPECT_EQ(
        Logged("dropped 1122 MSG_START_TRANSFER of file 3 from client 11: it takes part in 2"), 1u);
    Start(a, 2);  // announcing a file it is in again is no new entry
    Start(b, 3);  // a is not in file 3: b hears of nobody
    EXPECT_TRUE(Heard(b, MSG_START_TRANSFER).empty());
    EXPECT_EQ(Logged("dropped 1122"), 1u);

    // a1, a2 and b3 fill the table: c is refused, and nobody hears of it.
    Start(c, 1);
    EXPECT_EQ(Logged("of file 1 from client 13: the shared-file table holds 3 entries"), 1u);
    EXPECT_TRUE(Heard(c, MSG_START_TRANSFER).empty());
    EXPECT_TRUE(Heard(a, MSG_START_TRANSFER).empty());

    // A stop frees an entry; a partner hears the server's record of who stopped, not the
    // sender's text.
    Start(b, 2);
    FlushSummaries();
    EXPECT_EQ(Logged("holds 3 entries"), 2u);
    Stop(a, 1, "forged");
    Start(b, 2);
    EXPECT_EQ(Heard(b, MSG_START_TRANSFER), (Pairs{{2, 11}}));
    EXPECT_EQ(Heard(a, MSG_START_TRANSFER), (Pairs{{2, 12}}));
    Stop(a, 2, "forged");
    ASSERT_EQ(Heard(b, MSG_STOP_TRANSFER), (Pairs{{2, 11}}));
    auto stop = TransferRecord::Unpack(b.link.Last(MSG_STOP_TRANSFER));
    EXPECT_EQ(stop->displayName, GbkText("用户") + "11");
}

// Whether the client says goodbye (1050) or its connection just drops, its entries go and its
// partners hear 1123 for each file they share with it.
TEST_F(SharedFileTable, AClientsEntriesGoWithItsSession) {
    enum class End { Leave, Drop };
    for (End end : {End::Leave, End::Drop}) {
        Client& a = Greeted(21);
        Client& b = Greeted(22);
        Start(a, 5);
        Start(a, 6);
        Start(b, 5);  // the table is full now
        if (end == End::Leave)
            core->Receive(a.id, Header(MSG_LEAVE, 21), {}, t0);
        else
            core->Disconnect(a.id, t0);
        EXPECT_EQ(Heard(b, MSG_STOP_TRANSFER), (Pairs{{5, 21}}));
        // Only b5 is left: two new entries fit, and a is no partner any more.
        Client& c = Greeted(23);
        Start(c, 5);
        Start(c, 7);
        EXPECT_EQ(Heard(c, MSG_START_TRANSFER), (Pairs{{5, 22}}));
        EXPECT_EQ(Logged("dropped 1122"), 0u);
        for (Client* x : {&b, &c}) core->Disconnect(x->id, t0);
        clients.clear();
    }
}

// 1301 reaches the named peer only, with the asker's client number from its session; a header
// that names another asker, the asker itself or a client not connected goes nowhere.
TEST_F(SharedFileTable, ConnectBackReachesOnlyTheNamedPeer) {
    Client& a = Greeted(31);
    Client& b = Greeted(32);
    Client& c = Greeted(33);
    PeerConnectRequest list;
    list.listeners[0] = "127.0.0.9";
    list.listeners[3] = "10.1.2.3";
    auto ask = [&](Client& from, uint32_t sender, uint32_t peer) {
        auto h = MakeServerMsgHeader(MSG_CONNECT_BACK, 77, 88, "junk", sender, peer).Packed();
        core->Receive(from.id, std::vector<uint8_t>(h.begin(), h.end()), list.Packed(), t0);
    };
    auto count = [](const Client& x) {
        return std::count_if(x.link.sent.begin(), x.link.sent.end(), [](const auto& m) {
            return ServerMsgHeader::Unpack(m)->code == MSG_CONNECT_BACK;
        });
    };
    ask(a, 31, 32);
    ASSERT_EQ(count(b), 1);
    const auto& m = b.link.sent.back();
    auto h = ServerMsgHeader::Unpack(m);
    EXPECT_EQ(h->sender, 31u);
    EXPECT_EQ(h->receiver, 32u);
    EXPECT_EQ(h->arg1, 0);
    EXPECT_EQ(h->arg2, 0);
    EXPECT_EQ(h->text, "");
    const auto packed = list.Packed();
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 40, m.end()),
              std::vector<uint8_t>(packed.begin(), packed.end()));

    ask(a, 33, 32);  // claims to be c
    ask(a, 31, 31);  // itself
    ask(a, 31, 99);  // nobody
    EXPECT_EQ(count(a), 0);
    EXPECT_EQ(count(b), 1);
    EXPECT_EQ(count(c), 0);
    FlushSummaries();
    EXPECT_EQ(Logged("dropped 1301 MSG_CONNECT_BACK from client 31: offset 32 names client 33"),
              1u);
    EXPECT_EQ(Logged("dropped 1301 MSG_CONNECT_BACK from client 31: no other client"), 2u);
}

// The bounds come from the configuration; a bound below one would refuse every share.
TEST(SharedFileTableConfig, BoundsMustBeWholeNumbersOfAtLeastOne) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({})", true},
        {R"({"max_shared_files_per_client":1,"max_shared_files":1})", true},
        {R"({"max_shared_files":0})", false},
        {R"({"max_shared_files_per_client":-5})", false},
        {R"({"max_shared_files_per_client":"many"})", false},
    };
    for (const Case& c : cases) {
        ServerConfig cfg;
        std::string error;
        EXPECT_EQ(ParseServerConfig(c.text, cfg, error), c.ok) << c.text << " " << error;
    }
    ServerConfig defaults;
    EXPECT_EQ(defaults.max_shared_files_per_client, 1000);
    EXPECT_EQ(defaults.max_shared_files, 100000);
}

}  // namespace
