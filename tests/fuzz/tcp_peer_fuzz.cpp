// libFuzzer target: the TCP peer packets, read by both ends of a peer connection. The first byte
// picks the end, the rest is the stream that reaches it:
//  - even: an accepted connection of a running AcceptedConnections (on this process's own
//    loopback address), beside a connection on which kPeer announced itself, so that passing on
//    is reached;
//  - odd: an outgoing connection (CTcpTransferSocketClient) of kClient, over a socket pair, with
//    a TransferHost taking the packets addressed to it.
// Either loop must read to the end of the stream, or drop it, and end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/transfer/AcceptedConnections.h"
#include "client/transfer/TcpTransfer.h"
#include "client/transfer/TcpTransferSocket.h"
#include "client/transfer/TransferHost.h"
#include "tests/fuzz/FuzzScenario.h"
#include "tests/fuzz/FuzzSockets.h"

namespace {

// The loop's end sets a flag and signals nothing this side can block on. It takes tens of
// microseconds, far less than a sleep's wake-up on a busy machine: the first stretch yields.
template <class Done>
void WaitUntil(Done done) {
    const auto start = std::chrono::steady_clock::now();
    const auto spin = start + std::chrono::milliseconds(5);
    const auto end = start + std::chrono::seconds(20);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now > end) std::abort();  // the loop stalled
        if (now < spin)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Every connection from one address: an input may take kPeer's name over only from kPeer's own
// address.
int Connect() {
    return fuzz::ConnectTcp(fuzz::OwnLoopbackAddress(), kRelayTcpPort, fuzz::SourceAddress(0));
}

struct World {
    TransferHost host;
    AcceptedConnections accepted{AcceptedConnectionsLink{[] { return fuzz::kClient; },
                                                         [] { return 0; }, fuzz::OwnLoopbackAddress(),
                                                         kRelayTcpPort}};
    CTcpTransfer outgoing{TcpTransferLink{.self = [] { return fuzz::kClient; }}};
    int peer = -1;

    World() {
        accepted.SetPacketSink(&host);
        outgoing.SetPacketSink(&host);
        accepted.StartTransmitServer();
        if (!accepted.Listening()) fuzz::HarnessFault("listener");
        peer = Connect();
        Announce();
    }

    // kPeer announces itself on a connection of its own.
    void Announce() {
        const auto echo = MakePeerPacket(kPacketEcho, fuzz::kPeer, 0);
        fuzz::SendAll(peer, echo);
        WaitUntil([this] { return accepted.Holds(fuzz::kPeer); });
    }

    void Accepted(std::span<const uint8_t> stream) {
        if (!accepted.Holds(fuzz::kPeer)) {
            // An input took its name over (from the same address) and ended: kPeer comes back.
            close(peer);
            peer = Connect();
            Announce();
        }
        // The stream waits in the socket until the listener has taken the connection.
        int fd = Connect();
        fuzz::SendAll(fd, stream);
        shutdown(fd, SHUT_WR);
        // The connection is dropped (hung up) when its loop ends, whatever it was sent back.
        WaitUntil([&] {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 100) > 0 && fuzz::PeerHasClosed(fd);
        });
        close(fd);
        // What was passed on to kPeer is read away.
        (void)fuzz::PeerHasClosed(peer);
    }

    void Outgoing(std::span<const uint8_t> stream) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            fuzz::HarnessFault("socket pair");
        fuzz::SendAll(fds[1], stream);
        shutdown(fds[1], SHUT_WR);
        {
            CTcpTransferSocketClient connection(outgoing, fuzz::kClient);
            if (!connection.Attach(fds[0]) || !connection.StartReceiving(0)) std::abort();
            WaitUntil([&] { return connection.LoopEnded(); });
        }
        close(fds[1]);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size == 0) return 0;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    if (data[0] % 2 == 0)
        world.Accepted(stream);
    else
        world.Outgoing(stream);
    return 0;
}
