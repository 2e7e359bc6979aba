// libFuzzer target: the datagram handlers of the client's fourteen UDP sockets, over the real
// UdpTransport as their owner (route table, learned ports, relay list), with the room's
// broadcast taking the room video and sound pairs and a TransferHost the transfer pair, as the
// client connects them. The input is datagram records (FuzzScenario.h); each record's selector
// picks the socket kind and the source address (UdpFuzzKit.h). The peer kPeer is online with
// every port known and holds the room's token.
#include "client/rooms/CinemaBroadcast.h"
#include "client/rooms/CinemaMediaLink.h"
#include "client/transfer/TransferHost.h"
#include "client/transfer/TransferUdpLink.h"
#include "client/udp/UdpTransport.h"
#include "tests/fuzz/FuzzScenario.h"
#include "tests/fuzz/UdpFuzzKit.h"

namespace {

OnlineUser Peer() {
    OnlineUser peer;
    peer.clientNumber = fuzz::kPeer;
    peer.userId = 2;
    peer.address = fuzz::kPeerAddress;
    for (int k = 1; k <= kSocketKindCount; ++k) peer.SetPort(k, 30000 + k);
    return peer;
}

// A visible room of this client and kPeer, whose token kPeer holds.
struct Room : IBroadcastRoom {
    std::vector<OnlineUser> BroadcastMembers() override { return {Peer()}; }
    uint32_t BroadcastSelf() override { return fuzz::kClient; }
    uint32_t BroadcastHolder() override { return fuzz::kPeer; }
    bool BroadcastVisible() override { return true; }
};

struct World {
    SessionTables tables;
    UdpTransport transport{tables,
                           UdpServerLink{[](const ServerMsgHeader&) { return 0; },
                                         [] { return std::string(fuzz::kServerAddress); }},
                           fuzz::kOwnAddress};
    TransferHost transfers;
    Room room;
    UdpMediaSender sender{transport};
    // One broadcast for the whole run, as a running room keeps one across all its datagrams.
    CinemaBroadcast broadcast{room, sender, nullptr, nullptr};

    World() {
        SetUdpSendPause(0);
        tables.clientNumber = fuzz::kClient;
        transport.AddTransmitServer(fuzz::kRelayAddress);
        ConnectTransferPackets(transport, transfers);
        ConnectBroadcastPackets(transport, [this] { return &broadcast; });
    }
    // Every input meets the same room: the frames and sound of earlier inputs are dropped, as
    // when the token changes hands.
    void Reset() {
        broadcast.ClearMediaData();
        std::lock_guard g(tables.lock);
        tables.onlineUsers.clear();
        tables.onlineUsers[fuzz::kPeer] = Peer();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    world.Reset();
    fuzz::HandleRecords({data, size},
                        [](int kind) -> auto& { return world.transport.Sockets().Socket(kind); });
    return 0;
}
