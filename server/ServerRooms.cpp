/*
 * Keeps the rooms, their members and the order in which members wait to play. Entry takes two
 * messages: OnEnterRoom checks the password and Admit notes the room as admittedRoom, then
 * OnRoomEntered makes the session a member. Membership is recorded twice, in Room::members and in
 * the session's Presence, and OnRoomEntered and LeaveRoom change both together. LeaveRoom is the
 * common way out for leaving, changing rooms, being kicked and the end of a session. Changes to
 * the queue go to the members as a full list through SendTokenList.
 */
#include "server/ServerRooms.h"

#include <algorithm>
#include <optional>
#include <set>

#include <sodium.h>

#include "common/Gbk.h"
#include "server/ServerAccounts.h"

// Reload converts name and topic once, so lists and acceptances can send them as they are. config
// also keeps the last configured password, which lets Reload see whether it changed.
struct ServerRooms::Room {
    RoomConfig config;
    std::string name, topic;        // GBK
    std::string passwordHash;       // salted hash; empty: no password
    // A password just set, until its hash is made (empty: cleared); entries compare with it.
    std::optional<std::string> newPassword;
    // Counts how often the password was set or cleared, so a hash that finishes late can be told
    // from the newest one.
    uint64_t passwordChanges = 0;
    std::vector<uint64_t> members;  // sessions, in order of entry
    std::vector<TokenEntry> queue;  // at most kTokenQueueLimit
    bool retired = false;           // gone from the configuration, still holds members
};

namespace {

constexpr const char* kNoSuchRoom = "电影院不存在！";
constexpr const char* kWrongRoomPassword = "电影院密码错误！";
constexpr const char* kQueueFull = "申请人数已满！";
constexpr const char* kAlreadyQueued = "您已经在播序中！";

// The value a room window starts its camera slider with; the server has no other to give.
constexpr int32_t kCameraSlider = 200;

}  // namespace

ServerRooms::ServerRooms(ServerContext& ctx, AccountStore& store, const ServerConfig& config,
                         ServerAccounts& accounts)
    : ctx_(ctx), store_(store), config_(config), accounts_(accounts) {
    // Comes first so that the rooms exist before a handler can look one up.
    Reload();
    ctx_.Handle(MSG_ROOM_LIST, "ServerRooms::OnRoomList", this, &ServerRooms::OnRoomList);
    ctx_.Handle(MSG_ROOM_CATALOG, "ServerRooms::OnCatalog", this, &ServerRooms::OnCatalog);
    ctx_.Handle(MSG_ENTER_ROOM, "ServerRooms::OnEnterRoom", this, &ServerRooms::OnEnterRoom);
    ctx_.Handle(MSG_ROOM_ENTERED, "ServerRooms::OnRoomEntered", this, &ServerRooms::OnRoomEntered);
    ctx_.Handle(MSG_ROOM_USERS, "ServerRooms::OnRoomUsers", this, &ServerRooms::OnRoomUsers);
    ctx_.Handle(MSG_LEAVE_ROOM, "ServerRooms::OnLeaveRoom", this, &ServerRooms::OnLeaveRoom);
    ctx_.Handle(MSG_APPLY_TOKEN, "ServerRooms::OnApplyToken", this, &ServerRooms::OnApplyToken);
    ctx_.Handle(MSG_GIVE_UP_TOKEN, "ServerRooms::OnGiveUpToken", this, &ServerRooms::OnGiveUpToken);
    ctx_.Handle(MSG_REORDER_TOKEN, "ServerRooms::OnReorderToken", this,
                &ServerRooms::OnReorderToken);
    ctx_.Handle(MSG_KICK_USER, "ServerRooms::OnKick", this, &ServerRooms::OnKick);
    ctx_.Handle(MSG_SET_ROOM_PASSWORD, "ServerRooms::OnSetRoomPassword", this,
                &ServerRooms::OnSetRoomPassword);
    ctx_.Handle(MSG_ROOM_CHAT, "ServerRooms::OnRoomChat", this, &ServerRooms::OnRoomChat);
    ctx_.Handle(MSG_ROOM_FILM, "ServerRooms::OnRoomFilm", this, &ServerRooms::OnRoomFilm);
    ctx_.Handle(MSG_ASK_ROOM_FILM, "ServerRooms::OnAskRoomFilm", this, &ServerRooms::OnAskRoomFilm);
    ctx_.Handle(MSG_APPLY_ADMIN, "ServerRooms::OnApplyAdmin", this, &ServerRooms::OnApplyAdmin);
    // LeaveRoom reads the room and the time of entry from presence_, so the entry may be erased
    // only afterwards.
    ctx_.OnSessionEnd([this](ServerSession& s) {
        LeaveRoom(s, true);
        presence_.erase(s.id);
    });
}

// Defined here because destroying the unique_ptr<Room> slots needs the complete Room, which only
// this source file has.
ServerRooms::~ServerRooms() = default;

// Brings rooms_ in line with config_. A room that already exists keeps its members and its queue;
// only what comes from the configuration is replaced.
void ServerRooms::Reload() {
    std::set<int> configured;
    for (const RoomConfig& rc : config_.rooms) {
        configured.insert(rc.id);
        // A new id gets an empty slot here, which is how the lines below recognise a new room.
        std::unique_ptr<Room>& slot = rooms_[rc.id];
        // Hashing is slow on purpose: only a new room or a changed password is hashed again.
        bool hash = !slot || slot->config.password != rc.password;
        if (!slot) slot = std::make_unique<Room>();
        Room& r = *slot;
        // Overwrites the old password too, so the comparison above has to come first.
        r.config = rc;
        r.name = Gbk::FromUtf8(rc.name);
        r.topic = Gbk::FromUtf8(rc.topic);
        // A retired room that is configured again comes back with the members it still holds.
        r.retired = false;
        if (hash) {
            // A hash in the store, such as one saved by OnSetRoomPassword, wins over the
            // configured password.
            auto stored = store_.RoomPasswordHash(rc.id);
            r.passwordHash = stored ? *stored : store_.HashRoomPassword(Gbk::FromUtf8(rc.password));
        }
    }
    // A room no longer configured goes at once if it is empty. With members inside it is only
    // retired, because their Presence still names it; LeaveRoom erases it with the last member.
    for (auto it = rooms_.begin(); it != rooms_.end();) {
        if (configured.count(it->first)) {
            ++it;
        } else if (it->second->members.empty()) {
            it = rooms_.erase(it);
        } else {
            it->second->retired = true;
            ++it;
        }
    }
}

// ---------------------------------------------------------------- bookkeeping

ServerRooms::Room* ServerRooms::FindRoom(int roomId) {
    // Finds retired rooms too, so those still inside can go on chatting and leave in the normal
    // way.
    auto it = rooms_.find(roomId);
    return it == rooms_.end() ? nullptr : it->second.get();
}

// Gives 0 for a session in no room. Two such sessions compare equal, so code that compares rooms
// has to rule out 0.
int ServerRooms::RoomOf(const ServerSession& s) const {
    auto it = presence_.find(s.id);
    return it == presence_.end() ? 0 : it->second.room;
}

// Adds the stay in progress to the stored seconds, because LeaveRoom stores a stay only when it
// ends. With 7200 seconds stored and 1800 seconds in the room so far the result is 2.5. Without a
// positive user id no time is stored, and the result is 0.
double ServerRooms::HoursIn(const ServerSession& s, int roomId) {
    if (s.userId <= 0) return 0;
    double seconds = store_.RoomSeconds(s.userId, roomId);
    const Presence& p = PresenceOf(s);
    if (p.room == roomId)
        seconds += std::chrono::duration<double>(ctx_.Now() - p.enteredAt).count();
    return seconds / 3600.0;
}

// Sends the details of s to the members of its room, leaving out s itself unless toSelfToo is set.
// Outside a room it does nothing.
void ServerRooms::TellDetails(ServerSession& s, bool toSelfToo) {
    if (Room* r = FindRoom(RoomOf(s))) {
        std::vector<uint64_t> to;
        to.reserve(r->members.size());
        for (uint64_t id : r->members)
            if (toSelfToo || id != s.id) to.push_back(id);
        ctx_.SendDetails(to, s);
    }
}

// Reports the member counts to all clients, with at most kRoomUserCountCount rooms in the message.
// Retired rooms are left out, and if no room remains nothing is sent.
void ServerRooms::SendUserCounts() {
    std::vector<RoomUserCount> counts;
    for (auto& [id, r] : rooms_) {
        if (r->retired) continue;
        if (counts.size() == kRoomUserCountCount) break;
        counts.push_back({static_cast<int16_t>(id), static_cast<int16_t>(r->members.size())});
    }
    if (counts.empty()) return;
    std::vector<uint8_t> payload = PackRoomUserCounts(counts);
    ctx_.SendToAll(ctx_.Make(MSG_ROOM_USER_COUNTS, 0, 0, {}, payload));
}

// A session without a room only loses its pending admission. tellMembers is false when the members
// have already been told, as after a kick.
void ServerRooms::LeaveRoom(ServerSession& s, bool tellMembers) {
    auto pit = presence_.find(s.id);
    if (pit == presence_.end()) return;
    Presence& p = pit->second;
    Room* r = FindRoom(p.room);
    p.admittedRoom = 0;
    if (!r) {
        p.room = 0;
        return;
    }
    // Credits the stay while p still describes it. Clearing p.room further down keeps HoursIn from
    // counting the same stay twice.
    if (s.userId > 0)
        store_.AddRoomSeconds(s.userId, p.room,
                              std::chrono::duration<double>(ctx_.Now() - p.enteredAt).count());
    // Done before the notice goes out, so s does not receive its own.
    std::erase(r->members, s.id);
    int roomId = p.room;
    p.room = 0;
    if (tellMembers)
        ctx_.SendToRoom(r->members,
                        ctx_.Make(MSG_LEAVE_ROOM, static_cast<int32_t>(s.clientNumber), roomId));
    // Leaving the room also gives up the place in the play order. This list goes out whatever
    // tellMembers says.
    if (DropFromQueue(*r, s.clientNumber)) SendTokenList(*r);
    ctx_.Log("client " + Digits(s.clientNumber) + " left room " + std::to_string(roomId));
    // Has to be last, because it destroys the room that r points to.
    if (r->retired && r->members.empty()) rooms_.erase(roomId);
}

// Tells whether an entry was removed, so that callers send the list only after a change.
// OnApplyToken keeps a client to one entry per room.
bool ServerRooms::DropFromQueue(Room& r, uint32_t clientNumber) {
    return std::erase_if(r.queue,
                         [&](const TokenEntry& e) { return e.clientNumber == clientNumber; }) > 0;
}

// Sends the whole queue, even when empty, so that the removal of the last entry is told as well.
// The copy into entries relies on the kTokenQueueLimit that OnApplyToken enforces.
void ServerRooms::SendTokenList(Room& r) {
    TokenList list;
    list.roomId = static_cast<int16_t>(r.config.id);
    std::copy(r.queue.begin(), r.queue.end(), list.entries.begin());
    ctx_.SendToRoom(r.members, ctx_.Make(MSG_TOKEN_LIST, kCameraSlider, 0, {}, list.Packed()));
}

// ---------------------------------------------------------------- catalogue

void ServerRooms::OnRoomList(ServerSession& s, const ServerMsgHeader&, std::span<const uint8_t>) {
    std::vector<CinemaListEntry> all;
    for (auto& [id, r] : rooms_) {
        if (r->retired) continue;
        CinemaListEntry e;
        e.roomId = static_cast<int16_t>(id);
        e.name = r->name;
        e.kind = r->config.kind;
        e.hasPassword = r->passwordHash.empty() ? 0 : 1;
        // Rooms with listed off are sent too, marked 0.
        e.listed = r->config.listed ? 1 : 0;
        e.groupId = static_cast<int16_t>(r->config.group);
        all.push_back(e);
    }
    // Splits the list over as many messages as needed. If one message held 10 rooms, 23 would go
    // out as 10, 10 and 3. Testing at the end of the loop gives a server without rooms one empty
    // answer instead of silence.
    size_t i = 0;
    do {
        size_t n = std::min(kRoomListCount, all.size() - i);
        auto payload = PackRoomList(std::span<const CinemaListEntry>(all).subspan(i, n));
        ctx_.Send(s, ctx_.Make(MSG_ROOM_LIST, 0, 0, {}, payload));
        i += n;
    } while (i < all.size());
}

void ServerRooms::OnCatalog(ServerSession& s, const ServerMsgHeader&, std::span<const uint8_t>) {
    std::vector<CatalogEntry> all;
    // Groups have no state here, so they are read straight from config_ at each request and need
    // nothing from Reload.
    for (const GroupConfig& g : config_.groups) {
        CatalogEntry e;
        e.groupId = static_cast<int16_t>(g.id);
        e.name = Gbk::FromUtf8(g.name);
        e.parentId = static_cast<int16_t>(g.parent);
        all.push_back(e);
    }
    // Split like the room list, again with one empty message if there are no groups.
    size_t i = 0;
    do {
        size_t n = std::min(kCatalogCount, all.size() - i);
        auto payload = PackCatalog(std::span<const CatalogEntry>(all).subspan(i, n));
        ctx_.Send(s, ctx_.Make(MSG_ROOM_CATALOG, 0, 0, {}, payload));
        i += n;
    } while (i < all.size());
}

// ---------------------------------------------------------------- entering and leaving

void ServerRooms::OnEnterRoom(ServerSession& s, const ServerMsgHeader& h,
                              std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Room* r = FindRoom(h.arg2);
    // A retired room still exists for those inside but takes no newcomers.
    if (!r || r->retired) {
        ctx_.Send(s, ctx_.Make(MSG_ENTER_ROOM, 0, 0, GbkText(kNoSuchRoom)));
        return;
    }
    // An administrator of the room needs no password, so this comes before the password checks.
    if (accounts_.AdministersRoom(s, h.arg2)) return Admit(s, *r);
    // While the new hash is being made passwordHash still belongs to the old password, so the
    // pending one decides alone. If it is empty the password was cleared and anyone may enter.
    if (r->newPassword) {
        const std::string& pw = *r->newPassword;
        // sodium_memcmp reads pw.size() bytes from both texts, so the lengths must match first.
        // Its running time does not show where the texts differ.
        if (pw.empty() || (pw.size() == h.text.size() &&
                           sodium_memcmp(pw.data(), h.text.data(), pw.size()) == 0))
            return Admit(s, *r);
        return RefuseEntry(s, *r);
    }
    if (r->passwordHash.empty()) return Admit(s, *r);
    // The slow comparison works on copies of the hash and the typed password, away from the event
    // thread. The result comes back through ok, and the second function then admits or refuses.
    auto ok = std::make_shared<bool>(false);
    ctx_.OffThread(
        s,
        [ok, hash = r->passwordHash, password = h.text] {
            *ok = AccountStore::PasswordMatches(hash, password);
        },
        [this, ok, r](ServerSession& s) { *ok ? Admit(s, *r) : RefuseEntry(s, *r); });
}

void ServerRooms::RefuseEntry(ServerSession& s, Room& r) {
    ctx_.Log("client " + Digits(s.clientNumber) + " gave a wrong password for room " +
             std::to_string(r.config.id));
    ctx_.Send(s, ctx_.Make(MSG_ENTER_ROOM, 0, 0, GbkText(kWrongRoomPassword)));
}

// Admission is not membership: it lets the client ask for the users of the room and send
// MSG_ROOM_ENTERED. Until that arrives s stays in its present room.
void ServerRooms::Admit(ServerSession& s, Room& r) {
    PresenceOf(s).admittedRoom = r.config.id;
    RoomAcceptance a;
    a.roomId = static_cast<int16_t>(r.config.id);
    a.topic = r.topic;
    a.hours = static_cast<float>(HoursIn(s, r.config.id));
    ctx_.Send(s, ctx_.Make(MSG_ENTER_ROOM, 0, 0, {}, a.Packed()));
}

void ServerRooms::OnRoomEntered(ServerSession& s, const ServerMsgHeader& h,
                                std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Room* r = FindRoom(h.arg2);
    // Without this test a client could get past the password by sending MSG_ROOM_ENTERED without
    // being admitted.
    if (!r || PresenceOf(s).admittedRoom != h.arg2) {
        ctx_.Log("dropped 1043 of client " + Digits(s.clientNumber) + " for room " +
                 std::to_string(h.arg2) + " it was not admitted to");
        return;
    }
    // A repeated message must not restart the stay or add s to members twice. It also ensures that
    // the retired room LeaveRoom may erase below is not r.
    if (PresenceOf(s).room == h.arg2) return;
    // Ends the stay in the previous room, if any, and clears admittedRoom, so that each entry uses
    // up its admission.
    LeaveRoom(s, true);
    Presence& p = PresenceOf(s);
    p.room = h.arg2;
    p.enteredAt = ctx_.Now();
    r->members.push_back(s.id);
    ctx_.Log("client " + Digits(s.clientNumber) + " entered room " + std::to_string(h.arg2));
    auto rec = accounts_.OnlineRecord(s).Packed();
    // The newcomer is left out, as this record describes itself; it learns of the others through
    // OnRoomUsers.
    ctx_.SendToRoom(r->members, ctx_.Make(MSG_ROOM_ENTERED, 0, 0, {}, rec), s.id);
}

void ServerRooms::OnRoomUsers(ServerSession& s, const ServerMsgHeader& h,
                              std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Room* r = FindRoom(h.arg2);
    const Presence& p = PresenceOf(s);
    // An admitted client may ask before it has entered, so either state will do.
    if (!r || (p.room != h.arg2 && p.admittedRoom != h.arg2)) {
        ctx_.Log("dropped 1044 of client " + Digits(s.clientNumber) + " for room " +
                 std::to_string(h.arg2));
        return;
    }
    UserTriple t;
    t.roomId = static_cast<int16_t>(h.arg2);
    size_t filled = 0;
    bool sent = false;
    for (uint64_t id : r->members) {
        ServerSession* m = ctx_.BySession(id);
        if (!m) continue;
        t.users[filled++] = accounts_.OnlineRecord(*m);
        if (filled == 3) {
            ctx_.Send(s, ctx_.Make(MSG_ROOM_USERS, 0, 0, {}, t.Packed()));
            // Cleared so that a shorter last message does not repeat users already sent.
            t.users = {};
            filled = 0;
            sent = true;
        }
    }
    // Sends the incomplete rest, or one empty message if nobody was found. Seven users give
    // messages of 3, 3 and 1; six give two full ones and nothing more.
    if (filled || !sent) ctx_.Send(s, ctx_.Make(MSG_ROOM_USERS, 0, 0, {}, t.Packed()));
    // Gives the asker the present play order; later changes reach members through SendTokenList.
    if (!r->queue.empty()) {
        TokenList list;
        list.roomId = static_cast<int16_t>(h.arg2);
        std::copy(r->queue.begin(), r->queue.end(), list.entries.begin());
        ctx_.Send(s, ctx_.Make(MSG_TOKEN_LIST, kCameraSlider, 0, {}, list.Packed()));
    }
}

void ServerRooms::OnLeaveRoom(ServerSession& s, const ServerMsgHeader& h,
                              std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Presence& p = PresenceOf(s);
    // A message about another room does not end the present stay. A client in room 3 and admitted
    // to room 5 that sends 5 remains in 3 and loses only the admission.
    if (p.room != h.arg2) {
        if (p.admittedRoom == h.arg2) p.admittedRoom = 0;
        return;
    }
    LeaveRoom(s, true);
}

// ---------------------------------------------------------------- play order and administration

void ServerRooms::OnApplyToken(ServerSession& s, const ServerMsgHeader& h,
                               std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Room* r = FindRoom(h.arg2);
    if (!r || RoomOf(s) != h.arg2) return;
    auto refuse = [&](const char* why) {
        ctx_.Send(s, ctx_.Make(MSG_TOKEN_REFUSED, static_cast<int32_t>(s.clientNumber), h.arg2,
                               GbkText(why)));
    };
    // Tested before the size, so a client waiting in a full queue is told that it is already
    // queued, not that the queue is full.
    bool queued = std::any_of(r->queue.begin(), r->queue.end(), [&](const TokenEntry& e) {
        return e.clientNumber == s.clientNumber;
    });
    if (queued) return refuse(kAlreadyQueued);
    if (r->queue.size() >= kTokenQueueLimit) return refuse(kQueueFull);
    TokenEntry e;
    e.clientNumber = s.clientNumber;
    WriteTextField(e.rest, CutText(h.text, e.rest.size()));
    r->queue.push_back(e);
    SendTokenList(*r);
}

void ServerRooms::OnGiveUpToken(ServerSession& s, const ServerMsgHeader& h,
                                std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Room* r = FindRoom(h.arg2);
    // The list goes out only if the client really had an entry.
    if (r && RoomOf(s) == h.arg2 && DropFromQueue(*r, s.clientNumber)) SendTokenList(*r);
}

void ServerRooms::OnReorderToken(ServerSession& s, const ServerMsgHeader& h,
                                 std::span<const uint8_t>) {
    Room* r = FindRoom(h.arg2);
    if (!r) return;
    if (!accounts_.AdministersRoom(s, h.arg2)) {
        ctx_.Log("dropped 1052 of client " + Digits(s.clientNumber) +
                 ": not an administrator of room " + std::to_string(h.arg2));
        return;
    }
    // arg1 names the entry to change, arg2 the room, and the text carries the command.
    uint32_t target = static_cast<uint32_t>(h.arg1);
    auto it = std::find_if(r->queue.begin(), r->queue.end(),
                           [&](const TokenEntry& e) { return e.clientNumber == target; });
    if (it == r->queue.end()) return;
    // Moving swaps neighbours: with 7, 8, 9 queued, MOVEPREV for 8 gives 8, 7, 9. The first entry
    // cannot move up nor the last one down; both cases return without sending a list.
    if (h.text == "MOVEPREV") {
        if (it == r->queue.begin()) return;
        std::iter_swap(it, it - 1);
    } else if (h.text == "MOVENEXT") {
        if (it + 1 == r->queue.end()) return;
        std::iter_swap(it, it + 1);
    } else if (h.text == "KICKOUT") {
        r->queue.erase(it);
    } else {
        ctx_.Log("dropped 1052 with an unknown command");
        return;
    }
    SendTokenList(*r);
}

void ServerRooms::OnKick(ServerSession& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    // Here arg1 is the room and arg2 the client, the reverse of OnApplyToken. The notice to the
    // members swaps them back.
    Room* r = FindRoom(h.arg1);
    if (!r) return;
    if (!accounts_.AdministersRoom(s, h.arg1)) {
        ctx_.Log("dropped 1051 of client " + Digits(s.clientNumber) +
                 ": not an administrator of room " + std::to_string(h.arg1));
        return;
    }
    ServerSession* victim = ctx_.ByClient(static_cast<uint32_t>(h.arg2));
    // The right to administer covers this room alone, so the client has to be in it.
    if (!victim || RoomOf(*victim) != h.arg1) return;
    ctx_.Log("client " + Digits(victim->clientNumber) + " removed from room " +
             std::to_string(h.arg1) + " by client " + Digits(s.clientNumber));
    // Sent while the client is still among the members, so that it hears of its own removal.
    // LeaveRoom then stays quiet, since the others know already.
    ctx_.SendToRoom(r->members, ctx_.Make(MSG_KICK_USER, h.arg2, h.arg1, h.text));
    LeaveRoom(*victim, false);
}

void ServerRooms::OnSetRoomPassword(ServerSession& s, const ServerMsgHeader& h,
                                    std::span<const uint8_t>) {
    Room* r = FindRoom(h.arg1);
    if (!r) return;
    if (!accounts_.AdministersRoom(s, h.arg1)) {
        ctx_.Log("dropped 1054 of client " + Digits(s.clientNumber) +
                 ": not an administrator of room " + std::to_string(h.arg1));
        return;
    }
    // Entries from now on need the new password; it is hashed off the event thread and kept
    // in the clear only until then.
    r->newPassword = h.text;
    // Remembers which change this hash belongs to. If a second password is set before the first is
    // hashed, the counter stands at 2 when the result for 1 arrives, and that result is dropped.
    const uint64_t change = ++r->passwordChanges;
    auto hash = std::make_shared<std::string>();
    const AccountStore* store = &store_;
    ctx_.OffThread([store, hash, password = h.text] { *hash = store->HashRoomPassword(password); },
                   [this, hash, r, change, cleared = h.text.empty()] {
                       if (r->passwordChanges != change) return;  // a newer one is on its way
                       if (!cleared && hash->empty()) return;     // hashing failed: compare as is
                       store_.SetRoomPasswordHash(r->config.id, *hash);
                       r->passwordHash = *hash;
                       // Dropped only after passwordHash holds the new value, so entries do not
                       // fall back to the old password.
                       r->newPassword.reset();
                   });
    ctx_.Log("room " + std::to_string(r->config.id) +
             (h.text.empty() ? " password cleared" : " password set") + " by client " +
             Digits(s.clientNumber));
}

void ServerRooms::OnApplyAdmin(ServerSession& s, const ServerMsgHeader& h,
                               std::span<const uint8_t>) {
    if (!ctx_.UserIs(s, h.arg1, h)) return;
    if (!FindRoom(h.arg2)) return;
    // The applicant need not be in the room at the moment, since stored time counts as well.
    double hours = HoursIn(s, h.arg2);
    if (hours < kAdminHours) {
        ctx_.Log("administrator application of user " + std::to_string(s.userId) + " for room " +
                 std::to_string(h.arg2) + " refused: " + std::to_string(hours) + " hours");
        return;
    }
    accounts_.GrantRoom(s, h.arg2);
    ctx_.Log("user " + std::to_string(s.userId) + " now administers room " +
             std::to_string(h.arg2));
    ctx_.Send(s, ctx_.Make(MSG_ADMIN_APPROVED, 0, h.arg2));
    // Goes to the room the user is in, which may be another than the one just granted.
    TellDetails(s, true);
}

// ---------------------------------------------------------------- chat and film

void ServerRooms::OnRoomChat(ServerSession& s, const ServerMsgHeader& h,
                             std::span<const uint8_t> payload) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    auto m = FriendMessage::Unpack(payload);
    // The payload names the sender a second time and is passed on as received, so this number is
    // checked like the one in the header.
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(m->value1), h, "payload offset 4")) return;
    Room* r = FindRoom(h.arg1);
    if (!r || RoomOf(s) != h.arg1) return;
    OutMsg out = ctx_.Make(MSG_ROOM_CHAT, h.arg1, 0, {}, payload.first(FriendMessage::kSize));
    uint32_t to = static_cast<uint32_t>(m->value2);
    // A set flag with a client number makes the message private: it goes to that client if it is
    // in the same room and is dropped otherwise. With the number 0 it goes to the whole room
    // except the sender, whatever the flag.
    if (m->flag && to != 0) {
        ServerSession* t = ctx_.ByClient(to);
        if (t && RoomOf(*t) == h.arg1) ctx_.Forward(*t, out);
        return;
    }
    ctx_.SendToRoom(r->members, out, s.id);
}

void ServerRooms::OnRoomFilm(ServerSession& s, const ServerMsgHeader& h,
                             std::span<const uint8_t> payload) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    ServerSession* t = ctx_.ByClient(h.receiver);
    int room = RoomOf(s);
    // Both clients have to be in the same room. The test for 0 is needed because two clients
    // outside any room would also compare equal.
    if (!t || room == 0 || RoomOf(*t) != room) return;
    ctx_.Forward(*t, ctx_.Make(h, payload.first(FriendOffer::kSize)));
}

void ServerRooms::OnAskRoomFilm(ServerSession& s, const ServerMsgHeader& h,
                                std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    ServerSession* t = ctx_.ByClient(h.receiver);
    int room = RoomOf(s);
    if (!t || room == 0 || RoomOf(*t) != room) return;
    // A fresh header with three fields, so nothing else from the client's header is passed on.
    // OnRoomFilm, in contrast, hands the received header to Make.
    ServerMsgHeader out;
    out.code = MSG_ASK_ROOM_FILM;
    out.sender = s.clientNumber;
    out.receiver = h.receiver;
    ctx_.Forward(*t, ctx_.Make(out));
}
