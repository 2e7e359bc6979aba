#include "server/ServerCore.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "protocol/FriendSearch.h"
#include "protocol/StationRecord.h"
#include "common/Gbk.h"
#include "protocol/TransferRecords.h"

struct ServerCore::Session {
    uint64_t id = 0;
    SessionLink* link = nullptr;
    std::string tcpAddress;
    uint32_t clientNumber = 0;  // 0 until the greeting
    int userId = 0;             // 0: guest
    StoredUser profile;
    std::array<uint8_t, 32> passwordDigest{};  // keyed digest of the accepted password
    bool udpBlocked = false;
    bool udpConfirmed = false;
    bool relayGranted = false;
    bool relayRunning = false;
    int admittedRoom = 0;  // passed the entry check of 1042
    int room = 0;          // member of this room (1043)
    Clock::time_point enteredAt{};
    Clock::time_point lastHeard{};
    bool ended = false;
};

struct ServerCore::Room {
    RoomConfig config;
    std::string name, topic;        // GBK
    std::string passwordHash;       // salted hash; empty: no password
    std::vector<uint64_t> members;  // sessions, in order of entry
    std::vector<TokenEntry> queue;  // at most kTokenQueueLimit
};

struct ServerCore::Participant {
    uint32_t clientNumber = 0;
    int userId = 0;
    std::string displayName;
    float percentage = 0;
};

struct ServerCore::SharedFile {
    std::string name;  // GBK
    uint32_t size = 0;
    std::vector<Participant> participants;
};

struct ServerCore::Relay {
    uint32_t clientNumber = 0;
    std::string address;
};

namespace {

std::string Digits(uint32_t v) { return std::to_string(v); }

// Texts of refusals, shown to the user as they are.
const std::string& Text(const char* utf8) {
    static thread_local std::unordered_map<const char*, std::string> cache;
    auto it = cache.find(utf8);
    if (it == cache.end()) it = cache.emplace(utf8, Gbk::FromUtf8(utf8)).first;
    return it->second;
}

constexpr const char* kNoSuchUser = "账号不存在！";
constexpr const char* kWrongPassword = "密码错误！";
constexpr const char* kNoSuchRoom = "电影院不存在！";
constexpr const char* kWrongRoomPassword = "电影院密码错误！";
constexpr const char* kQueueFull = "申请人数已满！";
constexpr const char* kAlreadyQueued = "您已经在播序中！";
constexpr const char* kGuestName = "用户";

// The value a room window starts its camera slider with; the server has no other to give.
constexpr int32_t kCameraSlider = 200;

bool SameName(const std::string& name, const std::string& forbidden) { return name == forbidden; }

}  // namespace

ServerCore::ServerCore(ServerConfig config, AccountStore& store, LogFn log)
    : config_(std::move(config)), store_(store), log_(std::move(log)) {
    randombytes_buf(digestKey_.data(), digestKey_.size());
    for (const RoomConfig& rc : config_.rooms) {
        auto r = std::make_unique<Room>();
        r->config = rc;
        r->name = Gbk::FromUtf8(rc.name);
        r->topic = Gbk::FromUtf8(rc.topic);
        auto stored = store_.RoomPasswordHash(rc.id);
        r->passwordHash = stored ? *stored : store_.HashRoomPassword(Gbk::FromUtf8(rc.password));
        rooms_[rc.id] = std::move(r);
    }
    for (const StationConfig& sc : config_.stations)
        store_.SeedStation({sc.id, Gbk::FromUtf8(sc.name), Gbk::FromUtf8(sc.address)});
    for (const std::string& f : config_.forbidden_files) forbidden_.push_back(Gbk::FromUtf8(f));

    handlers_ = {
        {MSG_GREETING, &ServerCore::OnGreeting},
        {MSG_REGISTER, &ServerCore::OnRegister},
        {MSG_LOGIN, &ServerCore::OnLogin},
        {MSG_VERSIONS, &ServerCore::OnVersions},
        {MSG_UDP_BLOCKED, &ServerCore::OnUdpBlocked},
        {MSG_LEAVE, &ServerCore::OnLeave},
        {MSG_CHANGE_PASSWORD, &ServerCore::OnChangePassword},
        {MSG_CHANGE_PROFILE, &ServerCore::OnChangeProfile},
        {MSG_USER_PROFILE, &ServerCore::OnUserProfile},
        {MSG_ROOM_LIST, &ServerCore::OnRoomList},
        {MSG_ROOM_CATALOG, &ServerCore::OnCatalog},
        {MSG_ENTER_ROOM, &ServerCore::OnEnterRoom},
        {MSG_ROOM_ENTERED, &ServerCore::OnRoomEntered},
        {MSG_ROOM_USERS, &ServerCore::OnRoomUsers},
        {MSG_LEAVE_ROOM, &ServerCore::OnLeaveRoom},
        {MSG_APPLY_TOKEN, &ServerCore::OnApplyToken},
        {MSG_GIVE_UP_TOKEN, &ServerCore::OnGiveUpToken},
        {MSG_REORDER_TOKEN, &ServerCore::OnReorderToken},
        {MSG_KICK_USER, &ServerCore::OnKick},
        {MSG_SET_ROOM_PASSWORD, &ServerCore::OnSetRoomPassword},
        {MSG_ROOM_CHAT, &ServerCore::OnRoomChat},
        {MSG_ROOM_FILM, &ServerCore::OnRoomFilm},
        {MSG_ASK_ROOM_FILM, &ServerCore::OnAskRoomFilm},
        {MSG_APPLY_ADMIN, &ServerCore::OnApplyAdmin},
        {MSG_FRIEND_LIST, &ServerCore::OnFriendList},
        {MSG_SEARCH_USERS, &ServerCore::OnSearchUsers},
        {MSG_FRIEND_REQUEST, &ServerCore::OnFriendRequest},
        {MSG_FRIEND_ANSWER, &ServerCore::OnFriendAnswer},
        {MSG_REMOVE_FRIEND, &ServerCore::OnRemoveFriend},
        {MSG_ANNOUNCE_LOGIN, &ServerCore::OnAnnounceLogin},
        {MSG_FRIEND_CHAT, &ServerCore::OnToFriend},
        {MSG_FILE_OFFER, &ServerCore::OnToFriend},
        {MSG_SEARCH_FILMS, &ServerCore::OnSearchFilms},
        {MSG_START_TRANSFER, &ServerCore::OnStartTransfer},
        {MSG_STOP_TRANSFER, &ServerCore::OnStopTransfer},
        {MSG_TRANSFER_PROGRESS, &ServerCore::OnTransferProgress},
        {MSG_SET_TODAY_FILM, &ServerCore::OnSetTodayFilm},
        {MSG_DELETE_TODAY_FILM, &ServerCore::OnDeleteTodayFilm},
        {MSG_TODAY_FILMS, &ServerCore::OnTodayFilms},
        {MSG_ADD_STATION, &ServerCore::OnAddStation},
        {MSG_DELETE_STATION, &ServerCore::OnDeleteStation},
        {MSG_TV_STATIONS, &ServerCore::OnStations},
        {MSG_CONNECT_BACK, &ServerCore::OnConnectBack},
        {MSG_RELAY_OFFER, &ServerCore::OnRelayOffer},
        {MSG_RELAY_STATUS, &ServerCore::OnRelayStatus},
        {MSG_RELAY_LIST, &ServerCore::OnRelayList},
    };
    // Friend media and file answers travel the same way as friend chat.
    for (uint16_t code : {MSG_FILM_OFFER, MSG_FILM_ACCEPTED, MSG_FILM_REJECTED, MSG_VIDEO_REQUEST,
                          MSG_VIDEO_ACCEPTED, MSG_VIDEO_REJECTED, MSG_AUDIO_REQUEST,
                          MSG_AUDIO_ACCEPTED, MSG_AUDIO_REJECTED, MSG_FILM_STOPPED,
                          MSG_FILE_ACCEPTED, MSG_FILE_REFUSED, MSG_FILE_FINISHED})
        handlers_[code] = &ServerCore::OnToFriend;
    for (const MsgInfo& info : MsgCatalogue())
        if (info.toServer.kind != PayloadKind::Unused && info.code >= 1203 && info.code <= 1213)
            handlers_[info.code] = &ServerCore::OnToFriend;
}

ServerCore::~ServerCore() = default;

void ServerCore::Log(const std::string& line) const {
    if (log_) log_(line);
}

// ---------------------------------------------------------------- sending

OutMsg ServerCore::Make(const ServerMsgHeader& h, std::span<const uint8_t> payload) {
    return std::make_shared<const std::vector<uint8_t>>(BuildServerMsg(h, payload));
}

OutMsg ServerCore::Make(uint16_t code, int32_t a1, int32_t a2, std::string_view text,
                        std::span<const uint8_t> payload) {
    return Make(MakeServerMsgHeader(code, a1, a2, text), payload);
}

void ServerCore::Send(Session& s, const OutMsg& m) {
    if (!s.ended && m && !m->empty()) s.link->Send(m);
}

void ServerCore::SendTo(uint32_t clientNumber, const OutMsg& m) {
    if (Session* s = ByClient(clientNumber)) {
        Send(*s, m);
        ++forwarded_;
    }
}

void ServerCore::SendToRoom(Room& r, const OutMsg& m, uint64_t except) {
    for (uint64_t id : r.members)
        if (id != except)
            if (Session* s = BySession(id)) {
                Send(*s, m);
                ++forwarded_;
            }
}

void ServerCore::SendToAll(const OutMsg& m) {
    for (auto& [id, s] : sessions_)
        if (s->clientNumber) Send(*s, m);
}

// ---------------------------------------------------------------- lookups

ServerCore::Session* ServerCore::BySession(uint64_t id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() || it->second->ended ? nullptr : it->second.get();
}

ServerCore::Session* ServerCore::ByClient(uint32_t clientNumber) {
    auto it = byClient_.find(clientNumber);
    return it == byClient_.end() ? nullptr : BySession(it->second);
}

ServerCore::Session* ServerCore::ByUser(int userId) {
    auto it = byUser_.find(userId);
    return it == byUser_.end() ? nullptr : BySession(it->second);
}

ServerCore::Room* ServerCore::FindRoom(int roomId) {
    auto it = rooms_.find(roomId);
    return it == rooms_.end() ? nullptr : it->second.get();
}

int ServerCore::AdminRoomOf(const Session& s) const {
    if (s.userId <= 0) return 0;
    auto it = config_.admins.find(s.userId);
    return it != config_.admins.end() ? it->second : s.profile.admin_room;
}

bool ServerCore::AdministersRoom(const Session& s, int roomId) const {
    int a = AdminRoomOf(s);
    return a == -1 || (a != 0 && a == roomId);
}

bool ServerCore::IsPrivileged(const Session& s) const {
    return s.userId > 0 && (config_.privileged.count(s.userId) || AdminRoomOf(s) == -1);
}

OnlineUser ServerCore::OnlineRecord(const Session& s) const {
    OnlineUser u;
    u.clientNumber = s.clientNumber;
    u.userId = static_cast<int16_t>(s.userId);
    u.nickname = s.userId > 0 ? s.profile.nickname : std::string();
    u.sex = static_cast<uint8_t>(s.profile.sex);
    u.adminRoom = static_cast<int16_t>(AdminRoomOf(s));
    u.address = s.tcpAddress;
    if (udp_)
        if (const ClientPorts* p = udp_->Find(s.clientNumber)) p->CopyTo(u);
    u.udpBlocked = s.udpBlocked ? 1 : 0;
    return u;
}

OnlineUser ServerCore::OfflineRecord(const StoredUser& su) const {
    OnlineUser u;
    u.userId = static_cast<int16_t>(su.id);
    u.nickname = su.nickname;
    u.sex = static_cast<uint8_t>(su.sex);
    auto it = config_.admins.find(su.id);
    u.adminRoom = static_cast<int16_t>(it != config_.admins.end() ? it->second : su.admin_room);
    return u;
}

UserInfo ServerCore::ProfileRecord(const StoredUser& su) const {
    UserInfo u;
    u.userId = static_cast<int16_t>(su.id);
    u.nickname = su.nickname;
    u.sex = static_cast<uint8_t>(su.sex);
    u.age = static_cast<int16_t>(su.age);
    u.province = static_cast<int16_t>(su.province);
    u.city = static_cast<int16_t>(su.city);
    u.introduction = su.introduction;
    auto it = config_.admins.find(su.id);
    u.adminRoom = static_cast<int16_t>(it != config_.admins.end() ? it->second : su.admin_room);
    return u;  // the password field stays empty
}

double ServerCore::HoursIn(const Session& s, int roomId) {
    if (s.userId <= 0) return 0;
    double seconds = store_.RoomSeconds(s.userId, roomId);
    if (s.room == roomId)
        seconds += std::chrono::duration<double>(Clock::now() - s.enteredAt).count();
    return seconds / 3600.0;
}

bool ServerCore::SenderIs(const Session& s, uint32_t clientNumber, const ServerMsgHeader& h,
                          const char* field) {
    if (clientNumber == s.clientNumber) return true;
    Log("dropped " + Digits(h.code) + " from client " + Digits(s.clientNumber) + ": " + field +
        " names client " + Digits(clientNumber));
    return false;
}

bool ServerCore::UserIs(const Session& s, int32_t userId, const ServerMsgHeader& h) {
    if (s.userId > 0 && userId == s.userId) return true;
    Log("dropped " + Digits(h.code) + " from client " + Digits(s.clientNumber) + ": user field " +
        std::to_string(userId) + " is not the session's user " + std::to_string(s.userId));
    return false;
}

// ---------------------------------------------------------------- session life

uint64_t ServerCore::Connect(SessionLink* link, Clock::time_point now) {
    auto s = std::make_unique<Session>();
    s->id = nextSession_++;
    s->link = link;
    s->tcpAddress = link->RemoteAddress();
    s->lastHeard = now;
    uint64_t id = s->id;
    sessions_[id] = std::move(s);
    return id;
}

void ServerCore::Receive(uint64_t session, std::span<const uint8_t> header,
                         std::span<const uint8_t> payload, Clock::time_point now) {
    Session* s = BySession(session);
    if (!s) return;
    s->lastHeard = now;
    auto h = ServerMsgHeader::Unpack(header);
    if (!h) return;
    auto it = handlers_.find(h->code);
    if (it == handlers_.end()) {
        Log("dropped unknown code " + Digits(h->code) + " from " + s->tcpAddress);
        return;
    }
    if (!PayloadAcceptable(h->code, MsgDir::ToServer, payload.size())) {
        Log("dropped " + Digits(h->code) + " from " + s->tcpAddress + ": payload of " +
            Digits(static_cast<uint32_t>(payload.size())) + " bytes");
        return;
    }
    if (h->code != MSG_GREETING && s->clientNumber == 0) {
        Log("dropped " + Digits(h->code) + " from " + s->tcpAddress + " before its greeting");
        return;
    }
    (this->*(it->second))(*s, *h, payload);
}

void ServerCore::Ended(Session& s) {
    if (s.ended) return;
    LeaveRoom(s, true);
    DropTransfers(s);
    DropRelay(s);
    if (s.userId > 0) {
        auto u = byUser_.find(s.userId);
        if (u != byUser_.end() && u->second == s.id) {
            byUser_.erase(u);
            AnnounceToFriends(s, Make(MSG_LEAVE, s.userId));
        }
    }
    if (s.clientNumber) {
        auto c = byClient_.find(s.clientNumber);
        if (c != byClient_.end() && c->second == s.id) {
            byClient_.erase(c);
            if (udp_) udp_->Forget(s.clientNumber);
        }
    }
    s.ended = true;
}

void ServerCore::Disconnect(uint64_t session) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    Session& s = *it->second;
    Log("client " + Digits(s.clientNumber) + " from " + s.tcpAddress + " disconnected");
    Ended(s);
    sessions_.erase(it);
}

void ServerCore::Tick(Clock::time_point now) {
    for (auto& [id, s] : sessions_) {
        if (!s->ended && now - s->lastHeard > kIdleLimit) {
            Log("client " + Digits(s->clientNumber) + " from " + s->tcpAddress +
                " silent for 120 s, closing");
            Ended(*s);
            s->link->Close();
        }
    }
    if (now - lastCounts_ >= kUserCountPeriod) {
        lastCounts_ = now;
        SendUserCounts();
    }
}

void ServerCore::SendUserCounts() {
    std::vector<RoomUserCount> counts;
    for (auto& [id, r] : rooms_) {
        if (counts.size() == kRoomUserCountCount) break;
        counts.push_back({static_cast<int16_t>(id), static_cast<int16_t>(r->members.size())});
    }
    if (counts.empty()) return;
    std::vector<uint8_t> payload = PackRoomUserCounts(counts);
    SendToAll(Make(MSG_ROOM_USER_COUNTS, 0, 0, {}, payload));
}

// ---------------------------------------------------------------- session and accounts

void ServerCore::OnGreeting(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    uint32_t cn = static_cast<uint32_t>(h.arg1);
    if (cn == 0) {
        Log("dropped a greeting without client number from " + s.tcpAddress);
        return;
    }
    if (s.clientNumber != 0) {
        if (cn != s.clientNumber)
            Log("dropped a second greeting from client " + Digits(s.clientNumber) + " naming " +
                Digits(cn));
        return;
    }
    // A client that reconnects before its old connection timed out takes its number back; a
    // number in use from another address stays with its session, or anyone could push it out.
    if (Session* old = ByClient(cn)) {
        if (old->tcpAddress != s.tcpAddress) {
            Log("dropped a greeting from " + s.tcpAddress + " naming client " + Digits(cn) +
                ", which is connected from " + old->tcpAddress);
            return;
        }
        Log("client " + Digits(cn) + " greeted again from " + s.tcpAddress +
            ", closing its old session");
        Ended(*old);
        old->link->Close();
    }
    s.clientNumber = cn;
    byClient_[cn] = s.id;
    Log("client " + Digits(cn) + " greeted from " + s.tcpAddress);
}

void ServerCore::OnRegister(Session& s, const ServerMsgHeader& h,
                            std::span<const uint8_t> payload) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    auto info = UserInfo::Unpack(payload);
    StoredUser u;
    u.nickname = info->nickname;
    u.sex = info->sex;
    u.age = info->age;
    u.province = info->province;
    u.city = info->city;
    u.introduction = info->introduction;
    int id = 0;
    if (!info->nickname.empty() && !info->password.empty()) id = store_.Register(u, info->password);
    if (id == 0) {
        Log("registration refused for client " + Digits(s.clientNumber));
        Send(s, Make(MSG_REGISTER_REFUSED));
        return;
    }
    Log("client " + Digits(s.clientNumber) + " registered user " + std::to_string(id));
    Send(s, Make(MSG_REGISTER, id));
}

void ServerCore::OnLogin(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    int userId = h.arg2;
    std::array<uint8_t, 32> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(h.text.data()), h.text.size(),
                       digestKey_.data(), digestKey_.size());
    bool keepAlive = s.userId > 0 && s.userId == userId &&
                     sodium_memcmp(digest.data(), s.passwordDigest.data(), digest.size()) == 0;
    std::optional<StoredUser> user;
    if (!keepAlive) {
        AccountStore::Check c = userId > 0 && userId <= AccountStore::kLastUserId
                                    ? store_.CheckPassword(userId, h.text)
                                    : AccountStore::Check::NoUser;
        if (c != AccountStore::Check::Ok) {
            Log("login of user " + std::to_string(userId) + " from client " +
                Digits(s.clientNumber) + " refused");
            Send(s, Make(MSG_LOGIN_REFUSED, 0, 0,
                         Text(c == AccountStore::Check::NoUser ? kNoSuchUser : kWrongPassword)));
            return;
        }
    }
    user = store_.Find(userId);
    if (!user) {
        Send(s, Make(MSG_LOGIN_REFUSED, 0, 0, Text(kNoSuchUser)));
        return;
    }
    bool first = s.userId != userId;
    if (first && s.userId > 0) {
        // Another account on the same connection: the old one is gone for its friends.
        auto u = byUser_.find(s.userId);
        if (u != byUser_.end() && u->second == s.id) byUser_.erase(u);
    }
    s.userId = userId;
    s.profile = *user;
    s.passwordDigest = digest;
    byUser_[userId] = s.id;
    auto info = ProfileRecord(*user).Packed();
    Send(s, Make(MSG_LOGIN, 0, 0, {}, info));
    if (!first) return;
    Log("user " + std::to_string(userId) + " logged in on client " + Digits(s.clientNumber));
    if (!config_.advertisement.address.empty()) {
        std::string addr = Gbk::FromUtf8(config_.advertisement.address);
        std::vector<uint8_t> text(addr.begin(), addr.end());
        text.push_back(0);
        Send(s, Make(MSG_ADVERTISEMENT, config_.advertisement.width, config_.advertisement.height,
                     {}, text));
    }
    for (auto& [from, reason] : store_.UndeliveredRequests(userId)) {
        Send(s, Make(MSG_FRIEND_ANSWER, from, 0, reason));
        store_.MarkDelivered(userId, from);
    }
}

void ServerCore::OnVersions(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return;
    std::string text = Gbk::FromUtf8(config_.newest_client + "|" + config_.download_address);
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    Send(s, Make(MSG_VERSIONS, 0, 0, config_.server_version, payload));
}

void ServerCore::OnUdpBlocked(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    if (s.udpBlocked) return;
    s.udpBlocked = true;
    Log("client " + Digits(s.clientNumber) + " reports its UDP blocked");
    if (Room* r = FindRoom(s.room)) {
        auto rec = OnlineRecord(s).Packed();
        SendToRoom(*r, Make(MSG_USER_DETAILS, 0, 0, {}, rec), s.id);
    }
}

void ServerCore::OnLeave(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Log("client " + Digits(s.clientNumber) + " leaves");
    Ended(s);
    s.link->Close();
}

void ServerCore::OnChangePassword(Session& s, const ServerMsgHeader& h,
                                  std::span<const uint8_t> payload) {
    auto info = UserInfo::Unpack(payload);
    if (!UserIs(s, info->userId, h)) return;
    if (h.text.empty()) {
        Log("refused an empty new password for user " + std::to_string(s.userId));
        return;
    }
    if (store_.CheckPassword(s.userId, info->password) != AccountStore::Check::Ok) {
        Log("password change of user " + std::to_string(s.userId) + " refused: wrong password");
        return;
    }
    store_.SetPassword(s.userId, h.text);
    crypto_generichash(s.passwordDigest.data(), s.passwordDigest.size(),
                       reinterpret_cast<const unsigned char*>(h.text.data()), h.text.size(),
                       digestKey_.data(), digestKey_.size());
    Log("user " + std::to_string(s.userId) + " changed the password");
    Send(s, Make(MSG_CHANGE_PASSWORD));
}

void ServerCore::OnChangeProfile(Session& s, const ServerMsgHeader& h,
                                 std::span<const uint8_t> payload) {
    auto info = UserInfo::Unpack(payload);
    if (!UserIs(s, info->userId, h)) return;
    if (info->nickname.empty() ||
        store_.CheckPassword(s.userId, info->password) != AccountStore::Check::Ok) {
        Log("profile change of user " + std::to_string(s.userId) + " refused");
        return;
    }
    StoredUser u = s.profile;
    u.nickname = info->nickname;
    u.sex = info->sex;
    u.age = info->age;
    u.province = info->province;
    u.city = info->city;
    u.introduction = info->introduction;
    store_.UpdateProfile(u);
    s.profile = u;
    Log("user " + std::to_string(s.userId) + " changed the profile");
    Send(s, Make(MSG_CHANGE_PROFILE));
}

void ServerCore::OnUserProfile(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (h.arg1 <= 0 || h.arg1 > AccountStore::kLastUserId) return;
    if (auto u = store_.Find(h.arg1))
        Send(s, Make(MSG_USER_PROFILE, 0, 0, {}, ProfileRecord(*u).Packed()));
}

// ---------------------------------------------------------------- catalogue

void ServerCore::OnRoomList(Session& s, const ServerMsgHeader&, std::span<const uint8_t>) {
    std::vector<CinemaListEntry> all;
    for (auto& [id, r] : rooms_) {
        CinemaListEntry e;
        e.roomId = static_cast<int16_t>(id);
        e.name = r->name;
        e.kind = r->config.kind;
        e.hasPassword = r->passwordHash.empty() ? 0 : 1;
        e.listed = r->config.listed ? 1 : 0;
        e.groupId = static_cast<int16_t>(r->config.group);
        all.push_back(e);
    }
    size_t i = 0;
    do {
        size_t n = std::min(kRoomListCount, all.size() - i);
        auto payload = PackRoomList(std::span<const CinemaListEntry>(all).subspan(i, n));
        Send(s, Make(MSG_ROOM_LIST, 0, 0, {}, payload));
        i += n;
    } while (i < all.size());
}

void ServerCore::OnCatalog(Session& s, const ServerMsgHeader&, std::span<const uint8_t>) {
    std::vector<CatalogEntry> all;
    for (const GroupConfig& g : config_.groups) {
        CatalogEntry e;
        e.groupId = static_cast<int16_t>(g.id);
        e.name = Gbk::FromUtf8(g.name);
        e.parentId = static_cast<int16_t>(g.parent);
        all.push_back(e);
    }
    size_t i = 0;
    do {
        size_t n = std::min(kCatalogCount, all.size() - i);
        auto payload = PackCatalog(std::span<const CatalogEntry>(all).subspan(i, n));
        Send(s, Make(MSG_ROOM_CATALOG, 0, 0, {}, payload));
        i += n;
    } while (i < all.size());
}

// ---------------------------------------------------------------- rooms

void ServerCore::OnEnterRoom(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Room* r = FindRoom(h.arg2);
    if (!r) {
        Send(s, Make(MSG_ENTER_ROOM, 0, 0, Text(kNoSuchRoom)));
        return;
    }
    if (!r->passwordHash.empty() && !AdministersRoom(s, h.arg2) &&
        !AccountStore::PasswordMatches(r->passwordHash, h.text)) {
        Log("client " + Digits(s.clientNumber) + " gave a wrong password for room " +
            std::to_string(h.arg2));
        Send(s, Make(MSG_ENTER_ROOM, 0, 0, Text(kWrongRoomPassword)));
        return;
    }
    s.admittedRoom = h.arg2;
    RoomAcceptance a;
    a.roomId = static_cast<int16_t>(h.arg2);
    a.topic = r->topic;
    a.hours = static_cast<float>(HoursIn(s, h.arg2));
    Send(s, Make(MSG_ENTER_ROOM, 0, 0, {}, a.Packed()));
}

void ServerCore::OnRoomEntered(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Room* r = FindRoom(h.arg2);
    if (!r || s.admittedRoom != h.arg2) {
        Log("dropped 1043 of client " + Digits(s.clientNumber) + " for room " +
            std::to_string(h.arg2) + " it was not admitted to");
        return;
    }
    if (s.room == h.arg2) return;
    LeaveRoom(s, true);
    s.room = h.arg2;
    s.enteredAt = Clock::now();
    r->members.push_back(s.id);
    Log("client " + Digits(s.clientNumber) + " entered room " + std::to_string(h.arg2));
    auto rec = OnlineRecord(s).Packed();
    SendToRoom(*r, Make(MSG_ROOM_ENTERED, 0, 0, {}, rec), s.id);
}

void ServerCore::OnRoomUsers(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Room* r = FindRoom(h.arg2);
    if (!r || (s.room != h.arg2 && s.admittedRoom != h.arg2)) {
        Log("dropped 1044 of client " + Digits(s.clientNumber) + " for room " +
            std::to_string(h.arg2));
        return;
    }
    UserTriple t;
    t.roomId = static_cast<int16_t>(h.arg2);
    size_t filled = 0;
    bool sent = false;
    for (uint64_t id : r->members) {
        Session* m = BySession(id);
        if (!m) continue;
        t.users[filled++] = OnlineRecord(*m);
        if (filled == 3) {
            Send(s, Make(MSG_ROOM_USERS, 0, 0, {}, t.Packed()));
            t.users = {};
            filled = 0;
            sent = true;
        }
    }
    if (filled || !sent) Send(s, Make(MSG_ROOM_USERS, 0, 0, {}, t.Packed()));
    if (!r->queue.empty()) {
        TokenList list;
        list.roomId = static_cast<int16_t>(h.arg2);
        std::copy(r->queue.begin(), r->queue.end(), list.entries.begin());
        Send(s, Make(MSG_TOKEN_LIST, kCameraSlider, 0, {}, list.Packed()));
    }
}

void ServerCore::LeaveRoom(Session& s, bool tellMembers) {
    Room* r = FindRoom(s.room);
    s.admittedRoom = 0;
    if (!r) {
        s.room = 0;
        return;
    }
    if (s.userId > 0)
        store_.AddRoomSeconds(s.userId, s.room,
                              std::chrono::duration<double>(Clock::now() - s.enteredAt).count());
    std::erase(r->members, s.id);
    int roomId = s.room;
    s.room = 0;
    if (tellMembers)
        SendToRoom(*r, Make(MSG_LEAVE_ROOM, static_cast<int32_t>(s.clientNumber), roomId));
    if (DropFromQueue(*r, s.clientNumber)) SendTokenList(*r);
    Log("client " + Digits(s.clientNumber) + " left room " + std::to_string(roomId));
}

bool ServerCore::DropFromQueue(Room& r, uint32_t clientNumber) {
    return std::erase_if(r.queue,
                         [&](const TokenEntry& e) { return e.clientNumber == clientNumber; }) > 0;
}

void ServerCore::SendTokenList(Room& r) {
    TokenList list;
    list.roomId = static_cast<int16_t>(r.config.id);
    std::copy(r.queue.begin(), r.queue.end(), list.entries.begin());
    SendToRoom(r, Make(MSG_TOKEN_LIST, kCameraSlider, 0, {}, list.Packed()));
}

void ServerCore::OnLeaveRoom(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    if (s.room != h.arg2) {
        if (s.admittedRoom == h.arg2) s.admittedRoom = 0;
        return;
    }
    LeaveRoom(s, true);
}

void ServerCore::OnApplyToken(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Room* r = FindRoom(h.arg2);
    if (!r || s.room != h.arg2) return;
    auto refuse = [&](const char* why) {
        Send(s, Make(MSG_TOKEN_REFUSED, static_cast<int32_t>(s.clientNumber), h.arg2, Text(why)));
    };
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

void ServerCore::OnGiveUpToken(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Room* r = FindRoom(h.arg2);
    if (r && s.room == h.arg2 && DropFromQueue(*r, s.clientNumber)) SendTokenList(*r);
}

void ServerCore::OnReorderToken(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    Room* r = FindRoom(h.arg2);
    if (!r) return;
    if (!AdministersRoom(s, h.arg2)) {
        Log("dropped 1052 of client " + Digits(s.clientNumber) + ": not an administrator of room " +
            std::to_string(h.arg2));
        return;
    }
    uint32_t target = static_cast<uint32_t>(h.arg1);
    auto it = std::find_if(r->queue.begin(), r->queue.end(),
                           [&](const TokenEntry& e) { return e.clientNumber == target; });
    if (it == r->queue.end()) return;
    if (h.text == "MOVEPREV") {
        if (it == r->queue.begin()) return;
        std::iter_swap(it, it - 1);
    } else if (h.text == "MOVENEXT") {
        if (it + 1 == r->queue.end()) return;
        std::iter_swap(it, it + 1);
    } else if (h.text == "KICKOUT") {
        r->queue.erase(it);
    } else {
        Log("dropped 1052 with an unknown command");
        return;
    }
    SendTokenList(*r);
}

void ServerCore::OnKick(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    Room* r = FindRoom(h.arg1);
    if (!r) return;
    if (!AdministersRoom(s, h.arg1)) {
        Log("dropped 1051 of client " + Digits(s.clientNumber) + ": not an administrator of room " +
            std::to_string(h.arg1));
        return;
    }
    Session* victim = ByClient(static_cast<uint32_t>(h.arg2));
    if (!victim || victim->room != h.arg1) return;
    Log("client " + Digits(victim->clientNumber) + " removed from room " + std::to_string(h.arg1) +
        " by client " + Digits(s.clientNumber));
    SendToRoom(*r, Make(MSG_KICK_USER, h.arg2, h.arg1, h.text));
    LeaveRoom(*victim, false);
}

void ServerCore::OnSetRoomPassword(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    Room* r = FindRoom(h.arg1);
    if (!r) return;
    if (!AdministersRoom(s, h.arg1)) {
        Log("dropped 1054 of client " + Digits(s.clientNumber) + ": not an administrator of room " +
            std::to_string(h.arg1));
        return;
    }
    store_.SetRoomPassword(h.arg1, h.text);
    r->passwordHash = store_.RoomPasswordHash(h.arg1).value_or(std::string());
    Log("room " + std::to_string(h.arg1) +
        (h.text.empty() ? " password cleared" : " password set") + " by client " +
        Digits(s.clientNumber));
}

void ServerCore::OnRoomChat(Session& s, const ServerMsgHeader& h,
                            std::span<const uint8_t> payload) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return;
    auto m = FriendMessage::Unpack(payload);
    if (!SenderIs(s, static_cast<uint32_t>(m->value1), h, "payload offset 4")) return;
    Room* r = FindRoom(h.arg1);
    if (!r || s.room != h.arg1) return;
    OutMsg out = Make(MSG_ROOM_CHAT, h.arg1, 0, {}, payload.first(FriendMessage::kSize));
    uint32_t to = static_cast<uint32_t>(m->value2);
    if (m->flag && to != 0) {
        Session* t = ByClient(to);
        if (t && t->room == h.arg1) {
            Send(*t, out);
            ++forwarded_;
        }
        return;
    }
    SendToRoom(*r, out, s.id);
}

void ServerCore::OnRoomFilm(Session& s, const ServerMsgHeader& h,
                            std::span<const uint8_t> payload) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return;
    Session* t = ByClient(h.receiver);
    if (!t || s.room == 0 || t->room != s.room) return;
    ServerMsgHeader out = h;
    Send(*t, Make(out, payload.first(FriendOffer::kSize)));
    ++forwarded_;
}

void ServerCore::OnAskRoomFilm(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return;
    Session* t = ByClient(h.receiver);
    if (!t || s.room == 0 || t->room != s.room) return;
    ServerMsgHeader out;
    out.code = MSG_ASK_ROOM_FILM;
    out.sender = s.clientNumber;
    out.receiver = h.receiver;
    Send(*t, Make(out));
    ++forwarded_;
}

void ServerCore::OnApplyAdmin(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!UserIs(s, h.arg1, h)) return;
    if (!FindRoom(h.arg2)) return;
    double hours = HoursIn(s, h.arg2);
    if (hours < kAdminHours) {
        Log("administrator application of user " + std::to_string(s.userId) + " for room " +
            std::to_string(h.arg2) + " refused: " + std::to_string(hours) + " hours");
        return;
    }
    if (AdminRoomOf(s) != -1) {
        s.profile.admin_room = h.arg2;
        store_.SetAdminRoom(s.userId, h.arg2);
    }
    Log("user " + std::to_string(s.userId) + " now administers room " + std::to_string(h.arg2));
    Send(s, Make(MSG_ADMIN_APPROVED, 0, h.arg2));
    if (Room* r = FindRoom(s.room)) {
        auto rec = OnlineRecord(s).Packed();
        SendToRoom(*r, Make(MSG_USER_DETAILS, 0, 0, {}, rec));
    }
}

// ---------------------------------------------------------------- friends

void ServerCore::SendFriendList(Session& s) {
    UserTriple t;
    size_t filled = 0;
    bool sent = false;
    for (int f : store_.Friends(s.userId)) {
        Session* on = ByUser(f);
        if (on) {
            t.users[filled++] = OnlineRecord(*on);
        } else if (auto u = store_.Find(f)) {
            t.users[filled++] = OfflineRecord(*u);
        } else {
            continue;
        }
        if (filled == 3) {
            Send(s, Make(MSG_FRIEND_LIST, 0, 0, {}, t.Packed()));
            t.users = {};
            filled = 0;
            sent = true;
        }
    }
    if (filled || !sent) Send(s, Make(MSG_FRIEND_LIST, 0, 0, {}, t.Packed()));
}

void ServerCore::AnnounceToFriends(Session& s, const OutMsg& m) {
    for (int f : store_.Friends(s.userId))
        if (Session* on = ByUser(f)) Send(*on, m);
}

void ServerCore::OnFriendList(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!UserIs(s, h.arg1, h)) return;
    SendFriendList(s);
}

void ServerCore::OnAnnounceLogin(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!UserIs(s, h.arg1, h)) return;
    UserTriple t;
    t.users[0] = OnlineRecord(s);
    AnnounceToFriends(s, Make(MSG_FRIEND_LIST, 0, 0, {}, t.Packed()));
}

void ServerCore::OnSearchUsers(Session& s, const ServerMsgHeader&,
                               std::span<const uint8_t> payload) {
    auto req = SearchRequest::Unpack(payload);
    UserQuery q;
    q.limit = static_cast<int>(kSearchResultCount);
    if (req->pagingKey > 0) q.after_id = req->pagingKey;
    if (req->pagingKey < 0) q.before_id = -req->pagingKey;
    std::vector<StoredUser> found;
    if (req->mode == 1) {
        q.id = req->userId;
        q.nickname = req->nickname;
        if (req->sex == 1 || req->sex == 2) q.sex = req->sex - 1;
        static constexpr int kBands[6][2] = {{-1, -1}, {0, 15},  {16, 22},
                                             {23, 30}, {31, 40}, {41, 32767}};
        if (req->ageBand >= 1 && req->ageBand <= 5) {
            q.age_low = kBands[req->ageBand][0];
            q.age_high = kBands[req->ageBand][1];
        }
        // Searches count provinces and cities from 0, profiles from 1.
        if (req->province >= 0) q.province = req->province + 1;
        if (req->city >= 0) q.city = req->city + 1;
        found = store_.Search(q);
    } else {
        std::vector<int> online;
        for (auto& [uid, sid] : byUser_)
            if (BySession(sid)) online.push_back(uid);
        std::sort(online.begin(), online.end());
        std::vector<int> page;
        if (q.before_id > 0) {
            auto end = std::lower_bound(online.begin(), online.end(), q.before_id);
            auto begin = end - std::min<ptrdiff_t>(end - online.begin(), q.limit);
            page.assign(begin, end);
        } else {
            auto begin = std::upper_bound(online.begin(), online.end(), q.after_id);
            page.assign(begin, begin + std::min<ptrdiff_t>(online.end() - begin, q.limit));
        }
        for (int uid : page)
            if (Session* on = ByUser(uid)) found.push_back(on->profile);
    }
    std::vector<SearchResult> results;
    for (const StoredUser& u : found) {
        SearchResult r;
        r.userId = static_cast<int16_t>(u.id);
        r.nickname = u.nickname;
        r.marker = ByUser(u.id) ? 1 : 0;
        r.age = static_cast<int16_t>(u.age);
        r.province = static_cast<int16_t>(u.province);
        results.push_back(r);
    }
    Send(s, Make(MSG_SEARCH_USERS, 0, 0, {}, PackSearchResults(results)));
}

void ServerCore::OnFriendRequest(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!UserIs(s, h.arg1, h)) return;
    int asked = h.arg2;
    if (asked == s.userId || asked <= 0 || asked > AccountStore::kLastUserId || !store_.Find(asked))
        return;
    if (store_.AreFriends(s.userId, asked)) return;
    store_.AddRequest(asked, s.userId, h.text);
    Log("user " + std::to_string(s.userId) + " asks user " + std::to_string(asked) +
        " to be friends");
    if (Session* on = ByUser(asked)) {
        Send(*on, Make(MSG_FRIEND_ANSWER, s.userId, 0, h.text));
        store_.MarkDelivered(asked, s.userId);
    }
}

void ServerCore::OnFriendAnswer(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!UserIs(s, h.arg1, h)) return;
    int requester = h.arg2;
    if (!store_.HasRequest(s.userId, requester)) {
        Log("dropped 1167 of user " + std::to_string(s.userId) + ": no request from user " +
            std::to_string(requester));
        return;
    }
    store_.DropRequest(s.userId, requester);
    if (h.text != "1") return;
    store_.AddFriendPair(s.userId, requester);
    Log("users " + std::to_string(s.userId) + " and " + std::to_string(requester) + " are friends");
    SendFriendList(s);
    if (Session* on = ByUser(requester)) SendFriendList(*on);
}

void ServerCore::OnRemoveFriend(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!UserIs(s, h.arg1, h)) return;
    store_.RemoveFriendPair(s.userId, h.arg2);
}

void ServerCore::OnToFriend(Session& s, const ServerMsgHeader& h,
                            std::span<const uint8_t> payload) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return;
    if (h.code == MSG_FRIEND_CHAT) {
        // The chat record names its sender by user id; the header's user field is not used.
        if (!UserIs(s, FriendMessage::Unpack(payload)->value1, h)) return;
    } else if (!UserIs(s, h.arg1, h)) {
        return;
    }
    Session* t = ByClient(h.receiver);
    if (!t) return;
    auto rule = ExpectedPayload(h.code, MsgDir::ToServer);
    Send(*t, Make(h, payload.first(rule.size)));
    ++forwarded_;
}

// ---------------------------------------------------------------- transfers

void ServerCore::OnStartTransfer(Session& s, const ServerMsgHeader& h,
                                 std::span<const uint8_t> payload) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return;
    auto offer = FriendOffer::Unpack(payload);
    if (offer->clientNumber != 0 && !SenderIs(s, offer->clientNumber, h, "payload offset 136"))
        return;
    for (const std::string& f : forbidden_)
        if (SameName(offer->fileName, f)) {
            Log("transfer of forbidden file " + Digits(offer->fileId) + " refused");
            Send(s, Make(MSG_TRANSFER_FORBIDDEN, static_cast<int32_t>(offer->fileId)));
            return;
        }
    SharedFile& file = files_[offer->fileId];
    if (file.participants.empty() || file.name.empty()) {
        file.name = offer->fileName;
        file.size = offer->fileSize;
    }
    Participant me;
    me.clientNumber = s.clientNumber;
    me.userId = s.userId;
    me.displayName = s.userId > 0 ? s.profile.nickname : Text(kGuestName) + Digits(s.clientNumber);
    auto record = [&](const Participant& p) {
        TransferRecord t;
        t.fileId = offer->fileId;
        t.clientNumber = p.clientNumber;
        t.userId = static_cast<int16_t>(p.userId);
        t.displayName = p.displayName;
        t.percentage = p.percentage;
        return t.Packed();
    };
    std::erase_if(file.participants,
                  [&](const Participant& p) { return p.clientNumber == s.clientNumber; });
    OutMsg aboutMe = Make(MSG_START_TRANSFER, 0, 0, {}, record(me));
    for (const Participant& p : file.participants) {
        Send(s, Make(MSG_START_TRANSFER, 0, 0, {}, record(p)));
        SendTo(p.clientNumber, aboutMe);
    }
    file.participants.push_back(me);
}

void ServerCore::OnStopTransfer(Session& s, const ServerMsgHeader& h,
                                std::span<const uint8_t> payload) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return;
    auto rec = TransferRecord::Unpack(payload);
    if (!SenderIs(s, rec->clientNumber, h, "payload offset 4")) return;
    auto it = files_.find(rec->fileId);
    if (it == files_.end()) return;
    size_t removed = std::erase_if(it->second.participants, [&](const Participant& p) {
        return p.clientNumber == s.clientNumber;
    });
    if (!removed) return;
    OutMsg m = Make(MSG_STOP_TRANSFER, 0, 0, {}, payload.first(TransferRecord::kSize));
    for (const Participant& p : it->second.participants) SendTo(p.clientNumber, m);
    if (it->second.participants.empty()) files_.erase(it);
}

void ServerCore::DropTransfers(Session& s) {
    if (!s.clientNumber) return;
    for (auto it = files_.begin(); it != files_.end();) {
        auto& ps = it->second.participants;
        auto me = std::find_if(ps.begin(), ps.end(), [&](const Participant& p) {
            return p.clientNumber == s.clientNumber;
        });
        if (me != ps.end()) {
            TransferRecord t;
            t.fileId = it->first;
            t.clientNumber = s.clientNumber;
            t.userId = static_cast<int16_t>(s.userId);
            t.displayName = me->displayName;
            t.percentage = me->percentage;
            ps.erase(me);
            OutMsg m = Make(MSG_STOP_TRANSFER, 0, 0, {}, t.Packed());
            for (const Participant& p : ps) SendTo(p.clientNumber, m);
        }
        if (ps.empty())
            it = files_.erase(it);
        else
            ++it;
    }
}

void ServerCore::OnTransferProgress(Session& s, const ServerMsgHeader& h,
                                    std::span<const uint8_t>) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return;
    auto it = files_.find(static_cast<uint32_t>(h.arg1));
    if (it == files_.end()) return;
    auto& ps = it->second.participants;
    auto me = std::find_if(ps.begin(), ps.end(),
                           [&](const Participant& p) { return p.clientNumber == s.clientNumber; });
    if (me == ps.end()) return;
    int pct = std::clamp(h.arg2, 0, 100);
    me->percentage = static_cast<float>(pct);
    ServerMsgHeader out;
    out.code = MSG_TRANSFER_PROGRESS;
    out.arg1 = h.arg1;
    out.arg2 = pct;
    out.sender = s.clientNumber;
    OutMsg m = Make(out);
    for (const Participant& p : ps)
        if (p.clientNumber != s.clientNumber) SendTo(p.clientNumber, m);
}

void ServerCore::OnSearchFilms(Session& s, const ServerMsgHeader&,
                               std::span<const uint8_t> payload) {
    auto req = FilmSearchRecord::Unpack(payload);
    size_t sent = 0;
    for (auto& [id, f] : files_) {
        bool complete = std::any_of(f.participants.begin(), f.participants.end(),
                                    [](const Participant& p) { return p.percentage >= 100; });
        if (!complete || f.name.find(req->keyword) == std::string::npos) continue;
        FriendOffer o;
        o.fileId = id;
        o.fileName = f.name;
        o.fileSize = f.size;
        Send(s, Make(MSG_SEARCH_FILMS, 0, 0, {}, o.Packed()));
        if (++sent == 100) break;  // one screen of results is plenty
    }
}

// ---------------------------------------------------------------- programme guide

// The programme guide is edited by privileged users only, each sending in its own name.
bool ServerCore::GuideEditAllowed(Session& s, const ServerMsgHeader& h) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return false;
    if (IsPrivileged(s)) return true;
    Log("dropped " + std::to_string(h.code) + " of client " + Digits(s.clientNumber) +
        ": not privileged");
    return false;
}

void ServerCore::OnSetTodayFilm(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!GuideEditAllowed(s, h)) return;
    auto it = files_.find(static_cast<uint32_t>(h.arg1));
    if (it == files_.end()) return;
    store_.SetTodayFilm({it->first, it->second.name, it->second.size});
    Log("today's film " + Digits(it->first) + " set by user " + std::to_string(s.userId));
}

void ServerCore::OnDeleteTodayFilm(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!GuideEditAllowed(s, h)) return;
    store_.RemoveTodayFilm(static_cast<uint32_t>(h.arg1));
}

void ServerCore::OnTodayFilms(Session& s, const ServerMsgHeader&, std::span<const uint8_t>) {
    for (const TodayFilmRow& f : store_.TodayFilms()) {
        FriendOffer o;
        o.fileId = f.file_id;
        o.fileName = f.name;
        o.fileSize = f.size;
        Send(s, Make(MSG_TODAY_FILMS, 0, 0, {}, o.Packed()));
    }
}

void ServerCore::OnAddStation(Session& s, const ServerMsgHeader& h,
                              std::span<const uint8_t> payload) {
    if (!GuideEditAllowed(s, h)) return;
    auto st = StationRecord::Unpack(payload);
    if (st->name.empty() || st->address.empty()) return;
    int id = store_.AddStation(st->name, st->address);
    Log("station " + std::to_string(id) + " added by user " + std::to_string(s.userId));
}

void ServerCore::OnDeleteStation(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!GuideEditAllowed(s, h)) return;
    // The client sends the id back as a 16-bit value.
    store_.RemoveStation(static_cast<int16_t>(h.arg1 & 0xFFFF));
}

void ServerCore::OnStations(Session& s, const ServerMsgHeader&, std::span<const uint8_t>) {
    for (const StationRow& row : store_.Stations()) {
        StationRecord r;
        r.stationId = row.id;
        r.name = row.name;
        r.address = row.address;
        Send(s, Make(MSG_TV_STATIONS, 0, 0, {}, r.Packed()));
    }
}

// ---------------------------------------------------------------- peers and relays

void ServerCore::OnConnectBack(Session& s, const ServerMsgHeader& h,
                               std::span<const uint8_t> payload) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return;
    Session* t = ByClient(h.receiver);
    if (!t) return;
    ServerMsgHeader out;
    out.code = MSG_CONNECT_BACK;
    out.sender = s.clientNumber;
    out.receiver = h.receiver;
    Send(*t, Make(out, payload.first(PeerConnectRequest::kSize)));
    ++forwarded_;
}

void ServerCore::OnRelayOffer(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, h.sender, h, "offset 32")) return;
    if (s.relayGranted) {
        Send(s, Make(MSG_RELAY_OFFER, 1));
        return;
    }
    bool grant = false;
    switch (config_.relay_policy) {
        case RelayPolicy::Always:
            grant = true;
            break;
        case RelayPolicy::Never:
            grant = false;
            break;
        case RelayPolicy::Auto: {
            const ClientPorts* p = udp_ ? udp_->Find(s.clientNumber) : nullptr;
            grant = p && p->IsComplete() && !s.udpBlocked && p->AddressText() == h.text;
            break;
        }
    }
    if (!grant) return;  // the client asks again each second; silence keeps it waiting
    s.relayGranted = true;
    Log("client " + Digits(s.clientNumber) + " granted the relay role");
    Send(s, Make(MSG_RELAY_OFFER, 1));
}

void ServerCore::OnRelayStatus(Session& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    if (!s.relayGranted || s.relayRunning) return;
    s.relayRunning = true;
    std::string address = s.tcpAddress;
    if (udp_)
        if (const ClientPorts* p = udp_->Find(s.clientNumber)) address = p->AddressText();
    relays_.push_back({s.clientNumber, address});
    Log("relay " + address + " (client " + Digits(s.clientNumber) + ") runs");
    SendToAll(Make(MSG_RELAY_STATUS, 0, 0, address));
}

void ServerCore::DropRelay(Session& s) {
    auto it = std::find_if(relays_.begin(), relays_.end(),
                           [&](const Relay& r) { return r.clientNumber == s.clientNumber; });
    if (it == relays_.end() || !s.relayRunning) return;
    std::string address = it->address;
    relays_.erase(it);
    s.relayRunning = false;
    Log("relay " + address + " gone");
    SendToAll(Make(MSG_RELAY_GONE, 0, 0, address));
}

void ServerCore::OnRelayList(Session& s, const ServerMsgHeader&, std::span<const uint8_t>) {
    std::vector<std::string> list;
    for (const Relay& r : relays_) {
        if (list.size() == kRelayListCount) break;
        if (std::find(list.begin(), list.end(), r.address) == list.end()) list.push_back(r.address);
    }
    Send(s, Make(MSG_RELAY_LIST, 0, 0, {}, PackRelayList(list)));
}

// ---------------------------------------------------------------- UDP side

void ServerCore::OnAllPortsHeard(uint32_t clientNumber) {
    Session* s = ByClient(clientNumber);
    if (!s) return;
    Send(*s, Make(MSG_UDP_CONFIRMED));
    if (!s->udpConfirmed) Log("client " + Digits(clientNumber) + " UDP sockets confirmed");
    s->udpConfirmed = true;
    if (Room* r = FindRoom(s->room)) {
        auto rec = OnlineRecord(*s).Packed();
        SendToRoom(*r, Make(MSG_USER_DETAILS, 0, 0, {}, rec), s->id);
    }
}

bool ServerCore::AcceptsEcho(uint32_t clientNumber, const asio::ip::address_v4&) {
    return ByClient(clientNumber) != nullptr;
}

bool ServerCore::AcceptsRelayClient(uint32_t clientNumber, const std::string& from) const {
    auto it = byClient_.find(clientNumber);
    if (it == byClient_.end()) return false;
    auto s = sessions_.find(it->second);
    return s != sessions_.end() && !s->second->ended && s->second->tcpAddress == from;
}
