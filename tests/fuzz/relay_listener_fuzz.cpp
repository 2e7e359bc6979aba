// libFuzzer target: a peer connection to a running RelayListener (127.0.0.50:9851) that sends
// the input as its byte stream, beside a joined client 2 that receives whatever is passed on.
// The listener must read the stream to its end, or drop the connection, and carry on.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <span>

#include "server/RelayListener.h"
#include "tests/fuzz/FuzzSockets.h"

namespace {

constexpr const char* kListenAddr = "127.0.0.50";

int Connect() { return fuzz::ConnectTcp(kListenAddr, kRelayTcpPort); }

struct World {
    asio::io_context io;
    RelayListener listener{io};

    World() {
        RelayListenerOptions o;
        o.address = kListenAddr;
        o.log = [](std::string_view) {};
        if (!listener.Start(o)) std::abort();
    }
    template <class Done>
    void PumpUntil(Done done) {
        for (int i = 0; i < 20000 && !done(); ++i) {
            io.poll();
            if (!done()) usleep(10);
        }
        if (!done()) std::abort();  // the listener stalled on this input
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    int peer = Connect();
    TransferHeader echo;
    echo.code = kPacketEcho;
    echo.sender = 2;
    fuzz::SendAll(peer, echo.Packed());
    world.PumpUntil([] { return world.listener.IsJoined(2); });

    int fuzz = Connect();
    world.PumpUntil([] { return world.listener.ConnectionCount() == 2; });
    fuzz::SendAll(fuzz, std::span<const uint8_t>(data, size));
    shutdown(fuzz, SHUT_WR);
    // The end of its stream always ends the fuzzed connection.
    world.PumpUntil([] { return world.listener.ConnectionCount() <= 1; });
    close(fuzz);
    close(peer);
    world.PumpUntil([] { return world.listener.ConnectionCount() == 0; });
    return 0;
}
