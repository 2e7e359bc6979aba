// libFuzzer target: a peer connection to a running RelayListener (on this process's own loopback
// address, port 9851) that sends the input as its byte stream, beside a joined client 2 that
// receives whatever is passed on. The listener must read the stream to its end, or drop the
// connection, and carry on. Client 2's connection lasts across inputs; it is made again only
// when an input took its place.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "server/RelayListener.h"
#include "tests/fuzz/FuzzSockets.h"

namespace {

int Connect() {
    return fuzz::ConnectTcp(fuzz::OwnLoopbackAddress(), kRelayTcpPort, fuzz::NextSourceAddress());
}

struct World {
    asio::io_context io;
    RelayListener listener{io};
    int peer = -1;

    World() {
        RelayListenerOptions o;
        o.address = fuzz::OwnLoopbackAddress();
        o.log = [](std::string_view) {};
        std::string error;
        if (!listener.Start(o, &error)) fuzz::HarnessFault(("listener: " + error).c_str());
    }

    // Runs the listener's handlers as they become ready until `done`; a listener that never
    // gets there on an input has stalled on it.
    template <class Done>
    void PumpUntil(Done done, const char* what) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                std::fprintf(stderr, "relay_listener_fuzz: the listener stalled: %s\n", what);
                std::abort();
            }
            if (io.stopped()) io.restart();
            io.run_one_for(std::chrono::milliseconds(5));
        }
    }

    // Client 2 joined on a connection of its own, and only that connection open.
    void EnsurePeer() {
        if (peer >= 0 && listener.IsJoined(2) && listener.ConnectionCount() == 1 &&
            !fuzz::PeerHasClosed(peer))
            return;
        if (peer >= 0) close(peer);
        PumpUntil([this] { return listener.ConnectionCount() == 0; }, "client 2's old connection");
        peer = Connect();
        TransferHeader echo;
        echo.code = kPacketEcho;
        echo.sender = 2;
        fuzz::SendAll(peer, echo.Packed());
        PumpUntil([this] { return listener.IsJoined(2); }, "client 2's echo");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    world.EnsurePeer();
    const size_t before = world.listener.counters().accepted;
    int fuzz = Connect();
    world.PumpUntil([&] { return world.listener.counters().accepted > before; }, "accept");
    fuzz::SendAll(fuzz, std::span<const uint8_t>(data, size));
    shutdown(fuzz, SHUT_WR);
    // The end of its stream always ends the fuzzed connection; what it was sent is read away,
    // and so is what was passed on to client 2.
    world.PumpUntil([&] { return fuzz::PeerHasClosed(fuzz); }, "the end of the stream");
    (void)fuzz::PeerHasClosed(world.peer);
    close(fuzz);
    return 0;
}
