#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/session/TcpClientSocket.h"
#include "common/Event.h"

namespace {

using namespace std::chrono_literals;

// A loopback peer: listens on 127.0.0.1 at a free port and runs `serve` on the one connection
// it accepts.
class LoopbackPeer {
public:
    explicit LoopbackPeer(std::function<void(int fd, sockaddr_in from)> serve) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 4);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, serve] {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            int fd = accept(listen_, reinterpret_cast<sockaddr*>(&from), &flen);
            if (fd < 0) return;
            conn_ = fd;
            // A peer being destroyed may have looked at conn_ before the store above.
            if (stopping_) shutdown(fd, SHUT_RDWR);
            serve(fd, from);
            close(conn_.exchange(-1));
        });
    }
    // Ends a peer still waiting on its connection, so that it never outlives the test.
    ~LoopbackPeer() {
        stopping_ = true;
        shutdown(listen_, SHUT_RDWR);
        int fd = conn_.load();
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    uint16_t port() const { return port_; }

private:
    int listen_ = -1;
    std::atomic<int> conn_{-1};
    std::atomic<bool> stopping_{false};
    uint16_t port_ = 0;
    std::thread thread_;
};

bool ReadAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Polls ReceiveData as the session loop does, until it stops saying "nothing yet".
int ReceiveBlock(TcpClientSocket& s, void* buf, size_t n) {
    auto until = std::chrono::steady_clock::now() + 5s;
    int rc;
    while ((rc = s.ReceiveData(buf, n)) == SOCK_TIMEOUT && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return rc;
}

class CountingSocket : public TcpClientSocket {
public:
    ~CountingSocket() override { StopReceiving(); }
    void ReceivingLoop() override {
        ++loops;
        while (Running()) std::this_thread::sleep_for(5ms);
    }
    std::atomic<int> loops{0};
};

// A loop that stays in its work past the stop bound until it is let go, then writes its own
// member, as a session handler finishing a message would.
class LateSocket : public TcpClientSocket {
public:
    ~LateSocket() override { EndReceiving(); }
    void ReceivingLoop() override {
        entered.Set();
        release.Wait(30000);
        finished = true;
    }
    Event entered, release;
    bool finished = false;
};

}  // namespace

// Destroying the socket while its loop is late waits for the loop instead of letting it run on
// freed memory (an ASan build would show the write after the free).
TEST(TcpClientSocket, DestructionWaitsForALoopLatePastItsBound) {
    LoopbackPeer peer([](int fd, sockaddr_in) {
        char c;
        recv(fd, &c, 1, 0);
    });
    auto s = std::make_unique<LateSocket>();
    ASSERT_TRUE(s->Connect("127.0.0.1", peer.port()));
    ASSERT_TRUE(s->StartReceiving(0));
    ASSERT_TRUE(s->entered.Wait(10000));
    LateSocket* raw = s.get();
    Event destroyed;
    std::thread destroyer([&] {
        s.reset();
        destroyed.Set();
    });
    // Past the stop bound the destructor is still waiting for the loop.
    EXPECT_FALSE(destroyed.Wait(TcpClientSocket::kStopWaitMs + 500));
    raw->release.Set();
    EXPECT_TRUE(destroyed.Wait(10000));
    destroyer.join();
}

TEST(TcpClientSocket, ResultCodesWithoutSocketOrBuffer) {
    TcpClientSocket s;
    char b[4];
    EXPECT_EQ(s.Handle(), 0);
    EXPECT_EQ(s.SendData(b, 4), SOCK_ERROR);
    EXPECT_EQ(s.ReceiveData(b, 4), SOCK_ERROR);
    EXPECT_FALSE(s.StartReceiving(2));
    EXPECT_FALSE(s.StopReceiving());

    LoopbackPeer peer([](int fd, sockaddr_in) {
        char c;
        recv(fd, &c, 1, 0);  // hold the connection until the client goes
    });
    ASSERT_TRUE(s.Connect("127.0.0.1", peer.port()));
    EXPECT_NE(s.Handle(), 0);
    EXPECT_EQ(s.SendData(nullptr, 4), SOCK_ERROR);
    EXPECT_EQ(s.ReceiveData(nullptr, 4), SOCK_ERROR);
    EXPECT_EQ(s.SendData(b, 0), SOCK_OK) << "length 0 on a writable socket";
    EXPECT_EQ(s.ReceiveData(b, 0), SOCK_OK);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.ReceiveData(b, 4), SOCK_TIMEOUT) << "nothing waiting";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "returns at once";
}

TEST(TcpClientSocket, ReceivesWholeBlockAndClosedMidBlock) {
    LoopbackPeer peer([](int fd, sockaddr_in) {
        const char first[] = "0123456789";
        send(fd, first, 10, 0);
        std::this_thread::sleep_for(50ms);
        send(fd, first, 10, 0);  // the rest of a 20-byte block arrives later
        send(fd, "abc", 3, 0);   // then a block of 8 is cut short by the close
    });
    TcpClientSocket s;
    ASSERT_TRUE(s.Connect("localhost", peer.port())) << "host name resolution";
    char block[20];
    ASSERT_EQ(ReceiveBlock(s, block, 20), SOCK_OK);
    EXPECT_EQ(std::string(block, 20), "01234567890123456789");
    char rest[8];
    EXPECT_EQ(ReceiveBlock(s, rest, 8), SOCK_CLOSED);
}

// A receiving loop that reads 20-byte blocks as the session loops do and keeps what each read
// gave; `ended` is set when the loop returns.
class BlockReader : public TcpClientSocket {
public:
    ~BlockReader() override { EndReceiving(); }
    void ReceivingLoop() override {
        for (;;) {
            char block[20];
            int rc;
            while ((rc = ReceiveData(block, sizeof block, kIdleWaitMs)) == SOCK_TIMEOUT && Running()) {
            }
            {
                std::lock_guard g(lock);
                results.push_back(rc);
                if (rc == SOCK_OK) blocks.emplace_back(block, sizeof block);
            }
            got.Set();
            if (rc != SOCK_OK) break;
        }
        ended.Set();
    }
    std::mutex lock;
    std::vector<int> results;
    std::vector<std::string> blocks;
    Event got, ended;
};

// A block that comes in two parts is read whole once its second part is there, and a loop that
// waits for the rest of a block ends as soon as it is stopped, while the peer still holds the
// connection open (a stalled peer), with a stop's result rather than a lost connection.
TEST(TcpClientSocket, ABlockInPartsIsReadWholeAndAStopEndsTheWaitForItsRest) {
    Event sendRest, tailSent;
    LoopbackPeer peer([&](int fd, sockaddr_in) {
        send(fd, "0123456789", 10, 0);
        sendRest.Wait(10000);
        send(fd, "abcdefghij", 10, 0);
        send(fd, "KLMNO", 5, 0);  // the first part of a block whose rest never comes
        tailSent.Set();
        char c;
        recv(fd, &c, 1, 0);  // holds the connection until the client goes
    });
    BlockReader s;
    ASSERT_TRUE(s.Connect("127.0.0.1", peer.port()));
    ASSERT_TRUE(s.StartReceiving(0));
    // The reader has the first part and waits for the rest.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(s.got.IsSet());
    sendRest.Set();
    ASSERT_TRUE(s.got.Wait(10000));
    {
        std::lock_guard g(s.lock);
        ASSERT_EQ(s.blocks.size(), 1u);
        EXPECT_EQ(s.blocks[0], "0123456789abcdefghij");
    }
    ASSERT_TRUE(tailSent.Wait(10000));
    EXPECT_TRUE(s.StopReceiving());
    EXPECT_TRUE(s.ended.Wait(10000)) << "the stop ended the wait for the rest of the block";
    {
        std::lock_guard g(s.lock);
        EXPECT_EQ(s.results.back(), SOCK_TIMEOUT) << "a stop, not a lost connection";
        EXPECT_EQ(s.blocks.size(), 1u);
    }
}

TEST(TcpClientSocket, ConnectFailuresLeaveNoSocket) {
    TcpClientSocket s;
    EXPECT_FALSE(s.Connect("no-such-host.invalid", 8848));
    EXPECT_EQ(s.Handle(), 0);
    EXPECT_FALSE(s.StartReceiving(2));

    // A port nobody listens on.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    close(probe);
    EXPECT_FALSE(s.Connect("127.0.0.1", ntohs(a.sin_port)));
    EXPECT_EQ(s.Handle(), 0);
}

// A peer whose accept queue is full drops our SYN: the connect gives up within its bound, and
// a later connect to a live peer gets a socket that blocks as before.
TEST(TcpClientSocket, ConnectToAFullAcceptQueueEndsWithinItsBound) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{fd, POLLOUT, 0};
        full = poll(&p, 1, 300) == 0;
    }
    ASSERT_TRUE(full) << "the accept queue never filled";

    TcpClientSocket s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Connect("127.0.0.1", ntohs(a.sin_port)));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.Handle(), 0);
    EXPECT_GE(took, std::chrono::milliseconds(TcpClientSocket::kConnectWaitMs - 50));
    EXPECT_LT(took, 1000ms);
    for (int fd : fillers) close(fd);
    close(listener);

    LoopbackPeer peer([](int, sockaddr_in) {});
    ASSERT_TRUE(s.Connect("127.0.0.1", peer.port()));
    EXPECT_EQ(fcntl(s.Handle(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(TcpClientSocket, AttachRefusedWhileHoldingSocket) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TcpClientSocket s;
    EXPECT_FALSE(s.Attach(0));
    ASSERT_TRUE(s.Attach(pair[0]));
    EXPECT_EQ(s.Handle(), pair[0]);
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    EXPECT_FALSE(s.Attach(other[0]));
    EXPECT_EQ(s.Handle(), pair[0]) << "keeps the old socket";
    EXPECT_EQ(s.SendData("hi", 2), SOCK_OK);
    char got[2];
    ASSERT_TRUE(ReadAll(pair[1], got, 2));
    for (int fd : {pair[1], other[0], other[1]}) close(fd);
}

TEST(TcpClientSocket, StartTwiceRunsOneLoopAndConnectStopsIt) {
    std::atomic<bool> sawClose{false};
    LoopbackPeer first([&](int fd, sockaddr_in) {
        char c;
        sawClose = recv(fd, &c, 1, 0) == 0;
    });
    LoopbackPeer second([](int fd, sockaddr_in) {
        char c;
        recv(fd, &c, 1, 0);
    });
    CountingSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", first.port()));
    EXPECT_TRUE(s.StartReceiving(2));
    EXPECT_TRUE(s.StartReceiving(-2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s.loops, 1);
    EXPECT_TRUE(s.Running());

    // Connecting again stops the loop (it polls the flag, so well within the bound) and closes
    // the old connection.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.Connect("127.0.0.1", second.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_FALSE(s.Running());
    for (int i = 0; i < 100 && !sawClose; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(sawClose);

    // Receiving can start again on the new connection, and stops on request.
    EXPECT_TRUE(s.StartReceiving(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.loops, 2);
    EXPECT_TRUE(s.StopReceiving());
    EXPECT_FALSE(s.Running());
    EXPECT_NE(s.Handle(), 0) << "StopReceiving keeps the socket";
}

TEST(TcpClientSocket, ConcurrentSendersNeverInterleave) {
    // Each message: 4-byte sender tag, 4-byte length, then that many bytes of the tag.
    constexpr int kSenders = 2, kMessages = 6;
    constexpr uint32_t kBody = 512 * 1024;
    std::atomic<int> whole{0}, broken{0};
    LoopbackPeer peer([&](int fd, sockaddr_in) {
        int small = 16 * 1024;  // a small window makes every send block part-way
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::vector<uint8_t> body(kBody);
        for (int m = 0; m < kSenders * kMessages; ++m) {
            uint32_t head[2];
            if (!ReadAll(fd, head, sizeof head) || head[1] != kBody) {
                ++broken;
                return;
            }
            if (!ReadAll(fd, body.data(), kBody)) return;
            bool same = std::all_of(body.begin(), body.end(),
                                    [&](uint8_t b) { return b == static_cast<uint8_t>(head[0]); });
            ++(same ? whole : broken);
        }
    });
    TcpClientSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", peer.port()));
    // Small buffers on both ends: no message fits one send, so only the lock keeps them whole.
    int smallSend = 32 * 1024;
    setsockopt(s.Handle(), SOL_SOCKET, SO_SNDBUF, &smallSend, sizeof smallSend);
    std::vector<std::thread> senders;
    std::atomic<int> sentOk{0};
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            std::vector<uint8_t> msg(8 + kBody, static_cast<uint8_t>(0x41 + t));
            uint32_t head[2] = {static_cast<uint32_t>(0x41 + t), kBody};
            std::memcpy(msg.data(), head, sizeof head);
            for (int m = 0; m < kMessages; ++m) {
                int rc;
                // The peer may be slow to drain; a time-out sends nothing, so try again.
                while ((rc = s.SendData(msg.data(), msg.size())) == SOCK_TIMEOUT) {
                }
                if (rc == SOCK_OK) ++sentOk;
            }
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(sentOk, kSenders * kMessages);
    s.StopReceiving();
    // Let the peer finish reading.
    for (int i = 0; i < 3000 && whole + broken < kSenders * kMessages; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(whole, kSenders * kMessages);
}

TEST(TcpClientSocket, BindsTheConfiguredLocalAddress) {
    std::atomic<uint32_t> seen{0};
    LoopbackPeer peer([&](int fd, sockaddr_in from) {
        seen = ntohl(from.sin_addr.s_addr);
        char c;
        recv(fd, &c, 1, 0);
    });
    struct Restore {
        ~Restore() { TcpClientSocket::SetBindAddress(""); }
    } restore;
    TcpClientSocket::SetBindAddress("127.0.0.2");
    {
        TcpClientSocket s;
        ASSERT_TRUE(s.Connect("127.0.0.1", peer.port()));
        for (int i = 0; i < 100 && !seen; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(seen, 0x7F000002u);
    }
    TcpClientSocket::SetBindAddress("192.0.2.1");  // not an address of this host
    TcpClientSocket t;
    EXPECT_FALSE(t.Connect("127.0.0.1", peer.port()));
    EXPECT_EQ(t.Handle(), 0);
}
