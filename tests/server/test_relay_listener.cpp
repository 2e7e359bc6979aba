/*
 * Runs a RelayListener in process and checks, over real TCP connections, how it forwards packets
 * between clients, drops those for absent ones and closes connections. A client becomes known by
 * sending an echo with its number as sender; later packets are routed by their addressee field.
 * The test thread does blocking socket I/O while the listener lives on the io_context thread, so
 * its state is read there through OnIo. Joins are polled for before traffic starts, because
 * separate connections have no order between them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "server/RelayListener.h"

// The listener runs on 127.0.0.45:9851, on an io_context of its own thread.
namespace {

constexpr const char* kListenAddr = "127.0.0.45";

class PeerConnection {
public:
    // A successful connect shows only that the kernel completed the handshake, possibly before the
    // listener accepted. Tests that depend on acceptance wait for a join, a count or a close as
    // well.
    PeerConnection() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kRelayTcpPort);
        inet_pton(AF_INET, kListenAddr, &a.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~PeerConnection() { close(fd_); }
    PeerConnection(const PeerConnection&) = delete;

    bool connected() const { return connected_; }
    void Send(std::span<const uint8_t> data) const {
        size_t done = 0;
        while (done < data.size()) {
            // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error instead of a SIGPIPE that would end the test
            // process. The error is not reported here; it surfaces in a later receive or close
            // check.
            ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void SendPacket(uint16_t code, uint32_t sender, uint32_t addressee,
                    std::span<const uint8_t> body = {}, uint16_t length = 0) const {
        TransferHeader h;
        h.code = code;
        // Zero means "use the body size", so a body of 1024 bytes with length 700 announces 700
        // while all 1024 are still sent.
        h.length = length ? length : static_cast<uint16_t>(body.size());
        h.sender = sender;
        h.addressee = addressee;
        std::vector<uint8_t> packet(TransferHeader::kSize + body.size());
        h.Pack(packet);
        if (!body.empty())
            std::copy(body.begin(), body.end(), packet.begin() + TransferHeader::kSize);
        Send(packet);
    }
    // Exactly n bytes, or nullopt on time-out or end of stream.
    std::optional<std::vector<uint8_t>> Receive(size_t n, int timeoutMs = 2000) const {
        std::vector<uint8_t> buf(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            // The time-out restarts with each piece that arrives, so it bounds a gap in the stream
            // and not the whole wait. Bytes read before a time-out are lost to the caller.
            if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
            ssize_t r = recv(fd_, buf.data() + got, n - got, 0);
            if (r <= 0) return std::nullopt;
            got += static_cast<size_t>(r);
        }
        return buf;
    }
    // True when the far end closes the connection within the time.
    bool ClosedByPeer(int timeoutMs = 2000) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        uint8_t byte;
        // A reset counts as closed, as does an orderly end. Pending data gives false and loses one
        // byte, so read expected packets first.
        return recv(fd_, &byte, 1, 0) <= 0;
    }
    bool Silent(int ms = 100) const {
        pollfd p{fd_, POLLIN, 0};
        // An end of stream also makes the socket readable, so true means that no data came and
        // that the far end has not closed.
        return poll(&p, 1, ms) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class RelayListenerTest : public ::testing::Test {
protected:
    // Runs f on the io thread and returns its result, or rethrows its exception. The posted
    // handler refers to the local task, which relies on get() blocking until it has run. Calling
    // this on the io thread itself, or while that thread is not running, would wait forever.
    template <class F>
    auto OnIo(F f) {
        std::packaged_task<decltype(f())()> task(f);
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }
    void SetUp() override {
        RelayListenerOptions o;
        o.address = kListenAddr;
        o.log = [](std::string_view) {};
        o.maxConnections = 8;
        std::string error;
        // Called directly and not through OnIo, because no thread runs the io_context yet.
        ASSERT_TRUE(listener.Start(o, &error)) << error;
        thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // Stop runs on the io thread while that loop still turns; only then is the loop ended and
        // the thread joined, before the members it uses are destroyed.
        OnIo([this] {
            listener.Stop();
            return 0;
        });
        work.reset();
        io.stop();
        thread.join();
    }
    // Waits until the listener has taken `client`'s echo.
    bool WaitJoined(uint32_t client, bool joined = true) {
        // Polls for about two seconds at most: 200 tries, 10 ms apart. With joined false it waits
        // for the client to be gone.
        for (int i = 0; i < 200; ++i) {
            if (OnIo([&] { return listener.IsJoined(client); }) == joined) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    asio::io_context io;
    // Keeps io.run() from returning whenever the listener has nothing pending.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    RelayListener listener{io};
    std::thread thread;
};

// Bytes step by 7 modulo 256, so seed 3 gives 3, 10, 17 and so on. Neighbouring bytes differ,
// which makes shifted or missing data show in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

TEST_F(RelayListenerTest, PacketsPassBetweenJoinedClientsWholeAndInOrder) {
    PeerConnection a, b;
    ASSERT_TRUE(a.connected() && b.connected());
    a.SendPacket(kPacketEcho, 1, 0);
    b.SendPacket(kPacketEcho, 2, 0);
    ASSERT_TRUE(WaitJoined(1));
    ASSERT_TRUE(WaitJoined(2));

    // Data (always 1024 bytes of body), a request of its announced length, a join.
    auto data = Pattern(kPackDataSize, 3);
    auto request = Pattern(kPackRequestSize, 9);
    // The announced 700 differs from the body size on purpose: the receiver must get the full 1024
    // bytes with the 700 left unchanged in the header.
    a.SendPacket(kPacketPackData, 1, 2, data, 700);
    a.SendPacket(kPacketPackRequest, 1, 2, request);
    b.SendPacket(kPacketJoin, 2, 1);

    auto got = b.Receive(TransferHeader::kSize + kPackDataSize);
    ASSERT_TRUE(got);
    auto h = TransferHeader::Unpack(*got);
    EXPECT_EQ(h->code, kPacketPackData);
    EXPECT_EQ(h->length, 700);
    EXPECT_EQ(h->sender, 1u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got->begin() + TransferHeader::kSize));

    got = b.Receive(TransferHeader::kSize + kPackRequestSize);
    ASSERT_TRUE(got);
    EXPECT_EQ(TransferHeader::Unpack(*got)->code, kPacketPackRequest);
    EXPECT_TRUE(std::equal(request.begin(), request.end(), got->begin() + TransferHeader::kSize));

    got = a.Receive(TransferHeader::kSize);
    ASSERT_TRUE(got);
    EXPECT_EQ(TransferHeader::Unpack(*got)->code, kPacketJoin);
    EXPECT_EQ(TransferHeader::Unpack(*got)->sender, 2u);
}

TEST_F(RelayListenerTest, PacketsForAbsentAddresseesAreReadWholeAndDropped) {
    PeerConnection a, b;
    a.SendPacket(kPacketEcho, 1, 0);
    b.SendPacket(kPacketEcho, 2, 0);
    ASSERT_TRUE(WaitJoined(1) && WaitJoined(2));

    // Bodies for client 3 are consumed, so the next packet is still read in step.
    a.SendPacket(kPacketPackData, 1, 3, Pattern(kPackDataSize, 1));
    a.SendPacket(kPacketPackRequest, 1, 3, Pattern(kPackRequestSize, 2));
    a.SendPacket(kPacketJoin, 1, 3);
    a.SendPacket(kPacketJoin, 1, 2);
    auto got = b.Receive(TransferHeader::kSize);
    ASSERT_TRUE(got);
    EXPECT_EQ(TransferHeader::Unpack(*got)->code, kPacketJoin);
    EXPECT_EQ(TransferHeader::Unpack(*got)->sender, 1u);
    // The join was the first thing b received, and nothing follows it, so none of the three
    // packets for client 3 was misdelivered.
    EXPECT_TRUE(b.Silent());
    EXPECT_TRUE(a.Silent(10));
}

TEST_F(RelayListenerTest, NewerConnectionOfAClientReplacesTheOlder) {
    PeerConnection old, b;
    old.SendPacket(kPacketEcho, 1, 0);
    b.SendPacket(kPacketEcho, 2, 0);
    ASSERT_TRUE(WaitJoined(1) && WaitJoined(2));

    PeerConnection fresh;
    fresh.SendPacket(kPacketEcho, 1, 0);
    // Waiting for client 1 to be joined would prove nothing, since the old connection already
    // satisfies it. The close shows that the replacement has happened before b addresses client 1.
    EXPECT_TRUE(old.ClosedByPeer());
    b.SendPacket(kPacketJoin, 2, 1);
    auto got = fresh.Receive(TransferHeader::kSize);
    ASSERT_TRUE(got);
    EXPECT_EQ(TransferHeader::Unpack(*got)->sender, 2u);
}

TEST_F(RelayListenerTest, LeavingAndUnknownCodesEndTheConnection) {
    PeerConnection a, b, c;
    a.SendPacket(kPacketEcho, 1, 0);
    b.SendPacket(kPacketEcho, 2, 0);
    c.SendPacket(kPacketEcho, 3, 0);
    ASSERT_TRUE(WaitJoined(1) && WaitJoined(2) && WaitJoined(3));

    // b leaves naming a: only b's own connection goes.
    b.SendPacket(kPacketLeaving, 1, 0);
    EXPECT_TRUE(b.ClosedByPeer());
    EXPECT_TRUE(WaitJoined(2, false));
    EXPECT_TRUE(OnIo([&] { return listener.IsJoined(1); }));

    // An unknown code, and random bytes, close that connection; the others carry on.
    c.SendPacket(4242, 3, 1);
    EXPECT_TRUE(c.ClosedByPeer());
    {
        PeerConnection junk;
        std::vector<uint8_t> noise = Pattern(20, 0xC1);
        junk.Send(noise);
        EXPECT_TRUE(junk.ClosedByPeer());
    }
    PeerConnection d;
    d.SendPacket(kPacketEcho, 4, 0);
    ASSERT_TRUE(WaitJoined(4));
    d.SendPacket(kPacketJoin, 4, 1);
    auto got = a.Receive(TransferHeader::kSize);
    ASSERT_TRUE(got);
    EXPECT_EQ(TransferHeader::Unpack(*got)->sender, 4u);
}

TEST_F(RelayListenerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    std::vector<std::unique_ptr<PeerConnection>> held;
    for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<PeerConnection>());
    // Waits until the listener itself counts all eight, the limit set in SetUp. None of them has
    // sent an echo, so unjoined connections take up places too.
    for (int i = 0; i < 200 && OnIo([&] { return listener.ConnectionCount(); }) < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PeerConnection extra;
    EXPECT_TRUE(extra.ClosedByPeer());
    // A connection that closes without an echo frees its place.
    held.pop_back();
    for (int i = 0; i < 200 && OnIo([&] { return listener.ConnectionCount(); }) >= 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PeerConnection again;
    again.SendPacket(kPacketEcho, 9, 0);
    EXPECT_TRUE(WaitJoined(9));
}

}  // namespace

// With the listener on a loop of its own, the announcement check runs on the loop that owns
// what it reads, and only an accepted client is joined.
TEST_F(RelayListenerTest, AnnouncementsAreCheckedOnTheOwnersLoop) {
    asio::io_context owner;
    auto ownerWork = asio::make_work_guard(owner);
    std::thread ownerThread([&] { owner.run(); });
    std::atomic<int> checks{0};
    std::atomic<bool> onOwner{true};
    const auto ownerId = ownerThread.get_id();
    RelayListenerOptions o;
    o.address = kListenAddr;
    o.log = [](std::string_view) {};
    o.checkOn = &owner;
    o.acceptsClient = [&](uint32_t client, const asio::ip::address&) {
        // The flag is only ever cleared, so a single check on the wrong thread is remembered.
        if (std::this_thread::get_id() != ownerId) onOwner = false;
        ++checks;
        return client == 1;
    };
    std::string error;
    // The io thread is already running here, so this second Start has to go through OnIo.
    ASSERT_TRUE(OnIo([&] { return listener.Start(o, &error); })) << error;

    {
        PeerConnection a, b;
        ASSERT_TRUE(a.connected() && b.connected());
        a.SendPacket(kPacketEcho, 1, 0);
        b.SendPacket(kPacketEcho, 2, 0);
        ASSERT_TRUE(WaitJoined(1));
        // Client 2 is refused and never joins, so the number of checks is what shows that its echo
        // was handled.
        for (int i = 0; i < 500 && checks < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(checks, 2);
        // Once the owner's loop is past the check, its answer is queued on the listener's.
        std::promise<void> past;
        // The counter rises before the check returns, so a count of 2 does not yet mean the answer
        // was passed on. This marker runs after that handler, and the OnIo call below then queues
        // behind the answer.
        asio::post(owner, [&] { past.set_value(); });
        past.get_future().wait();
        EXPECT_TRUE(onOwner);
        EXPECT_FALSE(OnIo([&] { return listener.IsJoined(2); }));

        // The refused client can still send to the accepted one, which cannot answer it.
        b.SendPacket(kPacketJoin, 2, 1);
        auto got = a.Receive(TransferHeader::kSize);
        ASSERT_TRUE(got);
        EXPECT_EQ(TransferHeader::Unpack(*got)->sender, 2u);
        a.SendPacket(kPacketJoin, 1, 2);
        // Besides showing that a's packet was dropped, this shows that refusal leaves b's
        // connection open.
        EXPECT_TRUE(b.Silent());
    }
    // The listener outlives this test body, but its options refer to locals here: the owner loop,
    // the counters and the thread id. It is stopped before they go.
    OnIo([this] {
        listener.Stop();
        return 0;
    });
    // Without the guard, owner.run() returns once its queue is empty, which lets the join finish.
    ownerWork.reset();
    ownerThread.join();
}
