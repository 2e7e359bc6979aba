#pragma once

// Drives the real tolvane-server binary over loopback: one server process per test on its own
// 127.0.33.N address (the ports are fixed, and ctest runs tests in parallel), and scripted
// clients speaking the shared wire records.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Gbk.h"
#include "protocol/PacketHeaders.h"
#include "protocol/ServerEndpoints.h"
#include "protocol/ServerMsg.h"

struct Msg {
    ServerMsgHeader h;
    std::vector<uint8_t> payload;
};

inline std::string G(const char* utf8) { return Gbk::FromUtf8(utf8); }

inline std::string PayloadText(const Msg& m) { return ReadTextField(m.payload); }

inline std::string TestAddress(int n) { return "127.0.33." + std::to_string(n); }

inline sockaddr_in SockAddr(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

class TestServer {
public:
    // `config` is the JSON text of the configuration; `db` a path or ":memory:".
    TestServer(std::string address, const std::string& config, std::string db = ":memory:")
        : address_(std::move(address)) {
#ifdef TOLVANE_SERVER_BINARY
        std::string binary = TOLVANE_SERVER_BINARY;
#else
        const char* build = std::getenv("TOLVANE_BUILD_DIR");
        std::string binary = std::string(build ? build : ".") + "/server/tolvane-server";
#endif
        std::string stem = "/tmp/tolvane-server-test-" + address_ + "-" + std::to_string(getpid());
        configPath_ = stem + ".json";
        logPath_ = stem + ".log";
        std::ofstream(configPath_) << config;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            execl(binary.c_str(), binary.c_str(), "--address", address_.c_str(), "--db", db.c_str(),
                  "--config", configPath_.c_str(), "--fast-hash", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once the message port takes connections.
        for (int i = 0; i < 200; ++i) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = SockAddr(address_, kServerTcpPort);
            bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
            if (ok) return;
            if (!Alive()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("tolvane-server did not start: " + Log());
    }
    ~TestServer() {
        if (pid_ > 0 && Alive()) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        unlink(configPath_.c_str());
        unlink(logPath_.c_str());
    }
    bool Alive() {
        if (exited_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }
    // Stops with SIGTERM; returns the exit status (0 is a clean stop).
    int Stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Log() const {
        std::ifstream in(logPath_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    const std::string& address() const { return address_; }
    // Writes `config` over the configuration file and sends SIGHUP; true once the log has one
    // more reload or refusal line than before.
    bool Reload(const std::string& config, int ms = 10000) {
        auto count = [this] {
            std::string log = Log();
            size_t n = 0;
            for (const char* mark : {"configuration reloaded", "configuration kept"})
                for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
                    ++n;
            return n;
        };
        size_t before = count();
        std::ofstream(configPath_, std::ios::trunc) << config;
        kill(pid_, SIGHUP);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (count() > before) return true;
            if (!Alive()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string address_, configPath_, logPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

class TestClient {
public:
    // Connects from the server's own address (so the relay policy sees one machine) and greets
    // with `clientNumber` unless it is 0.
    TestClient(const TestServer& server, uint32_t clientNumber, const std::string& from = {})
        : TestClient(server.address(), clientNumber, from) {}
    // The same for a server that something else started (the end-to-end harness).
    TestClient(const std::string& serverAddress, uint32_t clientNumber,
               const std::string& from = {})
        : cn_(clientNumber) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local = SockAddr(from.empty() ? serverAddress : from, 0);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in a = SockAddr(serverAddress, kServerTcpPort);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (cn_) Send(Header(MSG_GREETING, static_cast<int32_t>(cn_)));
    }
    ~TestClient() { close(fd_); }
    TestClient(const TestClient&) = delete;

    uint32_t cn() const { return cn_; }

    static ServerMsgHeader Header(uint16_t code, int32_t a1 = 0, int32_t a2 = 0,
                                  std::string text = {}, uint32_t sender = 0,
                                  uint32_t receiver = 0) {
        return MakeServerMsgHeader(code, a1, a2, text, sender, receiver);
    }
    void Send(const ServerMsgHeader& h, std::span<const uint8_t> payload = {}) {
        SendRaw(BuildServerMsg(h, payload));
    }
    void SendRaw(std::span<const uint8_t> bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // The next message with `code` within `ms`; other messages are kept for later waits.
    std::optional<Msg> Wait(uint16_t code, int ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (auto it = backlog_.begin(); it != backlog_.end(); ++it)
                if (it->h.code == code) {
                    Msg m = std::move(*it);
                    backlog_.erase(it);
                    return m;
                }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadOne(static_cast<int>(left.count()))) return std::nullopt;
        }
    }
    // True once the server has handled everything this connection sent before: one connection's
    // messages are handled in order, those of two connections in either order.
    bool Handled() {
        Send(Header(MSG_VERSIONS, 0, 0, {}, cn_));
        return Wait(MSG_VERSIONS, 10000).has_value();
    }
    // True when no message with `code` arrives within `ms`.
    bool Quiet(uint16_t code, int ms = 300) { return !Wait(code, ms).has_value(); }
    // Whether the server closed the connection within `ms`.
    bool Closed(int ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                uint8_t b[4096];
                if (recv(fd_, b, sizeof b, 0) <= 0) return true;
            }
        }
        return false;
    }
    void Forget() { backlog_.clear(); }
    // Reads whatever arrives within `ms` and throws it away.
    void Drain(int ms = 200) {
        while (ReadOne(ms)) {
        }
        backlog_.clear();
    }

private:
    bool ReadExact(uint8_t* out, size_t n, int ms) {
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return false;
            ssize_t r = recv(fd_, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    bool ReadOne(int ms) {
        uint8_t head[kServerMsgHeaderSize];
        if (!ReadExact(head, sizeof head, ms)) return false;
        Msg m;
        m.h = *ServerMsgHeader::Unpack(head);
        m.payload.resize(m.h.length);
        if (m.h.length && !ReadExact(m.payload.data(), m.payload.size(), 2000)) return false;
        backlog_.push_back(std::move(m));
        return true;
    }

    int fd_ = -1;
    uint32_t cn_ = 0;
    std::deque<Msg> backlog_;
};

// The fourteen UDP sockets of one client, bound on `address`.
class TestUdpClient {
public:
    TestUdpClient(const std::string& address, uint32_t clientNumber)
        : address_(address), cn_(clientNumber) {
        for (int k = 1; k <= kSocketKindCount; ++k) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = SockAddr(address, 0);
            bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            sockets_[k] = s;
        }
    }
    ~TestUdpClient() {
        for (int k = 1; k <= kSocketKindCount; ++k) close(sockets_[k]);
    }
    uint16_t Port(int kind) const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(sockets_[kind], reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    // One echo from every socket to the server's registration port of its kind.
    void EchoAll(const std::string& server) {
        for (int k = 1; k <= kSocketKindCount; ++k) {
            std::vector<uint8_t> d;
            if (k <= 12) {
                MediaHeader h;
                h.code = kPacketEcho;
                h.value = static_cast<uint32_t>(k);
                h.sender = cn_;
                auto p = h.Packed();
                d.assign(p.begin(), p.end());
            } else {
                TransferHeader h;
                h.code = kPacketEcho;
                h.packNumber = static_cast<uint32_t>(k);
                h.sender = cn_;
                auto p = h.Packed();
                d.assign(p.begin(), p.end());
            }
            SendFrom(k, server, kRegistrationPortByKind[k], d);
        }
    }
    void SendFrom(int kind, const std::string& to, uint16_t port, std::span<const uint8_t> d) {
        sockaddr_in a = SockAddr(to, port);
        sendto(sockets_[kind], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next datagram on the socket of `kind` within `ms`, skipping relay confirmations.
    std::optional<std::vector<uint8_t>> Receive(int kind, int ms = 2000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{sockets_[kind], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            std::vector<uint8_t> b(2048);
            ssize_t n = recv(sockets_[kind], b.data(), b.size(), 0);
            if (n < 2) continue;
            b.resize(static_cast<size_t>(n));
            if ((b[0] | b[1] << 8) == kPacketRelayConfirm) continue;
            return b;
        }
    }

private:
    std::string address_;
    uint32_t cn_;
    int sockets_[kSocketKindCount + 1] = {};
};

// The catalogue every protocol test starts from. Users get ids in registration order from
// 10000: the first user of a test administers every room, the second administers room 101.
inline const char* kTestConfig = R"({
  "server_version": "4.0.0.5", "newest_client": "4.5.0.2", "download_address": "http://example.test/get",
  "groups": [{"id": 1, "name": "电影", "parent": 0}, {"id": 2, "name": "直播", "parent": 0}],
  "rooms": [
    {"id": 101, "name": "一号厅", "kind": 0, "listed": true, "group": 1, "password": "", "topic": "今晚放映"},
    {"id": 102, "name": "二号厅", "kind": 1, "listed": true, "group": 1, "password": "secret"},
    {"id": 201, "name": "全屏厅", "kind": 2, "listed": false, "group": 2}],
  "stations": [{"id": 1, "name": "新闻台", "address": "http://tv.example.test/1", "kind": 0}],
  "advertisement": {"address": "http://ads.example.test/", "width": 400, "height": 300},
  "admins": {"10000": -1, "10001": 101},
  "privileged": [10000],
  "forbidden_files": ["banned.avi"],
  "relay_policy": "auto"
})";

// Registers and logs in; returns the user id (0 on failure).
inline int RegisterAndLogin(TestClient& c, const std::string& nickname,
                            const std::string& password = "pw") {
    UserInfo u;
    u.nickname = nickname;
    u.password = password;
    u.age = 30;
    u.province = 1;
    u.city = 1;
    c.Send(TestClient::Header(MSG_REGISTER, static_cast<int32_t>(c.cn())), u.Packed());
    auto r = c.Wait(MSG_REGISTER);
    if (!r) return 0;
    int id = r->h.arg1;
    c.Send(TestClient::Header(MSG_LOGIN, static_cast<int32_t>(c.cn()), id, password));
    return c.Wait(MSG_LOGIN) ? id : 0;
}

// Enters a room the way the room window does: 1042, 1043, 1044. Returns the 1042 answer.
inline std::optional<Msg> EnterRoom(TestClient& c, int room, const std::string& password = {}) {
    int32_t cn = static_cast<int32_t>(c.cn());
    c.Send(TestClient::Header(MSG_ENTER_ROOM, cn, room, password));
    auto answer = c.Wait(MSG_ENTER_ROOM);
    if (!answer || answer->payload.empty()) return answer;
    c.Send(TestClient::Header(MSG_ROOM_ENTERED, cn, room));
    c.Send(TestClient::Header(MSG_ROOM_USERS, cn, room));
    c.Wait(MSG_ROOM_USERS);
    return answer;
}

inline FriendMessage Chat(uint32_t from, uint32_t to, const std::string& text,
                          bool whisper = false) {
    FriendMessage m;
    m.value1 = static_cast<int32_t>(from);
    m.value2 = static_cast<int32_t>(to);
    m.flag = whisper ? 1 : 0;
    m.text = text;
    return m;
}
