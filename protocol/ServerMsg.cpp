/*
 * Builds and parses messages of the client-server connection: the 40-byte header, the whole
 * message, and the list payloads with their fixed number of places. A table generated from
 * ServerMessages.def tells which payload a code may carry in each direction; FindMsg searches it,
 * and the name and payload queries go through FindMsg. Packing fills missing places with zero
 * bytes and drops surplus items, while unpacking refuses input that is too short and ignores bytes
 * past the end.
 */
#include "protocol/ServerMsg.h"

#include <algorithm>
#include <limits>

bool ServerMsgHeader::Pack(std::span<uint8_t> out) const {
    if (out.size() < kSize) return false;
    // Only the first 40 bytes are handed to the writer, so `out` may be a whole message with the
    // payload behind the header.
    WireWriter w(out.first(kSize));
    w.U16(0, code);
    w.U16(2, length);
    w.I32(4, arg1);
    w.I32(8, arg2);
    w.Text(12, kTextSize, text);
    w.U32(32, sender);
    w.U32(36, receiver);
    return true;
}

std::array<uint8_t, ServerMsgHeader::kSize> ServerMsgHeader::Packed() const {
    std::array<uint8_t, kSize> out{};
    // The result can be ignored because the array has exactly the size Pack asks for.
    Pack(out);
    return out;
}

std::optional<ServerMsgHeader> ServerMsgHeader::Unpack(std::span<const uint8_t> in) {
    if (in.size() < kSize) return std::nullopt;
    WireReader r(in.first(kSize));
    ServerMsgHeader h;
    h.code = r.U16(0);
    // The length is taken as sent and not compared with `in`, which need not hold the payload yet.
    h.length = r.U16(2);
    h.arg1 = r.I32(4);
    h.arg2 = r.I32(8);
    h.text = r.Text(12, kTextSize);
    h.sender = r.U32(32);
    h.receiver = r.U32(36);
    return h;
}

ServerMsgHeader MakeServerMsgHeader(uint16_t code, int32_t arg1, int32_t arg2,
                                    std::string_view text, uint32_t sender, uint32_t receiver) {
    // `length` stays 0 here, so a header packed without BuildServerMsg announces no payload.
    ServerMsgHeader h;
    h.code = code;
    h.arg1 = arg1;
    h.arg2 = arg2;
    h.text = CutText(text, ServerMsgHeader::kTextSize);
    h.sender = sender;
    h.receiver = receiver;
    return h;
}

std::vector<uint8_t> BuildServerMsg(const ServerMsgHeader& header,
                                    std::span<const uint8_t> payload) {
    // Must come before the cast below: 65536 bytes would become length 0, and the receiver would
    // take the payload for the next header.
    if (payload.size() > std::numeric_limits<uint16_t>::max()) return {};
    std::vector<uint8_t> msg(kServerMsgHeaderSize + payload.size());
    // A copy takes the length, so the caller's header is unchanged and can serve for several
    // payloads.
    ServerMsgHeader h = header;
    h.length = static_cast<uint16_t>(payload.size());
    h.Pack(msg);
    std::copy(payload.begin(), payload.end(), msg.begin() + kServerMsgHeaderSize);
    return msg;
}

namespace {

// Size 0 alone does not tell these rules apart, the kind does: PayloadAcceptable refuses any
// length under kNone and accepts an empty payload under kHeaderOnly.
constexpr PayloadRule kNone{PayloadKind::Unused, 0};
constexpr PayloadRule kHeaderOnly{PayloadKind::Fixed, 0};
constexpr PayloadRule kVariable{PayloadKind::Variable, 0};
constexpr PayloadRule Fixed(uint16_t n) { return {PayloadKind::Fixed, n}; }
constexpr PayloadRule EmptyOrFixed(uint16_t n) { return {PayloadKind::EmptyOrFixed, n}; }

constexpr uint16_t kUserInfo = UserInfo::kSize;
constexpr uint16_t kOnlineUser = OnlineUser::kSize;
constexpr uint16_t kFriendMessage = FriendMessage::kSize;
constexpr uint16_t kFriendOffer = FriendOffer::kSize;
// These sizes are plain numbers, not taken from a record's kSize as above. SearchRequest and
// SearchResult in FriendSearch.h have to keep matching 36 and 720.
constexpr uint16_t kSearchRecord = 36;    // user search request, film search text
constexpr uint16_t kSearchResults = 720;  // 20 user search results of 36 bytes
constexpr uint16_t kTransferRecord = 40;
constexpr uint16_t kStationRecord = 296;
constexpr uint16_t kPeerRequest = 320;

// ServerMsg.h expands the same rows but uses only name and code. Here the payload rules are
// expanded too, so whatever names they use must be declared above this point.
#define SERVER_MSG(name, code, toServer, toClient) MsgInfo{code, #name, toServer, toClient},
constexpr MsgInfo kCatalogue[] = {
#include "protocol/ServerMessages.def"
};
#undef SERVER_MSG

constexpr bool Ascending() {
    for (size_t i = 1; i < std::size(kCatalogue); ++i)
        if (kCatalogue[i - 1].code >= kCatalogue[i].code) return false;
    return true;
}
// FindMsg searches by halves: a row out of order (or a code twice) must not build.
static_assert(Ascending(), "ServerMessages.def is kept in ascending code order, each code once");

}  // namespace

std::span<const MsgInfo> MsgCatalogue() { return kCatalogue; }

const MsgInfo* FindMsg(uint16_t code) {
    // For an absent code the search stops at the next larger one or at the end, hence both tests
    // below, with the end tested before the row is read. The pointer refers to the constant table
    // and stays valid for the whole run.
    auto it = std::lower_bound(std::begin(kCatalogue), std::end(kCatalogue), code,
                               [](const MsgInfo& m, uint16_t c) { return m.code < c; });
    return it != std::end(kCatalogue) && it->code == code ? &*it : nullptr;
}

PayloadRule ExpectedPayload(uint16_t code, MsgDir dir) {
    const MsgInfo* m = FindMsg(code);
    // An unknown code gets the same rule as an unused direction, so callers need no separate case
    // for it.
    if (!m) return kNone;
    return dir == MsgDir::ToServer ? m->toServer : m->toClient;
}

std::string_view MsgName(uint16_t code) {
    const MsgInfo* m = FindMsg(code);
    return m ? std::string_view(m->name) : std::string_view();
}

bool PayloadAcceptable(uint16_t code, MsgDir dir, size_t length) {
    PayloadRule rule = ExpectedPayload(code, dir);
    switch (rule.kind) {
        case PayloadKind::Unused:
            return false;
        case PayloadKind::Fixed:
            // The size is a minimum, so a record with extra bytes at its end still passes.
            return length >= rule.size;
        case PayloadKind::EmptyOrFixed:
            // With a size of 808, lengths 0, 808 and 900 pass, but 4 is refused as a cut-off
            // record.
            return length == 0 || length >= rule.size;
        case PayloadKind::Variable:
            // No minimum is known here; the handler has to check the length before it reads.
            return true;
    }
    // Reached only if `kind` holds none of the four values; such a rule accepts nothing.
    return false;
}

// ---- List payloads.

namespace {

// Packs up to `count` records behind `lead` bytes that are left zero for the caller to fill. The
// size depends on `count`, not on the items given: ten 20-byte entries after 4 bytes make 204, and
// the entry at index 2 starts at 44.
template <class T>
std::vector<uint8_t> PackArray(std::span<const T> items, size_t count, size_t lead = 0) {
    std::vector<uint8_t> out(lead + count * T::kSize);
    std::span<uint8_t> body(out);
    for (size_t i = 0; i < count && i < items.size(); ++i)
        items[i].Pack(body.subspan(lead + i * T::kSize, T::kSize));
    return out;
}

// The array type sets how many records are read. The single length check covers them all, so each
// Unpack gets its full kSize bytes; on failure `out` is left as it was.
template <class T, size_t N>
bool UnpackArray(std::span<const uint8_t> in, size_t lead, std::array<T, N>& out) {
    if (in.size() < lead + N * T::kSize) return false;
    for (size_t i = 0; i < N; ++i) out[i] = *T::Unpack(in.subspan(lead + i * T::kSize, T::kSize));
    return true;
}

}  // namespace

std::vector<uint8_t> PackRoomList(std::span<const CinemaListEntry> rooms) {
    return PackArray(rooms, kRoomListCount);
}

std::optional<std::array<CinemaListEntry, kRoomListCount>> UnpackRoomList(
    std::span<const uint8_t> in) {
    std::array<CinemaListEntry, kRoomListCount> out{};
    if (!UnpackArray(in, 0, out)) return std::nullopt;
    return out;
}

std::vector<uint8_t> PackCatalog(std::span<const CatalogEntry> groups) {
    return PackArray(groups, kCatalogCount);
}

std::optional<std::array<CatalogEntry, kCatalogCount>> UnpackCatalog(std::span<const uint8_t> in) {
    std::array<CatalogEntry, kCatalogCount> out{};
    if (!UnpackArray(in, 0, out)) return std::nullopt;
    return out;
}

std::vector<uint8_t> UserTriple::Packed() const {
    auto out = PackArray(std::span<const OnlineUser>(users), users.size(), 4);
    // Written after the array is packed, into the lead bytes it left free; bytes 2 and 3 stay
    // zero.
    WireWriter(out).I16(0, roomId);
    return out;
}

std::optional<UserTriple> UserTriple::Unpack(std::span<const uint8_t> in) {
    UserTriple t;
    // Has to come before the room id is read, since it also proves that the lead bytes are there.
    if (!UnpackArray(in, 4, t.users)) return std::nullopt;
    t.roomId = WireReader(in).I16(0);
    return t;
}

std::vector<uint8_t> TokenList::Packed() const {
    auto out = PackArray(std::span<const TokenEntry>(entries), entries.size(), 4);
    WireWriter(out).I16(0, roomId);
    return out;
}

std::optional<TokenList> TokenList::Unpack(std::span<const uint8_t> in) {
    TokenList t;
    if (!UnpackArray(in, 4, t.entries)) return std::nullopt;
    t.roomId = WireReader(in).I16(0);
    return t;
}

std::vector<uint8_t> PackRelayList(std::span<const std::string> addresses) {
    std::vector<uint8_t> out(kRelayListSize);
    WireWriter w(out);
    for (size_t i = 0; i < kRelayListCount && i < addresses.size(); ++i)
        w.Text(i * kRelayAddressSize, kRelayAddressSize, addresses[i]);
    return out;
}

std::optional<std::array<std::string, kRelayListCount>> UnpackRelayList(
    std::span<const uint8_t> in) {
    if (in.size() < kRelayListSize) return std::nullopt;
    WireReader r(in);
    std::array<std::string, kRelayListCount> out;
    // All ten places are returned in their positions; passing over the empty ones is left to the
    // caller.
    for (size_t i = 0; i < kRelayListCount; ++i)
        out[i] = r.Text(i * kRelayAddressSize, kRelayAddressSize);
    return out;
}

std::vector<uint8_t> RoomAcceptance::Packed() const {
    std::vector<uint8_t> out(kSize);
    WireWriter w(out);
    w.I16(0, roomId);
    w.Text(4, kTopicSize, topic);
    // The topic takes bytes 4 to 803, so the hours follow directly and end at 808.
    w.F32(804, hours);
    return out;
}

std::optional<RoomAcceptance> RoomAcceptance::Unpack(std::span<const uint8_t> in) {
    // A refusal has no payload, so it comes back as nullopt just like a cut-off acceptance.
    if (in.size() < kSize) return std::nullopt;
    WireReader r(in);
    RoomAcceptance a;
    a.roomId = r.I16(0);
    a.topic = r.Text(4, kTopicSize);
    a.hours = r.F32(804);
    return a;
}

std::vector<uint8_t> PackRoomUserCounts(std::span<const RoomUserCount> counts) {
    std::vector<uint8_t> out(kRoomUserCountsSize);
    WireWriter w(out);
    // Each pair takes 4 bytes, so the one at index 3 has its room id at 12 and its count at 14.
    // Pairs not given keep room id 0, which readers skip.
    for (size_t i = 0; i < kRoomUserCountCount && i < counts.size(); ++i) {
        w.I16(i * 4, counts[i].roomId);
        w.I16(i * 4 + 2, counts[i].users);
    }
    return out;
}

std::optional<std::array<RoomUserCount, kRoomUserCountCount>> UnpackRoomUserCounts(
    std::span<const uint8_t> in) {
    if (in.size() < kRoomUserCountsSize) return std::nullopt;
    WireReader r(in);
    std::array<RoomUserCount, kRoomUserCountCount> out{};
    for (size_t i = 0; i < kRoomUserCountCount; ++i) out[i] = {r.I16(i * 4), r.I16(i * 4 + 2)};
    return out;
}
