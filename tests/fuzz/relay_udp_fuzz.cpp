// libFuzzer target: the datagram handlers of the relay role's seven socket pairs, over a real
// CTransmitServer's registry, with the sockets bound so that confirmations and forwards are
// really sent. The input is datagram records (FuzzScenario.h); the selector picks the socket
// pair and the source address (UdpFuzzKit.h). Clients kClient and kPeer are registered first.
#include <cstdlib>
#include <memory>

#include "client/udp/TransmitServer.h"
#include "tests/fuzz/FuzzScenario.h"
#include "tests/fuzz/UdpFuzzKit.h"

namespace {

struct World {
    CTransmitServer server{TransmitServerLink{[](const ServerMsgHeader&) { return 0; },
                                              [] { return fuzz::kPeer; }, fuzz::kRelayAddress}};
    std::array<std::unique_ptr<CUdpBaseTransmitSocket>, 7> sockets{
        std::make_unique<CCinemaVideoTransmitSocket>(&server),
        std::make_unique<CCinemaAudioTransmitSocket>(&server),
        std::make_unique<CFriendMovieVideoTransmitSocket>(&server),
        std::make_unique<CFriendMovieAudioTransmitSocket>(&server),
        std::make_unique<CFriendVideoTransmitSocket>(&server),
        std::make_unique<CFriendAudioTransmitSocket>(&server),
        std::make_unique<CTransferTransmitSocket>(&server)};

    World() {
        SetUdpSendPause(0);
        for (auto& s : sockets)
            if (!s->Bind(fuzz::kRelayAddress, 0)) std::abort();
    }
    CUdpBaseTransmitSocket& Socket(int kind) { return *sockets[static_cast<size_t>(kind - 1) / 2]; }
    // Every socket of both clients echoes once, from the client's own address. A client that
    // stays registered does not echo before every datagram: the echoes are sent again only when
    // an input changed what the table holds for one of the two.
    void Register() {
        if (registered_ && Holds(fuzz::kClient) && Holds(fuzz::kPeer)) return;
        for (uint32_t client : {fuzz::kClient, fuzz::kPeer}) {
            in_addr a{};
            ResolveIPv4(client == fuzz::kClient ? fuzz::kOwnAddress : fuzz::kPeerAddress, a);
            for (int k = 1; k <= kSocketKindCount; ++k) {
                const sockaddr_in from = MakeSockAddr(a, static_cast<uint16_t>(30000 + k));
                if (FormOfKind(k) == HeaderForm::Media) {
                    const auto e = MakeMediaEcho(client, k);
                    Socket(k).Handle(e, from);
                } else {
                    const auto e = MakeTransferEcho(client, k);
                    Socket(k).Handle(e, from);
                }
            }
        }
        for (uint32_t client : {fuzz::kClient, fuzz::kPeer}) {
            const auto entry = server.Registry().Find(client);
            if (!entry) std::abort();
            (client == fuzz::kClient ? clientEntry_ : peerEntry_) = *entry;
        }
        registered_ = true;
    }

private:
    // The table's entry of `client` is still the one its echoes made.
    bool Holds(uint32_t client) const {
        const auto entry = server.Registry().Find(client);
        const OnlineUser& want = client == fuzz::kClient ? clientEntry_ : peerEntry_;
        if (!entry || entry->address != want.address) return false;
        for (int k = 1; k <= kSocketKindCount; ++k)
            if (entry->Port(k) != want.Port(k)) return false;
        return true;
    }
    bool registered_ = false;
    OnlineUser clientEntry_, peerEntry_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    world.Register();
    fuzz::HandleRecords({data, size}, [](int kind) -> auto& { return world.Socket(kind); });
    return 0;
}
