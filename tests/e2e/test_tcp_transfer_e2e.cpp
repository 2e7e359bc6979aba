// A shared film reaching a receiver that has no UDP path to the holder. nftables drops every UDP
// datagram between the two and to the relay client, and the server hears no UDP from them: the
// only way left is TCP, through the relay client's listener, which the two reach by the
// connect-back (the server's own listener is out of their reach too). A second case drops a tenth of the datagrams to the receiver at random. The
// rules would touch the whole machine, so the tests run only inside a private network namespace
// (CTest starts them under `unshare -n`).
//
// The jobs come the way a restarted client finds them: from FileList.dat in its profile (the
// holder's share and the receiver's download of the same file id).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "client/platform/LocalFiles.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/FileKit.h"
#include "tests/e2e/NamespaceKit.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

constexpr int kRelayHost = 2, kHolderHost = 3, kReceiverHost = 4;
constexpr uint32_t kFileId = 0x5E0A1234;
const char* const kTable = "tolvane_tcp_transfer_test";

std::string Address(int host) { return e2e::HostAddress(host); }

// Input-hook rules of one table (an output drop would fail the sender's sendto instead).
bool NftRules(const std::vector<std::string>& rules) {
    Shell(std::string("nft delete table inet ") + kTable);
    if (!Shell(std::string("nft add table inet ") + kTable) ||
        !Shell(std::string("nft add chain inet ") + kTable +
               " in '{ type filter hook input priority 0; }'"))
        return false;
    for (const std::string& r : rules)
        if (!Shell(std::string("nft add rule inet ") + kTable + " in " + r)) return false;
    return true;
}

std::string DropUdp(int from, int to) {
    return "ip saddr " + Address(from) + " ip daddr " + Address(to) + " meta l4proto udp drop";
}

json Job(Client* c) {
    for (auto& t : c->State().value("transfers", json::array()))
        if (t.value("file_id", 0u) == kFileId) return t;
    return json();
}

// What a client knows of its TCP routes, for failure messages.
json TcpState(Client* c) {
    json s = c->State();
    return {{"relays", s["relay_candidates"]}, {"hosts", s["tcp_hosts"]},
            {"peers", s["tcp_peers"]}, {"routes", s["routes"]}};
}

class TcpTransferE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
        if (!PrivateNetworkNamespace())
            GTEST_SKIP() << "needs a private network namespace (run under unshare -n)";
        if (!Shell("nft --version")) GTEST_SKIP() << "no nft";
    }

    // A profile with the fastest pacing and, when `entry` names a job, FileList.dat holding it.
    std::string Profile(const std::string& name, const FileListEntry* entry) {
        const std::string profile = h_.Root() + "/" + name;
        fs::create_directories(profile + "/down");
        OptionData fast;
        fast.downloadSpeed = 100;
        fast.udpUploadSpeed = 1;
        fast.tcpUploadSpeed = 1;
        fast.downloadFolder = profile + "/down/";
        EXPECT_TRUE(fast.Save(profile));
        if (entry) {
            EXPECT_TRUE(SaveFileList(profile, {*entry}));
        }
        return profile;
    }

    Client* Start(int host, const std::string& profile) {
        ClientOptions o;
        o.host = host;
        o.profile = profile;
        Client* c = h_.StartClient(o);
        if (c && !EnterAsGuest(c)) {
            ADD_FAILURE() << c->Name() << " did not get in\n" << c->Logs();
            return nullptr;
        }
        return c;
    }

    // The holder's share and the receiver's download of one random file; returns the paths.
    std::pair<std::string, std::string> Jobs(size_t bytes, std::string& holderProfile,
                                             std::string& receiverProfile) {
        const std::string film = h_.Root() + "/tcp-reel.bin";
        WriteRandomFile(film, bytes, 34);
        FileListEntry share{kFileId, FileListEntry::kShare, true, "tcp-reel.bin", film,
                            static_cast<uint32_t>(bytes)};
        holderProfile = Profile("holder", &share);
        receiverProfile = h_.Root() + "/receiver";
        FileListEntry download{kFileId, FileListEntry::kDownload, false, "tcp-reel.bin",
                               receiverProfile + "/down/tcp-reel.bin",
                               static_cast<uint32_t>(bytes)};
        Profile("receiver", &download);
        return {film, download.path};
    }

    Harness h_;
};

TEST_F(TcpTransferE2E, WithoutUdpTheFilmTravelsOverTheRelaysListenerByConnectBack) {
    // No UDP between holder and receiver, nor between them and the relay client; and the
    // server's own listener, the last resort when no relay is known yet, out of their reach.
    const std::string toServerListener =
        " ip daddr " + e2e::ServerAddress() + " tcp dport 9851 drop";
    if (!NftRules({DropUdp(kHolderHost, kReceiverHost), DropUdp(kReceiverHost, kHolderHost),
                   DropUdp(kHolderHost, kRelayHost), DropUdp(kRelayHost, kHolderHost),
                   DropUdp(kReceiverHost, kRelayHost), DropUdp(kRelayHost, kReceiverHost),
                   "ip saddr " + Address(kHolderHost) + toServerListener,
                   "ip saddr " + Address(kReceiverHost) + toServerListener}))
        GTEST_SKIP() << "nft rules not permitted here";
    ASSERT_TRUE(h_.StartServer(R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1}],
  "relay_policy": "auto", "ignore_udp_from": [")" + Address(kHolderHost) + R"(", ")" +
                              Address(kReceiverHost) + R"("]
})"));

    Client* relay = Start(kRelayHost, Profile("relay", nullptr));
    ASSERT_NE(relay, nullptr);
    ASSERT_TRUE(WaitFor([&] { return relay->State()["tcp_listening"] == true; }, Ms(20000)))
        << relay->State();

    const size_t bytes = 3 * 1048576 + 517;
    std::string holderProfile, receiverProfile;
    const auto [film, received] = Jobs(bytes, holderProfile, receiverProfile);
    Client* holder = Start(kHolderHost, holderProfile);
    Client* receiver = Start(kReceiverHost, receiverProfile);
    ASSERT_TRUE(holder && receiver);
    ASSERT_EQ(receiver->State()["udp_blocked"], true);

    // Both meet each other at the TCP route by connect-back and reach each other through the
    // relay's listener.
    const std::string nh = NumberText(holder), nr = NumberText(receiver);
    ASSERT_TRUE(WaitFor([&] { return RouteIs(receiver, nh, 3) && RouteIs(holder, nr, 3); },
                        Ms(60000), Ms(200)))
        << holder->State()["routes"] << receiver->State()["routes"];
    ASSERT_TRUE(WaitFor(
        [&] {
            const json accepted = relay->State()["tcp_accepted"];
            return accepted.contains(nh) && accepted.contains(nr);
        },
        Ms(30000)))
        << relay->State()["tcp_accepted"] << "\nholder: " << TcpState(holder)
        << "\nreceiver: " << TcpState(receiver);

    // The whole file arrives, byte for byte, with every pack passed on by the relay.
    ASSERT_TRUE(WaitFor([&] { return Job(receiver).value("complete", false); }, Ms(240000),
                        Ms(500)))
        << Job(receiver) << "\nrelay: " << relay->State()["tcp_forwarded"];
    EXPECT_EQ(Sha256(received), Sha256(film));
    const uint64_t forwarded = relay->State().value("tcp_forwarded", 0u);
    const uint64_t packs = (bytes + 1023) / 1024;
    std::cout << "through the relay's listener: " << forwarded << " packets for " << packs
              << " packs\n";
    EXPECT_GE(forwarded, packs);
}

TEST_F(TcpTransferE2E, ATenthOfTheReceiversDatagramsLostTheFilmStillArrivesWhole) {
    if (!NftRules({"ip daddr " + Address(kReceiverHost) +
                   " meta l4proto udp numgen random mod 10 0 drop"}))
        GTEST_SKIP() << "nft rules not permitted here";
    ASSERT_TRUE(h_.StartServer(R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1}]
})"));
    const size_t bytes = 3 * 1048576 + 517;
    std::string holderProfile, receiverProfile;
    const auto [film, received] = Jobs(bytes, holderProfile, receiverProfile);
    Client* holder = Start(kHolderHost, holderProfile);
    Client* receiver = Start(kReceiverHost, receiverProfile);
    ASSERT_TRUE(holder && receiver);
    ASSERT_TRUE(WaitFor([&] { return Job(receiver).value("complete", false); }, Ms(240000),
                        Ms(500)))
        << Job(receiver);
    EXPECT_EQ(Sha256(received), Sha256(film));
    const json job = Job(receiver);
    std::cout << "with a tenth lost: " << job.value("packs_received", 0u) << " packs received, "
              << job.value("requests_sent", 0u) << " requests\n";
}

}  // namespace
