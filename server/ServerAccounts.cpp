#include "server/ServerAccounts.h"

#include <sodium.h>

#include "common/Gbk.h"
#include "server/UdpService.h"

namespace {

constexpr const char* kNoSuchUser = "账号不存在！";
constexpr const char* kWrongPassword = "密码错误！";

}  // namespace

ServerAccounts::ServerAccounts(ServerContext& ctx, AccountStore& store, const ServerConfig& config)
    : ctx_(ctx), store_(store), config_(config) {
    randombytes_buf(digestKey_.data(), digestKey_.size());
    ctx_.Handle(MSG_REGISTER, "ServerAccounts::OnRegister", this, &ServerAccounts::OnRegister);
    ctx_.Handle(MSG_LOGIN, "ServerAccounts::OnLogin", this, &ServerAccounts::OnLogin);
    ctx_.Handle(MSG_VERSIONS, "ServerAccounts::OnVersions", this, &ServerAccounts::OnVersions);
    ctx_.Handle(MSG_CHANGE_PASSWORD, "ServerAccounts::OnChangePassword", this,
                &ServerAccounts::OnChangePassword);
    ctx_.Handle(MSG_CHANGE_PROFILE, "ServerAccounts::OnChangeProfile", this,
                &ServerAccounts::OnChangeProfile);
    ctx_.Handle(MSG_USER_PROFILE, "ServerAccounts::OnUserProfile", this,
                &ServerAccounts::OnUserProfile);
    ctx_.OnSessionEnd([this](ServerSession& s) { digests_.erase(s.id); });
}

// ---------------------------------------------------------------- what others ask

int ServerAccounts::ConfiguredAdminRoom(int userId, int stored) const {
    auto it = config_.admins.find(userId);
    return it != config_.admins.end() ? it->second : stored;
}

int ServerAccounts::AdminRoomOf(const ServerSession& s) const {
    if (s.userId <= 0) return 0;
    return ConfiguredAdminRoom(s.userId, s.profile.admin_room);
}

bool ServerAccounts::AdministersRoom(const ServerSession& s, int roomId) const {
    int a = AdminRoomOf(s);
    return a == -1 || (a != 0 && a == roomId);
}

bool ServerAccounts::IsPrivileged(const ServerSession& s) const {
    return s.userId > 0 && (config_.privileged.count(s.userId) || AdminRoomOf(s) == -1);
}

void ServerAccounts::GrantRoom(ServerSession& s, int roomId) {
    if (AdminRoomOf(s) == -1) return;
    s.profile.admin_room = roomId;
    store_.SetAdminRoom(s.userId, roomId);
}

OnlineUser ServerAccounts::OnlineRecord(const ServerSession& s) const {
    OnlineUser u;
    u.clientNumber = s.clientNumber;
    u.userId = static_cast<int16_t>(s.userId);
    u.nickname = s.userId > 0 ? s.profile.nickname : std::string();
    u.sex = static_cast<uint8_t>(s.profile.sex);
    u.adminRoom = static_cast<int16_t>(AdminRoomOf(s));
    u.address = s.tcpAddress;
    if (const ClientPorts* p = ctx_.Ports(s.clientNumber)) p->CopyTo(u);
    u.udpBlocked = s.udpBlocked ? 1 : 0;
    return u;
}

OnlineUser ServerAccounts::OfflineRecord(const StoredUser& su) const {
    OnlineUser u;
    u.userId = static_cast<int16_t>(su.id);
    u.nickname = su.nickname;
    u.sex = static_cast<uint8_t>(su.sex);
    u.adminRoom = static_cast<int16_t>(ConfiguredAdminRoom(su.id, su.admin_room));
    return u;
}

UserInfo ServerAccounts::ProfileRecord(const StoredUser& su) const {
    UserInfo u;
    u.userId = static_cast<int16_t>(su.id);
    u.nickname = su.nickname;
    u.sex = static_cast<uint8_t>(su.sex);
    u.age = static_cast<int16_t>(su.age);
    u.province = static_cast<int16_t>(su.province);
    u.city = static_cast<int16_t>(su.city);
    u.introduction = su.introduction;
    u.adminRoom = static_cast<int16_t>(ConfiguredAdminRoom(su.id, su.admin_room));
    return u;  // the password field stays empty
}

ServerAccounts::Digest ServerAccounts::DigestOf(std::string_view password) const {
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                       digestKey_.data(), digestKey_.size());
    return digest;
}

// ---------------------------------------------------------------- handlers

void ServerAccounts::OnRegister(ServerSession& s, const ServerMsgHeader& h,
                                std::span<const uint8_t> payload) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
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
        ctx_.Log("registration refused for client " + Digits(s.clientNumber));
        ctx_.Send(s, ctx_.Make(MSG_REGISTER_REFUSED));
        return;
    }
    ctx_.Log("client " + Digits(s.clientNumber) + " registered user " + std::to_string(id));
    ctx_.Send(s, ctx_.Make(MSG_REGISTER, id));
}

void ServerAccounts::OnLogin(ServerSession& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    int userId = h.arg2;
    Digest digest = DigestOf(h.text);
    auto known = digests_.find(s.id);
    bool keepAlive = s.userId > 0 && s.userId == userId && known != digests_.end() &&
                     sodium_memcmp(digest.data(), known->second.data(), digest.size()) == 0;
    if (!keepAlive) {
        AccountStore::Check c = userId > 0 && userId <= AccountStore::kLastUserId
                                    ? store_.CheckPassword(userId, h.text)
                                    : AccountStore::Check::NoUser;
        if (c != AccountStore::Check::Ok) {
            ctx_.Log("login of user " + std::to_string(userId) + " from client " +
                     Digits(s.clientNumber) + " refused");
            ctx_.Send(s, ctx_.Make(MSG_LOGIN_REFUSED, 0, 0,
                                   GbkText(c == AccountStore::Check::NoUser ? kNoSuchUser
                                                                            : kWrongPassword)));
            return;
        }
    }
    std::optional<StoredUser> user = store_.Find(userId);
    if (!user) {
        ctx_.Send(s, ctx_.Make(MSG_LOGIN_REFUSED, 0, 0, GbkText(kNoSuchUser)));
        return;
    }
    bool first = s.userId != userId;
    ctx_.BindUser(s, userId);
    s.profile = *user;
    digests_[s.id] = digest;
    auto info = ProfileRecord(*user).Packed();
    ctx_.Send(s, ctx_.Make(MSG_LOGIN, 0, 0, {}, info));
    if (!first) return;
    ctx_.Log("user " + std::to_string(userId) + " logged in on client " + Digits(s.clientNumber));
    if (!config_.advertisement.address.empty()) {
        std::string addr = Gbk::FromUtf8(config_.advertisement.address);
        std::vector<uint8_t> text(addr.begin(), addr.end());
        text.push_back(0);
        ctx_.Send(s, ctx_.Make(MSG_ADVERTISEMENT, config_.advertisement.width,
                               config_.advertisement.height, {}, text));
    }
    if (firstLogin_) firstLogin_(s);
}

void ServerAccounts::OnVersions(ServerSession& s, const ServerMsgHeader& h,
                                std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    std::string text = Gbk::FromUtf8(config_.newest_client + "|" + config_.download_address);
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    ctx_.Send(s, ctx_.Make(MSG_VERSIONS, 0, 0, config_.server_version, payload));
}

void ServerAccounts::OnChangePassword(ServerSession& s, const ServerMsgHeader& h,
                                      std::span<const uint8_t> payload) {
    auto info = UserInfo::Unpack(payload);
    if (!ctx_.UserIs(s, info->userId, h)) return;
    if (h.text.empty()) {
        ctx_.Log("refused an empty new password for user " + std::to_string(s.userId));
        return;
    }
    if (store_.CheckPassword(s.userId, info->password) != AccountStore::Check::Ok) {
        ctx_.Log("password change of user " + std::to_string(s.userId) +
                 " refused: wrong password");
        return;
    }
    store_.SetPassword(s.userId, h.text);
    digests_[s.id] = DigestOf(h.text);
    ctx_.Log("user " + std::to_string(s.userId) + " changed the password");
    ctx_.Send(s, ctx_.Make(MSG_CHANGE_PASSWORD));
}

void ServerAccounts::OnChangeProfile(ServerSession& s, const ServerMsgHeader& h,
                                     std::span<const uint8_t> payload) {
    auto info = UserInfo::Unpack(payload);
    if (!ctx_.UserIs(s, info->userId, h)) return;
    if (info->nickname.empty() ||
        store_.CheckPassword(s.userId, info->password) != AccountStore::Check::Ok) {
        ctx_.Log("profile change of user " + std::to_string(s.userId) + " refused");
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
    ctx_.Log("user " + std::to_string(s.userId) + " changed the profile");
    ctx_.Send(s, ctx_.Make(MSG_CHANGE_PROFILE));
}

void ServerAccounts::OnUserProfile(ServerSession& s, const ServerMsgHeader& h,
                                   std::span<const uint8_t>) {
    if (h.arg1 <= 0 || h.arg1 > AccountStore::kLastUserId) return;
    if (auto u = store_.Find(h.arg1))
        ctx_.Send(s, ctx_.Make(MSG_USER_PROFILE, 0, 0, {}, ProfileRecord(*u).Packed()));
}
