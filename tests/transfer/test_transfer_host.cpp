/*
 * Drives TransferHost with no server or network behind it. The Client fixture gives its host
 * lambdas that record server messages and datagrams, and the tests call the host's message
 * handlers and passes by hand, then compare those records, the job's counters and the files in a
 * temporary folder. Two clients joined by Meet pass datagrams by direct call, so a send by one
 * runs the other's receiving code on the same thread. The final test alone starts the host's
 * workers, and there the order of shutdown matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "client/platform/LocalFiles.h"
#include "client/transfer/TransferHost.h"
#include "client/transfer/TransferNames.h"
#include "common/Gbk.h"
#include "tests/transfer/TransferTestKit.h"

namespace {

// Keeps ids rather than job pointers, so the view never prolongs a job's life. The order of calls
// is kept within each list, not between downloads and shares.
struct RecordingView : ITransferView {
    std::vector<uint32_t> downloads, shares;
    // File id with the receiving flag: true for a download, false for a share.
    std::vector<std::pair<uint32_t, bool>> forbidden;
    void OnDownloadLoaded(const std::shared_ptr<CTransFile>& job) override {
        downloads.push_back(job->FileId());
    }
    void OnShareLoaded(const std::shared_ptr<CTransFile>& job) override {
        shares.push_back(job->FileId());
    }
    void OnTransferForbidden(uint32_t fileId, bool receiving) override {
        forbidden.emplace_back(fileId, receiving);
    }
};

// Notes which peer and route kind a packet was handed over for and drops the bytes. Returning true
// makes the host see every send as successful.
struct FakeTcp : ITcpPeerLinks {
    std::vector<std::pair<uint32_t, int>> sent;
    bool SendTransferPacket(uint32_t peer, int routeKind, std::span<const uint8_t>) override {
        sent.emplace_back(peer, routeKind);
        return true;
    }
};

// One client's transfer side over fake links: the server messages and datagrams it sends are
// recorded, or handed to another client's host.
struct Client {
    // intervalMs becomes downloadSpeed, the base from which the wait between requests is worked
    // out. The lambdas capture this, so they and the host depend on the Client staying at one
    // address; the mutex member already rules out copies and moves.
    explicit Client(uint32_t self, int intervalMs = 900) : self(self) {
        // A non-fatal check, because the ASSERT macros return from the function and cannot be used
        // in a constructor.
        EXPECT_TRUE(dir.isValid());
        // The closing slash matters: paths are built by plain concatenation, here and in the
        // tests.
        folder = dir.path().toStdString() + "/";
        options.downloadFolder = folder + "down/";
        options.downloadSpeed = intervalMs;
        options.udpUploadSpeed = 0;
        options.tcpUploadSpeed = 0;
        TransferHostLinks l;
        // The constructor's parameter hides the member of the same name, and the lambda does not
        // capture that parameter, so the member must be reached through this.
        l.selfClient = [this] { return this->self; };
        l.findOnline = [this](uint32_t c) -> std::optional<OnlineUser> {
            std::lock_guard g(m);
            auto it = online.find(c);
            if (it == online.end()) return std::nullopt;
            return it->second;
        };
        // The payload is copied, since a span owns nothing and the tests read the bytes after the
        // call has ended.
        l.sendServerMsg = [this](const ServerMsgHeader& h, std::span<const uint8_t> payload) {
            std::lock_guard g(m);
            serverMsgs.emplace_back(h, std::vector<uint8_t>(payload.begin(), payload.end()));
            return 1901;
        };
        // A client with no entry has route kind 0. Asking count first keeps operator[] from adding
        // an entry for every client looked up.
        l.routeKind = [this](uint32_t c) {
            std::lock_guard g(m);
            return routes.count(c) ? routes[c] : 0;
        };
        // Route kind 2 leads to one fixed address whoever the peer is; other kinds get the peer's
        // own address and its port 14 entry.
        l.udpDestination = [this](const OnlineUser& peer) -> std::optional<TransferUdpDestination> {
            std::lock_guard g(m);
            if (routes.count(peer.clientNumber) && routes[peer.clientNumber] == 2)
                return TransferUdpDestination{"10.0.0.9", 9850};
            return TransferUdpDestination{peer.address, static_cast<uint16_t>(peer.Port(14))};
        };
        l.sendUdp = [this](std::span<const uint8_t> d, const TransferUdpDestination& to) {
            // The receiving client is looked up under the lock but called after it is released.
            // Its handler may answer at once through its own link, and that answer could come back
            // here and need the same non-recursive mutex.
            Client* peer = nullptr;
            {
                std::lock_guard g(m);
                datagrams.emplace_back(to.host + ":" + std::to_string(to.port),
                                       std::vector<uint8_t>(d.begin(), d.end()));
                // Ports stand for clients: Meet gives client 200 port 200, so a datagram to that
                // port finds its host. A port with no wire is recorded and goes no further.
                if (auto it = wires.find(to.port); it != wires.end()) peer = it->second;
            }
            if (peer) peer->host->OnTransferDatagram(d);
            return 1901;
        };
        // The deduced return type makes this a copy, so the host never holds a reference into the
        // fixture. No lock is taken, so options must not change while threads of the host may ask.
        l.options = [this] { return options; };
        l.profileFolder = folder;
        host = std::make_unique<TransferHost>(std::move(l));
        host->SetView(&view);
    }
    // The host goes first, while the mutex, the maps and the view that its links and callbacks use
    // are still alive. Its place as the last member gives the same order.
    ~Client() { host.reset(); }

    // Works one way: this client can now find and reach the other. Both sides must call it for
    // requests and packs to flow. The number has to fit a 16-bit port, and the wire is a plain
    // pointer, so the other client must outlive any sending to it.
    void Meet(Client& other) {
        OnlineUser u;
        u.clientNumber = other.self;
        u.address = "127.0.0.1";
        u.SetPort(14, other.self);  // the port names the client
        std::lock_guard g(m);
        online[other.self] = u;
        wires[static_cast<uint16_t>(other.self)] = &other;
    }
    // Makes a client known without giving it a wire, so datagrams to it are recorded but delivered
    // to nobody. Client 10 gets port 40000 + 10 = 40010; numbers 1000 apart would share a port.
    void AddOnline(uint32_t client) {
        OnlineUser u;
        u.clientNumber = client;
        u.address = "127.0.0.1";
        u.SetPort(14, 40000 + client % 1000);
        std::lock_guard g(m);
        online[client] = u;
    }
    std::vector<uint16_t> ServerCodes() {
        std::lock_guard g(m);
        std::vector<uint16_t> v;
        for (auto& [h, p] : serverMsgs) v.push_back(h.code);
        return v;
    }
    // Drops what the setup has sent, such as the start message of a share, so that a test can
    // compare the whole list. The view's lists are left as they are.
    void ClearRecords() {
        std::lock_guard g(m);
        serverMsgs.clear();
        datagrams.clear();
    }

    uint32_t self;
    QTemporaryDir dir;
    std::string folder;
    OptionData options;
    // Guards the five containers below, which the links may touch from whatever thread the host
    // calls on.
    std::mutex m;
    std::map<uint32_t, OnlineUser> online;
    std::map<uint32_t, int> routes;
    std::map<uint16_t, Client*> wires;
    std::vector<std::pair<ServerMsgHeader, std::vector<uint8_t>>> serverMsgs;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> datagrams;
    RecordingView view;
    std::unique_ptr<TransferHost> host;
};

// The packed bytes of a partner record, in the form that the start and stop handlers take.
std::vector<uint8_t> PartnerRecord(uint32_t fileId, uint32_t client, float percentage = 0) {
    TransferRecord r;
    r.fileId = fileId;
    r.clientNumber = client;
    r.displayName = "x";
    r.percentage = percentage;
    auto p = r.Packed();
    return {p.begin(), p.end()};
}

// The name is turned into GBK because an offer carries it that way, while paths in the tests stay
// UTF-8.
FriendOffer Film(uint32_t fileId, const std::string& utf8Name, uint32_t size) {
    FriendOffer f;
    f.fileId = fileId;
    f.fileName = Gbk::FromUtf8(utf8Name);
    f.fileSize = size;
    return f;
}

// Keeps the order of the partner list, so that a test can check order as well as membership.
std::vector<uint32_t> PartnerClients(TransferHost& host, uint32_t fileId) {
    std::vector<uint32_t> v;
    for (const auto& r : host.PartnersOf(fileId)) v.push_back(r.clientNumber);
    return v;
}

template <class F>
bool WaitFor(F done, int ms = 20000) {
    // Tries every 10 ms, 2000 times by default, with one more check after the last sleep. Time
    // spent inside done() is not counted, so the real wait can exceed ms. The callback runs on the
    // calling thread and may do work of its own.
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// ---------------------------------------------------------------- partner table

TEST(TransferHostTest, PartnerTableFollowsTheServer) {
    Client a(7);
    a.AddOnline(20);
    a.AddOnline(30);
    a.host->ProcessStartTransFile(PartnerRecord(5, 99));  // not online: ignored
    EXPECT_FALSE(a.host->HasPartnerEntry(5));
    a.host->ProcessStartTransFile(PartnerRecord(5, 20, 10));
    a.host->ProcessStartTransFile(PartnerRecord(5, 30));
    a.host->ProcessStartTransFile(PartnerRecord(5, 20, 40));  // moves to the end, new record
    EXPECT_EQ(PartnerClients(*a.host, 5), (std::vector<uint32_t>{30, 20}));
    EXPECT_FLOAT_EQ(a.host->PartnersOf(5)[1].percentage, 40.0f);

    // The list now reads 30, 20, so index 0 below is client 30, whose 60 survives the later 50.
    // Client 20 goes from 40 to 100.
    a.host->ProcessTransFinishedPer(5, 30, 60);
    a.host->ProcessTransFinishedPer(5, 30, 50);   // percentages only grow
    a.host->ProcessTransFinishedPer(5, 20, 900);  // pinned to 100
    EXPECT_FLOAT_EQ(a.host->PartnersOf(5)[0].percentage, 60.0f);
    EXPECT_FLOAT_EQ(a.host->PartnersOf(5)[1].percentage, 100.0f);

    a.host->ProcessStopTransFile(PartnerRecord(5, 30));
    a.host->ProcessStopTransFile(PartnerRecord(5, 20));
    // An emptied list is still an entry, which differs from a file never heard of. Requests are
    // accepted on the strength of that entry, even with no partner in it.
    EXPECT_TRUE(a.host->HasPartnerEntry(5));  // the list stays, empty
    EXPECT_TRUE(a.host->PartnersOf(5).empty());
    a.host->ProcessStartTransFile(std::vector<uint8_t>(39, 0));  // short: skipped
    // A partner's percentage from the wire that is no number counts as 0.
    a.host->ProcessStartTransFile(PartnerRecord(6, 20, std::nanf("")));
    // Every ordered comparison with NaN is false, so limits checked with less-than and
    // greater-than alone could let it through.
    EXPECT_FLOAT_EQ(a.host->PartnersOf(6)[0].percentage, 0.0f);
}

// ---------------------------------------------------------------- progress reports

TEST(TransferHostTest, ProgressReportSteps) {
    struct Case {
        std::vector<float> values;
        std::vector<float> reported;
    };
    // In the first row 0 is reported because nothing was stored, 1.5 because it lies more than one
    // point above 0, and 2.6 because it is 1.1 above 1.5; 0.5 and 2.0 are too close. The second
    // row shows that 100 goes out even half a point after 99.5. The third shows that neither a
    // repeat nor a rise of 0.9 is due.
    const Case cases[] = {
        {{0.0f, 0.5f, 1.5f, 2.0f, 2.6f}, {0.0f, 1.5f, 2.6f}},
        {{99.5f, 100.0f}, {99.5f, 100.0f}},
        {{50.0f, 50.0f, 50.9f}, {50.0f}},
    };
    for (const Case& c : cases) {
        std::optional<float> stored;
        std::vector<float> reported;
        for (float v : c.values)
            if (TransferHost::ProgressReportDue(stored, v)) {
                // Moves on only when a value is reported, so small steps add up against the last
                // report instead of being lost one by one.
                stored = v;
                reported.push_back(v);
            }
        EXPECT_EQ(reported, c.reported);
    }
}

// A share is whole from the start, so the first pass reports 100 and the second finds that value
// already stored. Clearing the stored progress makes the third pass report the same 100 again.
TEST(TransferHostTest, ProgressPassReportsAgainAfterTheConnectionWasLost) {
    Client a(7);
    WriteFile(a.folder + "film.avi", PatternBytes(5000));
    auto shared = a.host->ShareFile(a.folder + "film.avi", nullptr);
    ASSERT_EQ(shared.result, ShareResult::kShared);
    a.ClearRecords();
    a.host->RunProgressPass();
    a.host->RunProgressPass();
    ASSERT_EQ(a.ServerCodes(), (std::vector<uint16_t>{MSG_TRANSFER_PROGRESS}));
    EXPECT_EQ(a.serverMsgs[0].first.arg1, static_cast<int32_t>(shared.job->FileId()));
    EXPECT_EQ(a.serverMsgs[0].first.arg2, 100);
    EXPECT_EQ(a.serverMsgs[0].first.sender, 7u);
    a.host->ClearTransferProgress();
    a.host->RunProgressPass();
    EXPECT_EQ(a.ServerCodes().size(), 2u);
}

// ---------------------------------------------------------------- start, stop, restart, forbid

TEST(TransferHostTest, FriendJobsAreNotAnnouncedButTheirStopIs) {
    Client a(7);
    // Built and registered by hand, so neither ShareFile nor Download takes part. Starting it
    // sends nothing, unlike a job from those two, while stopping it sends a record naming file 44
    // and this client.
    auto job = std::make_shared<CTransFile>(*a.host, 44);
    job->SetFileName("gift.txt");
    job->SetWholeFile(true);
    job->SetFileSize(10);
    ASSERT_TRUE(a.host->RegisterJob(job, true));
    job->StartTrans(true);
    EXPECT_TRUE(a.ServerCodes().empty());
    job->StopTrans(true);
    ASSERT_EQ(a.ServerCodes(), (std::vector<uint16_t>{MSG_STOP_TRANSFER}));
    auto r = TransferRecord::Unpack(a.serverMsgs[0].second);
    EXPECT_EQ(r->fileId, 44u);
    EXPECT_EQ(r->clientNumber, 7u);
    EXPECT_EQ(a.serverMsgs[0].first.sender, 7u);
}

// A stopped download stays listed, so the restart has to tell the two jobs apart by their state.
// The order matters as well: the stop for job 1 must reach the server ahead of its new start.
TEST(TransferHostTest, RestartStopsAndStartsOnlyRunningJobs) {
    Client a(7);
    auto running = a.host->Download(Film(1, "a.avi", 3000));
    auto stopped = a.host->Download(Film(2, "b.avi", 3000));
    ASSERT_TRUE(a.host->StopDownload(2));
    a.ClearRecords();
    a.host->RestartTransfers();
    EXPECT_EQ(a.ServerCodes(), (std::vector<uint16_t>{MSG_STOP_TRANSFER, MSG_START_TRANSFER}));
    // A start carries a FriendOffer where a stop carries a TransferRecord. The host fills in its
    // own number, 7, which Film leaves unset.
    auto offer = FriendOffer::Unpack(a.serverMsgs[1].second);
    EXPECT_EQ(offer->fileId, 1u);
    EXPECT_EQ(offer->fileName, "a.avi");
    EXPECT_EQ(offer->fileSize, 3000u);
    EXPECT_EQ(offer->clientNumber, 7u);
    EXPECT_TRUE(running.job->Running());
    EXPECT_FALSE(stopped.job->Running());
}

TEST(TransferHostTest, AForbiddenFileStopsItsJobAndTellsTheLists) {
    Client a(7);
    a.host->ForbidTransFile(123);  // no such job: nothing
    EXPECT_TRUE(a.view.forbidden.empty());
    auto down = a.host->Download(Film(1, "a.avi", 3000));
    WriteFile(a.folder + "s.avi", PatternBytes(100));
    auto share = a.host->ShareFile(a.folder + "s.avi", nullptr);
    a.host->ForbidTransFile(1);
    a.host->ForbidTransFile(share.job->FileId());
    EXPECT_FALSE(down.job->Running());
    EXPECT_FALSE(share.job->Running());
    EXPECT_EQ(a.view.forbidden, (std::vector<std::pair<uint32_t, bool>>{
                                    {1, true}, {share.job->FileId(), false}}));
    // A forbidden download keeps its row and files.
    EXPECT_TRUE(a.host->FindJob(1));
    // Download creates the data file before any pack arrives, so it exists here although nothing
    // was received. Removing it is left to DeleteDownload.
    EXPECT_TRUE(Exists(down.job->LocalPath()));
}

// ---------------------------------------------------------------- packets

TEST(TransferHostTest, ArrivingPacketsAreCheckedBeforeUse) {
    Client a(7);
    a.AddOnline(9);
    // Nine full packs and a tenth of 100 bytes. Packs are numbered from 1 on the wire, so 10 is
    // the last and 11 lies past the end.
    auto down = a.host->Download(Film(1, "a.avi", 9 * kPackSize + 100));
    ASSERT_TRUE(down.job);
    auto data = [](uint32_t fileId, uint32_t pack, uint16_t length, uint32_t addressee,
                   size_t size = kPackDataPacketSize) {
        // The body stays zero, as the checks concern the header and the lengths. The size argument
        // cuts the datagram short without touching the length its header claims.
        std::array<uint8_t, kPackDataPacketSize> p{};
        WritePackDataHeader(p, fileId, pack, length, 9, addressee);
        return std::vector<uint8_t>(p.begin(), p.begin() + size);
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        bool stored;
    };
    // The rows share one job, so their order counts. The repeat needs the good pack before it, and
    // pack 10 is refused at 1024 bytes before it is taken at 100. That last datagram has 120
    // bytes: a 20-byte header and the 100 valid ones.
    const Case cases[] = {
        {"a good pack", data(1, 1, 1024, 7), true},
        {"the same pack again", data(1, 1, 1024, 7), false},
        {"meant for another client", data(1, 2, 1024, 8), false},
        {"length 0", data(1, 3, 0, 7), false},
        {"length above 1024", data(1, 3, 1025, 7), false},
        {"shorter than its length", data(1, 3, 1024, 7, 500), false},
        {"pack 0", data(1, 0, 1024, 7), false},
        {"past the last pack", data(1, 11, 1024, 7), false},
        {"an unknown file", data(2, 3, 1024, 7), false},
        {"a last pack longer than the file", data(1, 10, 1024, 7), false},
        {"a pack shorter than its place", data(1, 5, 1000, 7), false},
        {"only the valid bytes of the last pack", data(1, 10, 100, 7, 120), true},
        {"a header cut short", std::vector<uint8_t>(10, 0), false},
    };
    uint32_t expected = 0;
    for (const Case& c : cases) {
        a.host->OnTransferDatagram(c.datagram);
        if (c.stored) ++expected;
        // Checked after refusals too, so a wrongly stored pack shows up at its own row.
        EXPECT_EQ(down.job->ReceivedCount(), expected) << c.what;
    }

    // Requests: the named requester must be the sender; the file must have a partner entry.
    auto request = [](uint32_t fileId, uint32_t sender, uint32_t requester, uint32_t addressee) {
        auto p = MakePackRequestPacket(Request(requester, {1, 2}, false, fileId), sender, addressee);
        return std::vector<uint8_t>(p.begin(), p.end());
    };
    down.job->StopTrans(false);  // so that queued requests stay queued
    // Each of these four spoils one thing: a requester that is not the sender, another addressee,
    // a file without an entry, and a cut packet. The same request left whole is then queued, which
    // shows that the spoiled part was the reason for refusal.
    a.host->OnTransferDatagram(request(1, 9, 10, 7));
    a.host->OnTransferDatagram(request(1, 9, 9, 8));
    a.host->OnTransferDatagram(request(3, 9, 9, 7));
    auto cut = request(1, 9, 9, 7);
    cut.resize(400);
    a.host->OnTransferDatagram(cut);
    EXPECT_EQ(down.job->PendingCount(), 0);
    a.host->OnTransferDatagram(request(1, 9, 9, 7));
    EXPECT_EQ(down.job->PendingCount(), 1);
}

TEST(TransferHostTest, RandomDatagramsNeverWriteOutsideTheJob) {
    Client a(7);
    a.AddOnline(9);
    auto down = a.host->Download(Film(1, "a.avi", 10 * kPackSize + 5));
    // The fixed seed and the plain modulo give the same datagrams on every run, so a failure can
    // be repeated.
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> d(rng() % 1100);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        // Pure noise would hardly ever pass the header checks. The type is therefore set, and
        // file, addressee, pack and length are each made plausible half of the time, so that good
        // and bad fields mix.
        if (d.size() >= 20) {
            d[0] = static_cast<uint8_t>((rng() % 2 ? 1124 : 1125) & 0xFF);
            d[1] = static_cast<uint8_t>((1124 >> 8) & 0xFF);  // 1124 and 1125 share it
            // The comma keeps both steps under the one condition: four bytes are cleared, then the
            // lowest is set, which is 1 in little-endian order.
            if (rng() % 2) std::fill(d.begin() + 4, d.begin() + 8, 0), d[4] = 1;  // file 1
            if (rng() % 2) std::fill(d.begin() + 16, d.begin() + 20, 0), d[16] = 7;
            // Gives 0 to 12 for a file of 11 packs, so both ends are overstepped.
            if (rng() % 2) std::fill(d.begin() + 8, d.begin() + 12, 0), d[8] = rng() % 13;
            if (rng() % 2) {
                const uint32_t pick = rng() % 3;
                // 1024 suits packs 1 to 10 and 5 suits the last; the random choice runs from 0 to
                // 1029 and so reaches lengths that must be refused.
                const uint32_t length = pick == 0 ? 1024 : pick == 1 ? 5 : rng() % 1030;
                d[2] = static_cast<uint8_t>(length);
                d[3] = static_cast<uint8_t>(length >> 8);
            }
        }
        a.host->OnTransferDatagram(d);
    }
    // A pack written past the end would have made the data file longer. The progress file holds
    // one byte for each of the 11 packs.
    EXPECT_EQ(ReadFile(down.job->LocalPath()).size(), 10 * kPackSize + 5);
    EXPECT_EQ(ReadFile(down.job->ProgressPath()).size(), 11u);
    EXPECT_LE(down.job->ReceivedCount(), 11u);
    EXPECT_GT(down.job->ReceivedCount(), 0u);  // the store path was reached
    size_t files = 0;
    // The walk takes in the download folder below, so a write under a stray name there would raise
    // the count.
    for (auto& e : std::filesystem::recursive_directory_iterator(a.folder)) files += e.is_regular_file();
    EXPECT_EQ(files, 3u);  // the data file, its progress file, FileList.dat
}

TEST(TransferHostTest, PacketsTakeThePeersRoute) {
    Client a(7);
    FakeTcp tcp;
    for (uint32_t c : {10u, 11u, 12u, 13u, 14u}) a.AddOnline(c);
    // Client 10 has no entry and so has kind 0. Kinds 0 and 2 travel as datagrams; 1, 3 and 7 need
    // the TCP links.
    a.routes = {{11, 1}, {12, 2}, {13, 3}, {14, 7}};
    const std::vector<uint8_t> packet(kPackDataPacketSize, 1);
    auto send = [&](uint32_t c) { a.host->SendToPeer(*a.host->FindOnline(c), packet); };
    for (uint32_t c : {10u, 11u, 12u, 13u, 14u}) send(c);
    // Without TCP links the TCP kinds carry nothing.
    ASSERT_EQ(a.datagrams.size(), 2u);
    EXPECT_EQ(a.datagrams[0].first, "127.0.0.1:" + std::to_string(40010));
    EXPECT_EQ(a.datagrams[1].first, "10.0.0.9:9850");
    a.host->SetTcpLinks(&tcp);
    for (uint32_t c : {11u, 13u, 14u}) send(c);
    EXPECT_EQ(tcp.sent, (std::vector<std::pair<uint32_t, int>>{{11, 1}, {13, 3}, {14, 7}}));
    // Still two: a packet taken by the TCP links is not sent as a datagram too.
    EXPECT_EQ(a.datagrams.size(), 2u);
    // The fake is declared after the client and so destroyed before it; the host must not keep a
    // pointer to it while it shuts down.
    a.host->SetTcpLinks(nullptr);
}

// ---------------------------------------------------------------- pacing

TEST(TransferHostTest, RequestsArePacedByThePartnerCount) {
    // The waits are the whole, a half, three eighths and a quarter of 900, with 337.5 cut to 337.
    // Nine partners wait as long as four, so the pace stops rising there.
    EXPECT_EQ(TransferHost::RequestSleepMs(900, 1), 900);
    EXPECT_EQ(TransferHost::RequestSleepMs(900, 2), 450);
    EXPECT_EQ(TransferHost::RequestSleepMs(900, 3), 337);
    EXPECT_EQ(TransferHost::RequestSleepMs(900, 4), 225);
    EXPECT_EQ(TransferHost::RequestSleepMs(900, 9), 225);

    Client a(7, 160);
    for (uint32_t c : {20u, 21u, 22u}) a.AddOnline(c);
    auto down = a.host->Download(Film(1, "a.avi", 300 * kPackSize));
    EXPECT_FALSE(a.host->RunRequestPass());  // no partner yet: an idle pass
    for (uint32_t c : {20u, 21u, 22u}) a.host->ProcessStartTransFile(PartnerRecord(1, c));
    EXPECT_TRUE(a.host->RunRequestPass());
    // Three partners with a base of 160 give 160 * 3 / 8 = 60.
    EXPECT_EQ(down.job->LastRequestSleepMs(), 60);
    // One request after two passes: the idle pass sent nothing.
    EXPECT_EQ(down.job->Counters().requestsSent.load(), 1u);
}

// ---------------------------------------------------------------- the lists' commands

TEST(TransferHostTest, DownloadsGetSafeFreeNamesInTheDownloadFolder) {
    Client a(7);
    const std::string down = a.folder + "down/";
    std::filesystem::create_directories(down);
    WriteFile(down + "名称.avi", {1, 2, 3});  // the user's own file
    // The leading path parts are dropped, so the offer cannot climb out of the download folder.
    // The bare name is taken by the user's file, hence the (1).
    auto first = a.host->Download(Film(1, "..\\..\\名称.avi", 2000));
    ASSERT_EQ(first.result, DownloadResult::kStarted);
    EXPECT_EQ(first.job->LocalPath(), down + "名称(1).avi");
    EXPECT_EQ(ReadFile(down + "名称.avi"), (std::vector<uint8_t>{1, 2, 3}));
    // A job's progress file counts as taken too: "名称(1).mkv" would share "名称(1).TolvaneD".
    auto second = a.host->Download(Film(2, "名称(1).mkv", 2000));
    EXPECT_EQ(second.job->LocalPath(), down + "名称(1)(1).mkv");
    // The file id decides, whatever the name: 1 is already listed.
    EXPECT_EQ(a.host->Download(Film(1, "other.avi", 10)).result, DownloadResult::kAlreadyListed);

    std::vector<FileListEntry> saved;
    // Nobody asked for a save, so Download itself writes the list. Two entries show that the
    // refused offer left no trace.
    ASSERT_TRUE(LoadFileList(a.folder, saved));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].kind, FileListEntry::kDownload);
    EXPECT_EQ(saved[0].path, down + "名称(1).avi");
    EXPECT_EQ(saved[0].size, 2000u);
}

TEST(TransferHostTest, DeletingAndFinishingDownloads) {
    Client a(7);
    auto job = a.host->Download(Film(1, "a.avi", 3 * kPackSize)).job;
    const std::string path = job->LocalPath(), progress = job->ProgressPath();
    ASSERT_TRUE(Exists(path) && Exists(progress));
    ASSERT_TRUE(a.host->DeleteDownload(1));
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(progress));
    EXPECT_FALSE(a.host->FindJob(1));
    // Deleting removes the partner entry as well as the job and both files, unlike the last
    // partner's stop, which leaves an empty entry.
    EXPECT_FALSE(a.host->HasPartnerEntry(1));

    // No pack will ever arrive for an empty file, so its completion has to come from the progress
    // pass.
    auto done = a.host->Download(Film(2, "b.avi", 0)).job;
    EXPECT_FALSE(a.host->FinishedDownloadToShare(2));  // not complete yet
    a.host->RunProgressPass();                          // a 0-byte file completes at once
    ASSERT_TRUE(done->Complete());
    ASSERT_TRUE(a.host->FinishedDownloadToShare(2));
    // The same job object changes sides and keeps running; no second job is made. The saved list
    // likewise holds one entry, now a share.
    EXPECT_TRUE(done->WholeFile());
    EXPECT_FALSE(done->Receiving());
    EXPECT_TRUE(done->Running());
    std::vector<FileListEntry> saved;
    LoadFileList(a.folder, saved);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].kind, FileListEntry::kShare);
    EXPECT_TRUE(saved[0].finished);
}

TEST(TransferHostTest, SharingRefusesWhatItCannotDescribe) {
    Client a(7);
    const std::string path = a.folder + "Film.avi";
    WriteFile(path, PatternBytes(3000));
    // The word check is the caller's: a null one, as other tests pass, refuses nothing.
    auto forbidden = [](const std::string& p) { return p.find("坏") != std::string::npos; };
    auto shared = a.host->ShareFile(path, forbidden);
    ASSERT_EQ(shared.result, ShareResult::kShared);
    EXPECT_EQ(shared.job->FileName(), "Film.avi");
    // 3000 bytes make three packs, and PrefixEnd is the zero-based index of the last one in the
    // unbroken run from the start.
    EXPECT_EQ(shared.job->PrefixEnd(), 2);
    EXPECT_FLOAT_EQ(shared.job->Percentage(), 100.0f);
    EXPECT_TRUE(shared.job->Running());
    EXPECT_EQ(a.ServerCodes(), (std::vector<uint16_t>{MSG_START_TRANSFER}));
    // Paths are compared without regard to case. On a case-sensitive file system no FILM.AVI
    // exists, so the answer also shows that the duplicate check comes before the file is opened.
    EXPECT_EQ(a.host->ShareFile(a.folder + "FILM.AVI", forbidden).result,
              ShareResult::kAlreadyShared);

    WriteFile(a.folder + "坏.avi", {1});
    EXPECT_EQ(a.host->ShareFile(a.folder + "坏.avi", forbidden).result,
              ShareResult::kForbiddenWord);
    EXPECT_EQ(a.host->ShareFile(a.folder + "missing.avi", forbidden).result,
              ShareResult::kCannotOpen);
    EXPECT_EQ(a.host->ShareFile(a.dir.path().toStdString(), forbidden).result,
              ShareResult::kCannotOpen);
    // 4 GiB and more cannot be told in the 32-bit size (a sparse file takes no room).
    const std::string huge = a.folder + "huge.bin";
    WriteFile(huge, {});
    // One byte more than 32 bits can hold. Shrinking the file to 0xFFFFFFFF below gives the
    // largest size that is still accepted.
    ASSERT_EQ(::truncate(huge.c_str(), 0x100000000ll), 0);
    EXPECT_EQ(a.host->ShareFile(huge, forbidden).result, ShareResult::kTooLarge);
    ASSERT_EQ(::truncate(huge.c_str(), 0xFFFFFFFFll), 0);
    EXPECT_EQ(a.host->ShareFile(huge, forbidden).result, ShareResult::kShared);
    // Film.avi and huge.bin; the refused calls added no job.
    EXPECT_EQ(a.host->Jobs().size(), 2u);

    // The second argument decides whether the file on disk goes too. With false it stays, and
    // since the job is gone the same path can be shared again.
    ASSERT_TRUE(a.host->DeleteShare(shared.job->FileId(), false));
    EXPECT_TRUE(Exists(path));
    auto again = a.host->ShareFile(path, forbidden);
    ASSERT_TRUE(a.host->DeleteShare(again.job->FileId(), true));
    EXPECT_FALSE(Exists(path));
}

TEST(TransferHostTest, SavedJobsComeBackAtStart) {
    Client a(7);
    const std::string down = a.folder + "down/";
    std::filesystem::create_directories(down);
    std::vector<uint8_t> marks(20, 0);
    // Marks are indexed from 0, so packs 1 to 5 and 7 are held and pack 6 is the first gap.
    for (int i : {0, 1, 2, 3, 4, 6}) marks[i] = 1;
    WriteFile(down + "half.avi", std::vector<uint8_t>(20 * kPackSize, 0));
    WriteFile(down + "half.TolvaneD", marks);
    WriteFile(a.folder + "mine.avi", PatternBytes(2048));
    // The third entry repeats id 11. The first one wins, and the view hears of that download once.
    ASSERT_TRUE(SaveFileList(
        a.folder, {{11, FileListEntry::kDownload, false, "half.avi", down + "half.avi",
                    20 * kPackSize},
                   {12, FileListEntry::kShare, false, "mine.avi", a.folder + "mine.avi", 2048},
                   {11, FileListEntry::kDownload, false, "twice.avi", down + "x.avi", 5}}));
    a.host->LoadFileList();
    EXPECT_EQ(a.view.downloads, (std::vector<uint32_t>{11}));
    EXPECT_EQ(a.view.shares, (std::vector<uint32_t>{12}));
    auto half = a.host->FindJob(11);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->ReceivedCount(), 6u);
    // The run from the start ends at index 4, before the gap, while the count of 6 includes the
    // pack beyond it: 6 of 20 is 30 percent.
    EXPECT_EQ(half->PrefixEnd(), 4);
    EXPECT_FLOAT_EQ(half->Percentage(), 30.0f);
    EXPECT_TRUE(half->Running());
    auto mine = a.host->FindJob(12);
    EXPECT_EQ(mine->PrefixEnd(), 1);
    EXPECT_FLOAT_EQ(mine->Percentage(), 100.0f);
    EXPECT_EQ(a.ServerCodes(), (std::vector<uint16_t>{MSG_START_TRANSFER, MSG_START_TRANSFER}));
    // The download asks only for what its progress file lacks.
    auto r = half->NextSweepRequest();
    ASSERT_TRUE(r);
    // Requests number packs from 1, so the empty marks 5 and 7 to 19 become 6 and 8 to 20, the 14
    // packs still missing.
    std::vector<uint32_t> expected = {6};
    for (uint32_t n = 8; n <= 20; ++n) expected.push_back(n);
    EXPECT_EQ(Slots(*r), expected);
}

// ---------------------------------------------------------------- a whole download

TEST(TransferHostTest, AFileTravelsWholeBetweenTwoClients) {
    Client holder(100, 100), receiver(200, 100);
    // Both directions are needed: requests go from receiver to holder and the packs come back.
    holder.Meet(receiver);
    receiver.Meet(holder);
    // 250 full packs and one of 77 bytes make 251, so the short last pack is covered too.
    const auto bytes = PatternBytes(250 * kPackSize + 77, 9);
    WriteFile(holder.folder + "film.avi", bytes);
    auto share = holder.host->ShareFile(holder.folder + "film.avi", nullptr);
    ASSERT_EQ(share.result, ShareResult::kShared);
    auto down = receiver.host->Download(Film(share.job->FileId(), "film.avi", bytes.size()));
    ASSERT_EQ(down.result, DownloadResult::kStarted);
    // What the server tells each of the other.
    holder.host->ProcessStartTransFile(PartnerRecord(share.job->FileId(), 200, 0));
    receiver.host->ProcessStartTransFile(PartnerRecord(share.job->FileId(), 100, 100));

    // The holder needs no workers here: its shared job answers the requests that the receiver's
    // workers send.
    receiver.host->StartWorkers();
    ASSERT_TRUE(WaitFor([&] {
        // Each poll runs a progress pass itself, so the wait for completion does not hang on when
        // another thread would do it.
        receiver.host->RunProgressPass();
        return down.job->Complete();
    }));
    receiver.host->StopWorkers();
    EXPECT_EQ(ReadFile(down.job->LocalPath()), bytes);
    EXPECT_EQ(down.job->ReceivedCount(), 251u);
    // A lower bound, since a pack may be asked for and sent more than once, but every one must go
    // out at least once.
    EXPECT_GE(share.job->Counters().packsSent.load(), 251u);
    EXPECT_GE(down.job->Counters().requestsSent.load(), 3u);
    // The holder's thread sends to the receiver: it stops before the receiver goes.
    share.job->StopTrans(false);
}

}  // namespace
