// Relay forwarding rate: datagrams one relay socket forwards per second, against the bound that
// the pause after each forward sets (1000 / pause). Run by hand:
//   relay_forward_bench [address=127.0.0.125] [seconds=3]
// A sender keeps the relay's room video socket busy with datagrams for one registered receiver;
// the receiver counts what arrives. Once with the default pause (5 ms), once with 1 ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/udp/TransmitServer.h"

namespace {

struct Plain : CUdpBaseSocket {
    using UdpSocketCore::SendDatagram;
};

double Measure(const std::string& address, int pauseMs, double seconds) {
    SetUdpSendPause(pauseMs);
    CTransmitServer relay(TransmitServerLink{[](const ServerMsgHeader&) { return SOCK_OK; },
                                             [] { return 0u; }, address});
    if (!relay.Start()) {
        std::fprintf(stderr, "cannot bind the relay ports on %s\n", address.c_str());
        std::exit(1);
    }
    Plain receiver, sender;
    if (!receiver.Bind(address, 0) || !sender.Bind(address, 0)) std::exit(1);
    in_addr a{};
    ResolveIPv4(address, a);
    // The receiver's room video in socket registers (kind 2 at the relay's 8849).
    const auto echo = MakeMediaEcho(2002, 2);
    receiver.SendDatagram(echo.data(), echo.size(), MakeSockAddr(a, 8849));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::atomic<bool> stop{false};
    std::thread blaster([&] {
        MediaHeader h;
        h.code = 1081;
        h.sender = 1001;
        h.addressee = 2002;
        std::vector<uint8_t> d(1048);
        h.Pack(d);
        const sockaddr_in to = MakeSockAddr(a, 8850);
        // Well above either bound, so the relay always has a datagram waiting.
        while (!stop) {
            for (int i = 0; i < 20; ++i) sender.SendDatagram(d.data(), d.size(), to);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    std::vector<uint8_t> buf(2048);
    auto drain = [&](double secs) {
        long n = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
        while (std::chrono::steady_clock::now() < end) {
            sockaddr_in from{};
            size_t count = 0;
            if (receiver.ReceiveData(buf.data(), buf.size(), from, count) == SOCK_OK)
                ++n;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return n;
    };
    drain(0.5);  // warm-up
    const long got = drain(seconds);
    stop = true;
    blaster.join();
    return static_cast<double>(got) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string address = argc > 1 ? argv[1] : "127.0.0.125";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    for (int pause : {5, 1}) {
        const double rate = Measure(address, pause, seconds);
        const double bound = 1000.0 / pause;
        std::printf("pause %d ms: %.0f datagrams/s forwarded, bound %.0f, ratio %.2f\n", pause,
                    rate, bound, rate / bound);
    }
    return 0;
}
