#include "client/session/SessionTables.h"

#include <algorithm>

namespace {

std::string Trimmed(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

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
        if (u.userId <= 0 || u.userId == ownProfile.userId) continue;
        friends[u.userId] = u;
        if (u.clientNumber != 0) onlineUsers[u.clientNumber] = u;
        accepted.push_back(u);
    }
    return accepted;
}

int SessionTables::MergeRelayList(std::span<const uint8_t> payload) {
    auto list = UnpackRelayList(payload);
    if (!list) return 0;
    std::lock_guard guard(lock);
    int added = 0;
    for (const std::string& raw : *list) {
        std::string a = Trimmed(raw);
        if (a.empty() || std::find(relays.begin(), relays.end(), a) != relays.end()) continue;
        relays.push_back(a);
        ++added;
    }
    return added;
}

void SessionTables::AddRelay(const std::string& address) {
    std::string a = Trimmed(address);
    if (a.empty()) return;
    std::lock_guard guard(lock);
    if (std::find(relays.begin(), relays.end(), a) == relays.end()) relays.push_back(a);
}

void SessionTables::RemoveRelay(const std::string& address) {
    std::string a = Trimmed(address);
    std::lock_guard guard(lock);
    relays.erase(std::remove(relays.begin(), relays.end(), a), relays.end());
}

SessionTables::Sizes SessionTables::TableSizes() const {
    std::lock_guard guard(lock);
    return {rooms.size(), groups.size(), friends.size(), onlineUsers.size(), profiles.size()};
}
