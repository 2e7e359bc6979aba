/*
 * Checks how a video frame is cut into 1024-byte pieces, packed behind a 24-byte header into
 * 1048-byte packets and passed on through a room. The packet tests build with FillVideoPiece and
 * SetPacketPeers, then look at raw bytes as well as at what ParseVideoPacket returns, so an error
 * shared by writer and parser still shows. The fan-out tests put the targets of the token holder
 * and of the other members together and treat the sum as the delivery of one packet. FanOutParent,
 * the receiver's view, is held against that same delivery. The route tests turn a route kind into
 * a destination and into the number of bytes to send.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "client/media/VideoPackets.h"

namespace {

// The bytes run 3, 10, 17 and so on. Because 7 is odd, 256 bytes pass before the pattern repeats,
// so data taken from a slightly wrong offset does not compare equal.
std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Reads four bytes, lowest first: D0 C0 B0 A0 gives 0xA0B0C0D0. The top byte is cast before the
// shift because a uint8_t promotes to signed int, where 0xA0 << 24 does not fit.
uint32_t U32At(const VideoPacket& p, size_t off) {
    return p[off] | (p[off + 1] << 8) | (p[off + 2] << 16) |
           (static_cast<uint32_t>(p[off + 3]) << 24);
}

TEST(VideoPackets, CutsFramesIntoPiecesWithThePieceByte) {
    struct Case {
        size_t length;
        // The high four bits hold the number of pieces and the low four the piece's own number,
        // counted from 1: 0x42 is piece 2 of 4.
        std::vector<uint8_t> pieceBytes;
        std::vector<size_t> pieceLengths;
    };
    const Case cases[] = {
        {1, {0x11}, {1}},
        {1024, {0x11}, {1024}},
        {1025, {0x21, 0x22}, {1024, 1}},
        {3 * 1024 + 10, {0x41, 0x42, 0x43, 0x44}, {1024, 1024, 1024, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        auto frame = Bytes(c.length);
        int n = PieceCount(frame.size());
        // Fatal on a mismatch, because the loop below indexes both expected lists by piece number.
        ASSERT_EQ(static_cast<size_t>(n), c.pieceBytes.size());
        std::vector<uint8_t> joined;
        // One packet serves all pieces of a frame. In the 1025-byte case the one-byte second piece
        // goes over a full first one, so only the length field can tell the parser where the
        // payload ends.
        VideoPacket packet{};
        for (int i = 1; i <= n; ++i) {
            auto piece = FramePiece(frame, i);
            EXPECT_EQ(piece.size(), c.pieceLengths[i - 1]);
            // The count comes before the number, and both are plain ints, so swapped arguments
            // would still compile; the piece byte checked below would show it.
            FillVideoPiece(packet, kCinemaVideoCode, 77, n, i, piece);
            SetPacketPeers(packet, 0x01020304, 0xA0B0C0D0);
            // The wire bytes at their offsets.
            EXPECT_EQ(packet[0] | (packet[1] << 8), 1081);
            EXPECT_EQ(static_cast<size_t>(packet[2] | (packet[3] << 8)), piece.size());
            EXPECT_EQ(U32At(packet, 4), 77u);
            EXPECT_EQ(packet[8], c.pieceBytes[i - 1]);
            EXPECT_EQ(U32At(packet, 16), 0x01020304u);
            EXPECT_EQ(U32At(packet, 20), 0xA0B0C0D0u);

            auto parsed = ParseVideoPacket(packet);  // the full 1048 bytes, as sent
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->code, kCinemaVideoCode);
            EXPECT_EQ(parsed->frameId, 77u);
            EXPECT_EQ(parsed->index, i);
            EXPECT_EQ(parsed->count, n);
            EXPECT_EQ(parsed->sender, 0x01020304u);
            EXPECT_EQ(parsed->addressee, 0xA0B0C0D0u);
            joined.insert(joined.end(), parsed->payload.begin(), parsed->payload.end());
        }
        EXPECT_EQ(joined, frame);
        // Pieces are numbered 1 to n. A number on either side of that range gives an empty piece,
        // not bytes from before or after the frame.
        EXPECT_TRUE(FramePiece(frame, 0).empty());
        EXPECT_TRUE(FramePiece(frame, n + 1).empty());
    }
}

// The piece byte has four bits for each of its two numbers. 15 * 1024 = 15360 bytes fill fifteen
// pieces exactly and one more byte needs a sixteenth, but 16 is binary 10000 and loses its only
// set bit when cut to four.
TEST(VideoPackets, OnlyFramesOfAtMostFifteenPiecesCanBeSent) {
    EXPECT_FALSE(IsSendableFrame(0));
    EXPECT_TRUE(IsSendableFrame(15 * 1024));
    EXPECT_FALSE(IsSendableFrame(15 * 1024 + 1));  // 16 pieces: the count field would read 0
    EXPECT_EQ(PieceByte(16, 16), 0x00);
    EXPECT_EQ(PieceByte(15, 15), 0xFF);
}

TEST(VideoPackets, RefusesPacketsThatDoNotHoldTheirPiece) {
    VideoPacket packet{};
    auto piece = Bytes(100);
    FillVideoPiece(packet, kCinemaVideoCode, 1, 1, 1, piece);
    // A shorter view of the same buffer plays the part of a shorter datagram. The header claims
    // 100 bytes, so 124 is the least that can be accepted.
    std::span<const uint8_t> all(packet);
    EXPECT_TRUE(ParseVideoPacket(all.first(24 + 100)));
    EXPECT_FALSE(ParseVideoPacket(all.first(24 + 99)));  // piece cut short
    EXPECT_FALSE(ParseVideoPacket(all.first(23)));       // no whole header

    // The length lies at offsets 2 and 3. The whole buffer is passed here, so the refusal comes
    // from the empty payload and not from missing bytes.
    packet[2] = 0, packet[3] = 0;  // length 0
    EXPECT_FALSE(ParseVideoPacket(all));
    // Low byte first this is 1 + 4 * 256 = 1025, one more than a piece may hold; with the header
    // it would end one byte beyond the 1048-byte packet.
    packet[2] = 1, packet[3] = 4;  // length 1025
    EXPECT_FALSE(ParseVideoPacket(all));
}

// A room of the holder and 150 other members, the holder at `holderSlot` in client-number order.
std::vector<uint32_t> Room(size_t holderSlot, uint32_t& holder) {
    std::vector<uint32_t> members(151);
    // The numbers run 1000, 1003 up to 1450, so a position in the table cannot pass for a client
    // number.
    for (size_t i = 0; i < members.size(); ++i) members[i] = 1000 + static_cast<uint32_t>(i) * 3;
    // Must be read before the reversal, while an index still means a place in client-number order.
    holder = members[holderSlot];
    std::reverse(members.begin(), members.end());  // the table's order is not relied upon
    return members;
}

TEST(VideoFanOut, HolderSendsToTheFirstHundredOthers) {
    uint32_t holder = 0;
    auto members = Room(50, holder);
    // With the holder in slot 50, the first hundred others are slots 0 to 49 and 51 to 100.
    auto targets = HolderTargets(members, holder);
    ASSERT_EQ(targets.size(), 100u);
    EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end()));
    EXPECT_EQ(std::count(targets.begin(), targets.end(), holder), 0);
    EXPECT_EQ(targets.front(), 1000u);
    EXPECT_EQ(targets.back(), 1000u + 100 * 3);  // 101 slots: the holder's one is skipped
}

TEST(VideoFanOut, EveryMemberIsReachedExactlyOnceWhereverTheHolderSits) {
    // Both ends, the middle, and the two slots around the edge of the first hundred, where
    // skipping the holder decides who still belongs to it.
    for (size_t slot : {size_t{0}, size_t{50}, size_t{99}, size_t{100}, size_t{150}}) {
        SCOPED_TRACE(slot);
        uint32_t holder = 0;
        auto members = Room(slot, holder);
        // A multiset keeps duplicates, so a member served twice raises the total and its own count
        // instead of disappearing.
        std::multiset<uint32_t> reached;
        for (uint32_t m : HolderTargets(members, holder)) reached.insert(m);
        for (uint32_t m : members)
            for (uint32_t t : FanOutTargets(members, m, holder)) reached.insert(t);
        EXPECT_EQ(reached.size(), 150u);
        for (uint32_t m : members) {
            if (m != holder) {
                EXPECT_EQ(reached.count(m), 1u) << m;
            }
        }
    }
}

// Leaving out the holder and counting from 1, other k forwards to others 100k + 1 to 100k + 100,
// cut off at the end of the room. With 150 others, the first gets only 50 targets and the second
// would start at 201, which does not exist.
TEST(VideoFanOut, BlockOfAMemberAtPositionK) {
    uint32_t holder = 0;
    auto members = Room(0, holder);  // the holder has the lowest client number
    // With the holder lowest, sorted[0] is the holder and sorted[k] is other k, so indexes below
    // read as positions.
    auto sorted = members;
    std::sort(sorted.begin(), sorted.end());
    // Others counted from 1: the first forwards to others 101..150, the second has no block.
    auto first = FanOutTargets(members, sorted[1], holder);
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first.front(), sorted[101]);
    EXPECT_EQ(first.back(), sorted[150]);
    EXPECT_TRUE(FanOutTargets(members, sorted[2], holder).empty());
    EXPECT_TRUE(FanOutTargets(members, holder, holder).empty());
    EXPECT_TRUE(FanOutTargets(members, 5, holder).empty());  // not in the room

    // 350 others: the third forwards to others 301..350.
    std::vector<uint32_t> big(351);
    std::iota(big.begin(), big.end(), 1u);
    // Here other k has client number k + 1. Member 4 is the third, and its others 301 to 350 are
    // the numbers 302 to 351.
    auto third = FanOutTargets(big, 4, 1);
    ASSERT_EQ(third.size(), 50u);
    EXPECT_EQ(third.front(), 302u);
    EXPECT_EQ(FanOutTargets(big, 2, 1).front(), 102u);
    EXPECT_EQ(FanOutTargets(big, 2, 1).size(), 100u);
}

// The fan-out tree of one stream over rooms of every shape: the sound tree (kSoundFanOut) and
// the video's hundred. Rooms of at most fanOut + 1 members are served by the holder alone.
TEST(FanOutTree, EveryMemberHasOneParentAndGetsEachPacketOnce) {
    struct Case {
        size_t fanOut;
        size_t roomSize;  // the holder included
        int depth;        // hops from the holder to the farthest member
    };
    // At fan-out 10 the holder and its ten targets make 11 members at one hop. Those ten serve 100
    // more, so 111 is the last room of depth 2 and 112 the first of depth 3. At fan-out 100 the
    // first edge lies between 101 and 102.
    const Case cases[] = {
        {kSoundFanOut, 2, 1},    {kSoundFanOut, 11, 1},   {kSoundFanOut, 12, 2},
        {kSoundFanOut, 13, 2},   {kSoundFanOut, 100, 2},  {kSoundFanOut, 101, 2},
        {kSoundFanOut, 111, 2},  {kSoundFanOut, 112, 3},  {kSoundFanOut, 1000, 3},
        {kSoundFanOut, 1001, 3}, {kFanOutBlock, 2, 1},    {kFanOutBlock, 101, 1},
        {kFanOutBlock, 102, 2},  {kFanOutBlock, 1000, 2},
    };
    ASSERT_EQ(kSoundFanOut, 10u);  // the sizes above sit on the sound tree's tier edges
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fan-out " << c.fanOut << ", room " << c.roomSize);
        // Client numbers in steps of 7, the holder in the middle, the table in reverse order.
        std::vector<uint32_t> members(c.roomSize);
        for (size_t i = 0; i < c.roomSize; ++i) members[i] = 500 + static_cast<uint32_t>(i) * 7;
        const uint32_t holder = members[c.roomSize / 2];
        std::reverse(members.begin(), members.end());

        std::map<uint32_t, uint32_t> parentOf;  // by who actually sends to whom
        // Records what one sender delivers. emplace keeps an existing entry and reports false, so
        // a member named by two senders, or twice by one, fails here.
        auto send = [&](uint32_t from, const std::vector<uint32_t>& to) {
            EXPECT_LE(to.size(), c.fanOut) << from;
            for (uint32_t m : to) {
                EXPECT_NE(m, holder);
                EXPECT_TRUE(parentOf.emplace(m, from).second) << m << " gets it twice";
            }
        };
        const std::vector<uint32_t> first = HolderTargets(members, holder, c.fanOut);
        EXPECT_EQ(first.size(), std::min(c.fanOut, c.roomSize - 1));
        send(holder, first);
        EXPECT_TRUE(FanOutTargets(members, holder, holder, c.fanOut).empty());
        size_t forwarders = 0;
        for (uint32_t m : members) {
            if (m == holder) continue;
            const std::vector<uint32_t> children = FanOutTargets(members, m, holder, c.fanOut);
            forwarders += !children.empty();
            send(m, children);
        }
        if (c.roomSize <= c.fanOut + 1) EXPECT_EQ(forwarders, 0u);

        // Fatal, because the climb below uses at(), which throws for a member that has no recorded
        // parent.
        ASSERT_EQ(parentOf.size(), c.roomSize - 1);  // every member reached
        int depth = 0;
        for (auto [member, parent] : parentOf) {
            // The parent a member trusts is the one that sends to it.
            EXPECT_EQ(FanOutParent(members, member, holder, c.fanOut), parent) << member;
            int hops = 1;
            // Climbs from parent to parent until it meets the holder. In the 12-member room at
            // fan-out 10, the eleventh other is served by the first one, which gives two hops.
            for (uint32_t up = parent; up != holder; up = parentOf.at(up)) ++hops;
            depth = std::max(depth, hops);
        }
        EXPECT_EQ(depth, c.depth);
    }
}

// 0 has two uses: as a result it means no parent, as the holder argument it means nobody holds the
// token. The table is unsorted here too.
TEST(FanOutTree, NoParentOutsideTheRoomOrWithoutAHolder) {
    const std::vector<uint32_t> members{30, 10, 20};
    EXPECT_EQ(FanOutParent(members, 20, 10, kSoundFanOut), 10u);
    EXPECT_EQ(FanOutParent(members, 10, 10, kSoundFanOut), 0u);  // the holder itself
    EXPECT_EQ(FanOutParent(members, 25, 10, kSoundFanOut), 0u);  // not in the table
    EXPECT_EQ(FanOutParent(members, 20, 0, kSoundFanOut), 0u);   // nobody holds the token
    EXPECT_TRUE(FanOutTargets(members, 25, 10, kSoundFanOut).empty());
}

TEST(VideoRoutes, DirectRelayOrNothing) {
    struct Case {
        int kind;
        std::string relay;
        std::optional<MediaDestination> expected;
    };
    // The direct case also names a relay, which must be ignored. The peer's own port counts only
    // on the direct route; a relay, or the server in its place, is reached on the room video port.
    // The TCP kinds yield no destination.
    const Case cases[] = {
        {kRouteDirect, "10.0.0.9", MediaDestination{"10.0.0.5", 8951}},
        {kRouteRelay, "10.0.0.9", MediaDestination{"10.0.0.9", 8850}},
        {kRouteRelay, "", MediaDestination{"192.168.1.1", 8850}},  // no relay: the server
        {kRouteTcpListener, "10.0.0.9", std::nullopt},
        {kRouteTcpConnectBack, "10.0.0.9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(
            RouteMediaPacket(c.kind, "10.0.0.5", 8951, c.relay, "192.168.1.1", kRelayPortRoomVideo),
            c.expected);
    }
}

TEST(VideoRoutes, ForwardRewritesThePeersAndKeepsThePiece) {
    VideoPacket received{};
    auto piece = Bytes(300);
    FillVideoPiece(received, kCinemaVideoCode, 9, 2, 2, piece);
    // Member 222 is the addressee of the arriving packet and becomes the sender of the forwarded
    // one, which goes to 333.
    SetPacketPeers(received, 111, 222);
    std::span<const uint8_t> arrived = std::span<const uint8_t>(received).first(24 + 300);

    VideoPacket out;
    // A non-zero fill makes bytes that PrepareForward leaves alone visible. It is repeated before
    // the relay call, where the zeros after byte 324 can then only come from padding.
    out.fill(0xEE);
    EXPECT_EQ(PrepareForward(arrived, 222, 333, kRouteDirect, out), 324u);  // as it arrived
    auto p = ParseVideoPacket(std::span<const uint8_t>(out).first(324));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sender, 222u);
    EXPECT_EQ(p->addressee, 333u);
    EXPECT_EQ(p->frameId, 9u);
    // The form with four iterators also fails when the two lengths differ.
    EXPECT_TRUE(std::equal(p->payload.begin(), p->payload.end(), piece.begin(), piece.end()));

    out.fill(0xEE);
    EXPECT_EQ(PrepareForward(arrived, 222, 333, kRouteRelay, out), 1048u);  // relays take 1048
    EXPECT_TRUE(std::all_of(out.begin() + 324, out.end(), [](uint8_t b) { return b == 0; }));
    // A result of 0 means there is nothing to send, either because the route takes no such packet
    // or because ten bytes do not hold a whole header.
    EXPECT_EQ(PrepareForward(arrived, 222, 333, kRouteTcpListener, out), 0u);
    EXPECT_EQ(PrepareForward(arrived.first(10), 222, 333, kRouteDirect, out), 0u);
}

}  // namespace
