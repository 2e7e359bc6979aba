/*
 * Turns received list payloads into table entries and offers short locked reads of the shared
 * state. Each merge unpacks its payload before taking the lock, so a malformed one changes nothing
 * and other threads are not held up by the parsing.
 */
#include "client/session/SessionTables.h"

const char* RoomKindLabel(int kind) {
    switch (kind) {
        case kRoomNarrowBand:
            return "[窄带]";
        case kRoomBroadband:
            return "[宽带]";
        case kRoomFullScreen:
            return "[全屏]";
    }
    return "";
}

int SessionTables::OwnUserId() const {
    std::lock_guard guard(lock);
    return ownProfile.userId;
}

std::string SessionTables::OwnPassword() const {
    std::lock_guard guard(lock);
    return ownProfile.password;
}

std::vector<RoomRecord> SessionTables::AddCinemaList(std::span<const uint8_t> payload) {
    std::vector<RoomRecord> added;
    auto list = UnpackRoomList(payload);
    if (!list) return added;
    std::lock_guard guard(lock);
    for (const CinemaListEntry& e : *list) {
        // Known rooms keep their record. Since the table grows inside the loop, a repeat within
        // one payload is dropped too: with room 5 known, ids 5, 0, 7, 7 add only the first 7.
        if (e.roomId == 0 || rooms.count(e.roomId)) continue;
        RoomRecord r;
        r.roomId = e.roomId;
        r.name = e.name;
        r.kind = CinemaListEntry::KindFromField(static_cast<uint32_t>(e.kind));
        r.hasPassword = e.hasPassword != 0;
        r.listed = e.listed != 0;
        r.groupId = e.groupId;
        rooms[r.roomId] = r;
        added.push_back(r);
    }
    return added;
}

bool SessionTables::LoadCatalog(std::span<const uint8_t> payload) {
    auto list = UnpackCatalog(payload);
    if (!list) return false;
    std::lock_guard guard(lock);
    // The first catalogue stays; a later payload is refused and the groups remain as they are.
    if (!groups.empty()) return false;
    for (const CatalogEntry& e : *list) {
        if (e.groupId == 0) continue;
        groups[e.groupId] = CatalogGroup{e.groupId, e.name, e.parentId};
    }
    return true;
}

std::vector<OnlineUser> SessionTables::MergeFriendList(std::span<const uint8_t> payload) {
    std::vector<OnlineUser> accepted;
    auto triple = UserTriple::Unpack(payload);
    if (!triple) return accepted;
    std::lock_guard guard(lock);
    for (const OnlineUser& u : triple->users) {
        // With own id 10, records for 10, 12 (client number 0) and 13 (client number 400) give two
        // accepted friends, of which only 13 enters onlineUsers.
        if (u.userId <= 0 || u.userId == ownProfile.userId) continue;
        friends[u.userId] = u;
        if (u.clientNumber != 0) onlineUsers[u.clientNumber] = u;
        accepted.push_back(u);
    }
    return accepted;
}

SessionTables::Sizes SessionTables::TableSizes() const {
    std::lock_guard guard(lock);
    // All counts are taken under one lock, so they belong to the same moment. The order must match
    // the fields of Sizes.
    return {rooms.size(), groups.size(), friends.size(), onlineUsers.size(), profiles.size()};
}
