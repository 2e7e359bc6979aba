#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/ServerMsg.h"
#include "protocol/WireRecords.h"

// Runs every Unpack of the wire over `data`. Each must refuse exactly the inputs shorter than its
// record, and what it accepts must pack to bytes that unpack to the same bytes again. Returns the
// first failing record's name, or nullptr. Shared by the random-bytes test and the fuzz target.
namespace wire_check {

template <class Bytes>
std::vector<uint8_t> AsVector(const Bytes& b) {
    return std::vector<uint8_t>(b.begin(), b.end());
}

template <class T>
bool Stable(std::span<const uint8_t> data, size_t size) {
    auto first = T::Unpack(data);
    if (first.has_value() != (data.size() >= size)) return false;
    if (!first) return true;
    auto packed = AsVector(first->Packed());
    if (packed.size() != size) return false;
    auto second = T::Unpack(packed);
    return second && AsVector(second->Packed()) == packed;
}

template <class F, class P>
bool StableList(std::span<const uint8_t> data, size_t size, F unpack, P pack) {
    auto first = unpack(data);
    if (first.has_value() != (data.size() >= size)) return false;
    if (!first) return true;
    auto packed = pack(*first);
    if (packed.size() != size) return false;
    auto second = unpack(packed);
    return second && pack(*second) == packed;
}

inline const char* UnpackEverything(std::span<const uint8_t> data) {
    if (!Stable<ServerMsgHeader>(data, 40)) return "ServerMsgHeader";
    if (!Stable<UserInfo>(data, 112)) return "UserInfo";
    if (!Stable<OnlineUser>(data, 112)) return "OnlineUser";
    if (!Stable<FriendMessage>(data, 216)) return "FriendMessage";
    if (!Stable<CinemaListEntry>(data, 48)) return "CinemaListEntry";
    if (!Stable<CatalogEntry>(data, 20)) return "CatalogEntry";
    if (!Stable<TokenEntry>(data, 20)) return "TokenEntry";
    if (!Stable<FriendOffer>(data, 144)) return "FriendOffer";
    if (!Stable<UserTriple>(data, 340)) return "UserTriple";
    if (!Stable<TokenList>(data, 204)) return "TokenList";
    if (!Stable<RoomAcceptance>(data, 808)) return "RoomAcceptance";
    if (!StableList(data, 960, UnpackRoomList, [](const auto& a) { return PackRoomList(a); }))
        return "RoomList";
    if (!StableList(data, 1000, UnpackCatalog, [](const auto& a) { return PackCatalog(a); }))
        return "Catalog";
    if (!StableList(data, 160, UnpackRelayList, [](const auto& a) { return PackRelayList(a); }))
        return "RelayList";
    if (!StableList(data, 400, UnpackRoomUserCounts,
                    [](const auto& a) { return PackRoomUserCounts(a); }))
        return "RoomUserCounts";
    // A header read from the bytes: its payload rule must be answerable for any length.
    if (auto h = ServerMsgHeader::Unpack(data)) {
        for (MsgDir dir : {MsgDir::ToServer, MsgDir::ToClient})
            (void)PayloadAcceptable(h->code, dir, data.size() - 40);
    }
    return nullptr;
}

}  // namespace wire_check
