// The broadcast over the real UDP side: three clients on their own loopback addresses, each with
// its fourteen sockets, the holder's pieces and sound blocks sent by the route table.

#include <gtest/gtest.h>

#include "client/rooms/CinemaMediaLink.h"
#include "client/udp/UdpTransport.h"
#include "tests/media/BroadcastTestKit.h"
#include "tests/media/MediaTestKit.h"

namespace {

// One room member on a loopback address of its own. Declaration order matters: the transport is
// built on the tables and the sender on the transport, so each has to stand after what it uses.
struct UdpClient {
    UdpClient(SharedRoom& shared, uint32_t self, const std::string& address)
        : room(shared, self), transport(tables, UdpServerLink{}, address), sender(transport) {
        tables.clientNumber = self;
        ok = transport.BindSocket();
        b = std::make_unique<CinemaBroadcast>(room, sender, nullptr, nullptr);
        ConnectBroadcastPackets(transport, [this] { return b.get(); });
    }
    ~UdpClient() {
        // The transport goes down while the broadcast still exists, because the hook set in the
        // constructor hands out b.get().
        transport.Shutdown();
        b.reset();
    }
    OnlineUser Record() {
        OnlineUser u = Member(room.BroadcastSelf());
        u.address = transport.BindAddress();
        // Socket kinds count from 1 up to and including kSocketKindCount. The ports are read from
        // the bound transport, so a record is only useful after BindSocket.
        for (int kind = 1; kind <= kSocketKindCount; ++kind)
            u.SetPort(kind, transport.Sockets().Port(kind));
        return u;
    }

    SessionTables tables;
    FakeRoom room;
    UdpTransport transport;
    UdpMediaSender sender;
    std::unique_ptr<CinemaBroadcast> b;
    bool ok = false;
};

TEST(BroadcastUdpTest, PiecesAndSoundGoByTheRoomSockets) {
    SharedRoom shared;
    UdpClient holder(shared, 100, "127.0.0.141"), m1(shared, 200, "127.0.0.142"),
        m2(shared, 300, "127.0.0.143");
    ASSERT_TRUE(holder.ok && m1.ok && m2.ok);
    {
        // The member list is filled once all three have bound, since each record copies the ports
        // as they are now.
        std::lock_guard g(shared.lock);
        shared.members = {holder.Record(), m1.Record(), m2.Record()};
        shared.holder = 100;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { holder.b->SendVideoThrd(stop); });
    for (UdpClient* m : {&m1, &m2})
        threads.emplace_back([&stop, m] { m->b->ProcessRemoteVideoThrd(stop); });

    constexpr int kFrames = 6;
    for (int i = 0; i < kFrames; ++i) {
        Picture p;
        p.Resize(176, 144);
        const std::vector<uint8_t> src = TestPicture(176, 144, i * 7);
        // Copied row by row because the picture's stride may be longer than the 176 * 3 = 528
        // bytes of a packed row.
        for (int y = 0; y < 144; ++y)
            std::memcpy(&p.pixels[size_t(y) * p.stride], &src[size_t(y) * 176 * 3], 176 * 3);
        ASSERT_TRUE(holder.b->QueuePicture(p));
        // Each picture is let through before the next is queued, as the checks at the end expect
        // all six to be sent and drawn.
        PumpUntil([&] { return holder.b->SendIdle(); }, 3000);
    }
    std::vector<uint8_t> block(960, 0);
    for (int i = 0; i < 5; ++i) holder.b->SendAudio(block);
    PumpUntil(
        [&] {
            return m1.b->Stats().framesDrawn == kFrames && m2.b->Stats().framesDrawn == kFrames &&
                   m2.b->Stats().audioReceived == 5;
        },
        3000);
    // Every thread was given this flag, so it is set before the joins wait for them.
    stop = true;
    for (auto& t : threads) t.join();

    for (UdpClient* m : {&m1, &m2}) {
        EXPECT_EQ(m->b->Stats().framesDrawn, uint64_t(kFrames));
        // Frame ids start at 1, so after six pictures the last id equals the count.
        EXPECT_EQ(m->b->Stats().lastFrameId, uint32_t(kFrames));
        EXPECT_EQ(m->b->Stats().audioReceived, 5u);
        EXPECT_EQ(m->b->Stats().packetsRefused, 0u);
    }
    EXPECT_EQ(holder.b->Stats().framesSent, uint64_t(kFrames));
    EXPECT_EQ(holder.b->Stats().audioSent, 5u);
}

}  // namespace
