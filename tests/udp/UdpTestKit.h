#pragma once

// Helpers of the socket tests: real sockets on loopback addresses 127.0.0.100 to 127.0.0.130,
// one range of them per test so that tests can run side by side.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/session/SessionTables.h"
#include "client/udp/UdpTransport.h"

namespace udptest {

inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Nobody listens there: the server side of the transports under test.
inline constexpr const char* kNoServer = "127.0.0.129";

// One client's UDP side with its own tables.
struct TestClient {
    SessionTables tables;
    std::vector<ServerMsgHeader> sent;  // server messages, under `sentLock`
    std::mutex sentLock;
    std::unique_ptr<UdpTransport> udp;

    TestClient(const std::string& address, uint32_t clientNumber) {
        tables.clientNumber = clientNumber;
        UdpServerLink link;
        link.sendServerMsg = [this](const ServerMsgHeader& h) {
            std::lock_guard guard(sentLock);
            sent.push_back(h);
            return SOCK_OK;
        };
        link.serverHost = [] { return std::string(kNoServer); };
        udp = std::make_unique<UdpTransport>(tables, link, address);
    }

    // The record others keep of this client, as the server would hand it out.
    OnlineUser Record() {
        OnlineUser u;
        u.clientNumber = tables.clientNumber;
        u.address = udp->BindAddress();
        for (int k = 1; k <= kSocketKindCount; ++k) u.SetPort(k, udp->Sockets().Port(k));
        return u;
    }
};

// A plain socket to poke the sockets under test with.
struct Prober : CUdpBaseSocket {
    bool Open(const std::string& address) { return Bind(address, 0); }
    void Raw(const std::vector<uint8_t>& bytes, const std::string& host, uint16_t port) {
        const uint8_t none = 0;
        SendTo(bytes.empty() ? &none : bytes.data(), bytes.size(), host, port);
    }
    // Waits for one datagram; empty when none came.
    std::vector<uint8_t> Receive(int timeoutMs, sockaddr_in* from = nullptr) {
        std::vector<uint8_t> buf(2048);
        sockaddr_in src{};
        size_t n = 0;
        const bool got = WaitFor(
            [&] { return ReceiveData(buf.data(), buf.size(), src, n) == SOCK_OK; }, timeoutMs);
        if (!got) return {};
        if (from) *from = src;
        buf.resize(n);
        return buf;
    }
};

}  // namespace udptest
