/*
 * Gives transfer tests a bounded wait, packet builders, raw sockets that play the other side, and
 * a sink that records what arrives. RawListener takes a connection and returns a bare descriptor,
 * which RawPeer::Adopt can own from then on. The sink's counters are locked, so a test can poll
 * them through WaitFor while another thread delivers packets.
 */
#pragma once

// Helpers of the TCP peer connection tests: real sockets on loopback addresses 127.0.0.140 to
// 127.0.0.149, all at the fixed listener port 9851.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/transfer/PeerLinks.h"
#include "client/transfer/TcpTransferSocket.h"
#include "protocol/PacketHeaders.h"
#include "protocol/ServerEndpoints.h"

namespace tcptest {

// Checks every 10 ms and once more after the deadline, so a condition that turns true during the
// last sleep still counts, and a timeout of 0 still gets one check.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline const std::string kRelay = "127.0.0.140";     // the listening client
inline const std::string kListener = "127.0.0.146";  // a scripted listener

// `length` is just the header field; the bytes that follow are set by `body`. The two are
// independent, so a packet can declare a length other than what it carries.
inline std::vector<uint8_t> Packet(uint16_t code, uint16_t length, uint32_t fileId,
                                   uint32_t pack, uint32_t sender, uint32_t addressee,
                                   size_t body = 0, uint8_t fill = 0) {
    TransferHeader h;
    h.code = code;
    h.length = length;
    h.fileId = fileId;
    h.packNumber = pack;
    h.sender = sender;
    h.addressee = addressee;
    // The whole buffer gets `fill`, then the header is packed over the front, leaving `fill` in
    // the body.
    std::vector<uint8_t> out(TransferHeader::kSize + body, fill);
    h.Pack(out);
    return out;
}

// `value` travels in the addressee field; there is no body.
inline std::vector<uint8_t> Echo(uint32_t sender, uint32_t value = 0) {
    return Packet(kPacketEcho, 0, 0, 0, sender, value);
}
// Carries kPackDataSize body bytes whatever `length` says, for file id 77.
inline std::vector<uint8_t> Data(uint32_t sender, uint32_t addressee, uint16_t length,
                                 uint32_t pack, uint8_t fill) {
    return Packet(kPacketPackData, length, 77, pack, sender, addressee, kPackDataSize, fill);
}
inline std::vector<uint8_t> Request(uint32_t requester, uint32_t asked, uint8_t fill) {
    return Packet(kPacketPackRequest, kPackRequestSize, 0, 0, requester, asked, kPackRequestSize,
                  fill);
}

// A plain TCP socket from a chosen loopback address, standing for another program.
class RawPeer {
public:
    RawPeer() = default;
    // A copy would hold the same descriptor and close it a second time.
    RawPeer(const RawPeer&) = delete;
    ~RawPeer() { Close(); }

    // Binding before connecting fixes the source address, so the far end sees the peer as `from`.
    // The local port stays 0, which lets the system pick a free one.
    bool Connect(const std::string& from, const std::string& to, uint16_t port = kRelayTcpPort) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &self.sin_addr);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        inet_pton(AF_INET, to.c_str(), &peer.sin_addr);
        return bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
               connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    }
    // Takes ownership: Close() or the destructor will close `fd`.
    void Adopt(int fd) { fd_ = fd; }
    void Close() {
        if (fd_ > 0) close(fd_);
        // Makes a second Close(), such as the destructor's, do nothing.
        fd_ = -1;
    }
    bool Send(const std::vector<uint8_t>& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. A partial send counts as failure.
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Exactly `n` bytes within the bound; empty when they did not come.
    std::vector<uint8_t> Receive(size_t n, int timeoutMs = 5000) {
        std::vector<uint8_t> out(n);
        size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < n) {
            // One deadline covers all pieces: with 5000 ms and a first piece after 1200, the next
            // poll may wait 3800.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            // Asks for no more than is still missing, so the bytes of a following packet stay in
            // the socket for the next call.
            ssize_t r = recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) return {};
            got += static_cast<size_t>(r);
        }
        return out;
    }
    std::optional<TransferHeader> ReceiveHeader(int timeoutMs = 5000) {
        auto b = Receive(TransferHeader::kSize, timeoutMs);
        if (b.empty()) return std::nullopt;
        return TransferHeader::Unpack(b);
    }
    // Nothing arrives within `ms` and the stream stays open.
    bool Quiet(int ms) {
        pollfd p{fd_, POLLIN, 0};
        // poll also reports a closed connection as readable, so just a plain timeout, 0, counts as
        // quiet.
        return poll(&p, 1, ms) == 0;
    }
    // The far end closed the connection.
    bool Closed(int timeoutMs = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t b[2048];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // Waits in slices of 50 ms to keep checking the deadline. Data still in the stream is
            // read and thrown away until the end or an error shows up, so it can't be received
            // afterwards.
            if (poll(&p, 1, 50) > 0) {
                ssize_t r = recv(fd_, b, sizeof b, 0);
                if (r <= 0) return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
};

// A scripted listener: accepts connections and hands them to the test.
class RawListener {
public:
    bool Listen(const std::string& address, uint16_t port = kRelayTcpPort) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Lets a later test bind the same fixed port while connections of an earlier one linger in
        // TIME_WAIT.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &self.sin_addr);
        return bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
               listen(fd_, 16) == 0;
    }
    ~RawListener() {
        if (fd_ > 0) close(fd_);
    }
    // The next connection within the bound, or -1.
    int Accept(int timeoutMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return -1;
        // The caller owns the returned descriptor and has to close it or pass it to
        // RawPeer::Adopt.
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Whether a connection is waiting to be taken.
    bool Pending(int ms) {
        // Only looks: the connection stays queued for Accept().
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

private:
    int fd_ = -1;
};

// Records what the transfers would get.
class FakeSink : public ITransferPacketSink {
public:
    struct Pack {
        uint32_t fileId, length, packNumber, sender;
        std::vector<uint8_t> data;
    };
    void OnPackRequest(std::span<const uint8_t> body) override {
        std::lock_guard g(lock_);
        // Copies the bytes, since a span doesn't own them and they may be gone after the call.
        requests.emplace_back(body.begin(), body.end());
    }
    void SaveDataToFile(uint32_t fileId, std::span<const uint8_t> data, uint32_t length,
                        uint32_t packNumber, uint32_t sender) override {
        std::lock_guard g(lock_);
        // Keeps the announced `length` next to the data, so a test can compare it with the data's
        // real size.
        packs.push_back({fileId, length, packNumber, sender, {data.begin(), data.end()}});
    }
    void OnFirbidTransFile(uint32_t fileId) override {
        std::lock_guard g(lock_);
        forbidden.push_back(fileId);
    }
    size_t Requests() {
        std::lock_guard g(lock_);
        return requests.size();
    }
    size_t Packs() {
        std::lock_guard g(lock_);
        return packs.size();
    }
    size_t Forbidden() {
        std::lock_guard g(lock_);
        return forbidden.size();
    }
    // These vectors are public but not locked here; read them directly once the expected count is
    // reached and no more packets are coming.
    std::vector<std::vector<uint8_t>> requests;
    std::vector<Pack> packs;
    std::vector<uint32_t> forbidden;

private:
    std::mutex lock_;
};

}  // namespace tcptest
