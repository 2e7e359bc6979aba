/*
 * One background thread polls the listening socket and at most one client, and gathers received
 * bytes in a buffer that Parse cuts into messages. Each whole message goes into log_, where the
 * test thread finds it through WaitFor, Count and Codes. In the other direction the test builds
 * bytes with RawHeader or RawMessage and hands them to Send on its own thread. The log and the
 * client's descriptor are therefore shared between threads, each behind its own mutex.
 */
#pragma once

// A scripted stand-in for the central server: listens on one loopback address, records every
// message a client sends and lets the test write raw bytes back. The framing is written out
// by hand here on purpose, so the client's own codec is checked against independent bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Parse queues a message only once its payload is complete, so in logged records length equals
// payload.size().
struct RawMsg {
    uint16_t code = 0;
    uint16_t length = 0;
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    std::string text;  // up to 20 bytes, stops at the first zero
    uint32_t sender = 0;
    uint32_t receiver = 0;
    std::vector<uint8_t> payload;
};

// Stores the low byte first: 0x1234 becomes 34 12. The bytes are overwritten in place, so b must
// already reach past at + 1.
inline void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
inline void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
inline uint32_t GetU32(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift, since shifting it by 24 as an int
    // could reach the sign bit. Bytes 01 02 00 00 give 513.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

// Header bytes with `length` as the payload length field (which need not match the payload).
inline std::vector<uint8_t> RawHeader(uint16_t code, uint16_t length, int32_t a1 = 0,
                                      int32_t a2 = 0, const std::string& text = {},
                                      uint32_t sender = 0, uint32_t receiver = 0) {
    std::vector<uint8_t> b(40, 0);
    PutU16(b, 0, code);
    PutU16(b, 2, length);
    PutU32(b, 4, uint32_t(a1));
    PutU32(b, 8, uint32_t(a2));
    // Text takes bytes 12 to 31. Longer text is cut at 20 bytes with no terminator, and shorter
    // text is followed by the zeros already in b.
    memcpy(b.data() + 12, text.data(), std::min<size_t>(20, text.size()));
    PutU32(b, 32, sender);
    PutU32(b, 36, receiver);
    return b;
}

inline std::vector<uint8_t> RawMessage(uint16_t code, const std::vector<uint8_t>& payload,
                                       int32_t a1 = 0, int32_t a2 = 0,
                                       const std::string& text = {}, uint32_t sender = 0,
                                       uint32_t receiver = 0) {
    // The length field has 16 bits, so it matches the payload only up to 65535 bytes.
    auto b = RawHeader(code, uint16_t(payload.size()), a1, a2, text, sender, receiver);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

class FakeServer {
public:
    FakeServer(const std::string& ip, uint16_t port) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets a later test bind the same port while connections of an earlier server still linger
        // in TIME_WAIT.
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              listen(listen_, 4) == 0;
        // Started last, in the body, because Run uses the listening socket and members declared
        // after thread_, which all exist by now.
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeServer() {
        stop_ = true;
        // The join comes before the sockets are closed, as Run uses both until it sees stop_. An
        // idle poll delays that by about 20 ms at most.
        thread_.join();
        DropClient();
        close(listen_);
    }
    bool Listening() const { return ok_; }

    // Waits for the next message with `code` from the client, discarding none of the others.
    std::optional<RawMsg> WaitFor(uint16_t code, int timeoutMs = 3000) {
        std::unique_lock lk(mu_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t i = seen_; i < log_.size(); ++i) {
                if (log_[i].code == code) {
                    seen_ = i + 1;
                    return log_[i];
                }
            }
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
                // A message may be logged just as the deadline passes. The lock is held again
                // here, so one last search catches it.
                for (size_t i = seen_; i < log_.size(); ++i)
                    if (log_[i].code == code) {
                        seen_ = i + 1;
                        return log_[i];
                    }
                return std::nullopt;
            }
        }
    }
    int Count(uint16_t code) {
        std::lock_guard lk(mu_);
        int n = 0;
        for (auto& m : log_) n += m.code == code;
        return n;
    }
    std::vector<uint16_t> Codes() {
        std::lock_guard lk(mu_);
        std::vector<uint16_t> c;
        for (auto& m : log_) c.push_back(m.code);
        return c;
    }
    void ClearLog() {
        std::lock_guard lk(mu_);
        log_.clear();
        // The cursor must go back with the log, or WaitFor would start beyond the new messages and
        // miss them.
        seen_ = 0;
    }
    int Accepted() const { return accepted_; }
    bool WaitConnected(int timeoutMs = 3000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (client_ >= 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool Send(const std::vector<uint8_t>& bytes) {
        // Holding sendMu_ keeps DropClient from closing the descriptor, and the system from
        // reusing its number, in the middle of a write.
        std::lock_guard lk(sendMu_);
        int fd = client_;
        if (fd < 0) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a
        // SIGPIPE that would end the test process.
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Closes the client's connection; the server keeps listening for the next one.
    void DropClient() {
        std::lock_guard lk(sendMu_);
        // The exchange hands the descriptor to one caller only. A second call gets -1 and closes
        // nothing, so the test, Run and the destructor may each call this.
        int fd = client_.exchange(-1);
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
    }

private:
    void Run() {
        std::vector<uint8_t> buf;
        while (!stop_) {
            int fd = client_;
            pollfd p[2] = {{listen_, POLLIN, 0}, {fd, POLLIN, 0}};
            // Without a client only the first entry is polled. The short timeout lets the loop
            // notice stop_ and a changed client_.
            int n = poll(p, fd >= 0 ? 2 : 1, 20);
            if (n <= 0) continue;
            if (p[0].revents & POLLIN) {
                int c = accept(listen_, nullptr, nullptr);
                if (c >= 0) {
                    DropClient();
                    // Half a message from the previous connection would shift the framing of
                    // everything the new client sends.
                    buf.clear();
                    client_ = c;
                    ++accepted_;
                }
                // p[1] still describes the client that was just replaced, so its events must not
                // be read.
                continue;
            }
            if (fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                uint8_t tmp[4096];
                ssize_t r = recv(fd, tmp, sizeof tmp, 0);
                if (r <= 0) {
                    // The test may already have dropped this client, so the connection is closed
                    // here only while it is still the current one.
                    if (client_ == fd) DropClient();
                    buf.clear();
                    continue;
                }
                buf.insert(buf.end(), tmp, tmp + r);
                Parse(buf);
            }
        }
    }
    void Parse(std::vector<uint8_t>& buf) {
        for (;;) {
            // TCP keeps no message borders: one read may hold several messages or part of one.
            // With a length field of 10, nothing is taken until 50 bytes are there, and the
            // remainder waits in buf for the next read.
            if (buf.size() < 40) return;
            size_t len = buf[2] | (buf[3] << 8);
            if (buf.size() < 40 + len) return;
            RawMsg m;
            m.code = buf[0] | (buf[1] << 8);
            m.length = uint16_t(len);
            m.arg1 = int32_t(GetU32(&buf[4]));
            m.arg2 = int32_t(GetU32(&buf[8]));
            m.text.assign(reinterpret_cast<const char*>(&buf[12]),
                          strnlen(reinterpret_cast<const char*>(&buf[12]), 20));
            m.sender = GetU32(&buf[32]);
            m.receiver = GetU32(&buf[36]);
            m.payload.assign(buf.begin() + 40, buf.begin() + 40 + len);
            buf.erase(buf.begin(), buf.begin() + 40 + len);
            {
                std::lock_guard lk(mu_);
                log_.push_back(std::move(m));
            }
            cv_.notify_all();
        }
    }

    int listen_ = -1;
    bool ok_ = false;
    std::atomic<int> client_{-1};
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // mu_ guards log_ and seen_ and is the mutex cv_ waits with; sendMu_ covers writing to and
    // closing the client's socket.
    std::mutex mu_, sendMu_;
    std::condition_variable cv_;
    std::deque<RawMsg> log_;
    size_t seen_ = 0;
};
