/*
 * Handles registration, login, and password and profile changes for client sessions, and answers
 * what rights a user has. A request passes the sender check and the failure limits first; slow
 * password hashing then runs through OffThread, and a second lambda finishes the work with the
 * session it is given. Wrong passwords are counted per account and per address in the attempt
 * tables. The session's profile is a working copy of the stored user, and digests_ remembers the
 * accepted password per session, so that a repeated login stays cheap.
 */
#include "server/ServerAccounts.h"

#include <sodium.h>

#include "common/Gbk.h"
#include "server/UdpService.h"

namespace {

constexpr const char* kNoSuchUser = "账号不存在！";
constexpr const char* kWrongPassword = "密码错误！";
constexpr const char* kTooManyFailures = "失败过多，请稍后再试";

// Keys of the attempt tables are pruned once the tables hold this many.
constexpr size_t kAttemptKeysBound = 65536;

std::chrono::seconds Seconds(int n) { return std::chrono::seconds(n); }

}  // namespace

// Times are appended in order, so the old ones are at the front. One that is exactly window_ old
// no longer counts.
template <class Key>
void ServerAccounts::Attempts<Key>::Expire(Entry& e, Clock::time_point now) const {
    while (!e.times.empty() && now - e.times.front() >= window_) e.times.pop_front();
}

// Works in two ways. With a lockout, only lockedUntil decides; without one, a key is blocked while
// limit_ or more times lie within the window, and becomes free as the oldest leaves it. Asking
// does not count as an attempt.
template <class Key>
bool ServerAccounts::Attempts<Key>::Blocked(const Key& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    Entry& e = it->second;
    if (now < e.lockedUntil) return true;
    Expire(e, now);
    return lockout_ == Clock::duration::zero() && e.times.size() >= limit_;
}

// Records one attempt. With limit 5 and a lockout of 60 s, the fifth attempt within the window
// blocks the key until 60 s after it; the times are cleared, so counting then starts from zero.
template <class Key>
void ServerAccounts::Attempts<Key>::Add(const Key& key, Clock::time_point now) {
    if (entries_.size() >= kAttemptKeysBound) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            Expire(it->second, now);
            // Only entries without a recent attempt or a running lockout are removed, so pruning
            // cannot lift a block early.
            if (it->second.times.empty() && now >= it->second.lockedUntil)
                it = entries_.erase(it);
            else
                ++it;
        }
    }
    Entry& e = entries_[key];
    Expire(e, now);
    e.times.push_back(now);
    // The newest limit_ times are enough to decide, so a key's list does not grow beyond that.
    if (e.times.size() > limit_) e.times.pop_front();
    if (lockout_ != Clock::duration::zero() && e.times.size() >= limit_) {
        e.lockedUntil = now + lockout_;
        e.times.clear();
    }
}

// Failures lead to a lockout, while registrations use a zero lockout and so a sliding window of
// one hour. The handlers and the session callback keep `this`, so the object must live as long as
// ctx may call them.
ServerAccounts::ServerAccounts(ServerContext& ctx, AccountStore& store, const ServerConfig& config)
    : ctx_(ctx),
      store_(store),
      config_(config),
      failedLogins_(static_cast<size_t>(config.failure_limit), Seconds(config.failure_window_seconds),
                    Seconds(config.lockout_seconds)),
      failedFromAddress_(static_cast<size_t>(config.failure_limit),
                         Seconds(config.failure_window_seconds), Seconds(config.lockout_seconds)),
      registeredFromAddress_(static_cast<size_t>(config.registrations_per_address_per_hour),
                             std::chrono::hours(1), Clock::duration::zero()) {
    // The key is new for each object, so digests mean nothing outside it.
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
    // An entry in the configuration wins even when it is 0: a stored room 3 with a configured 0
    // gives no room.
    auto it = config_.admins.find(userId);
    return it != config_.admins.end() ? it->second : stored;
}

int ServerAccounts::AdminRoomOf(const ServerSession& s) const {
    // A session without a logged-in user has no room, whatever its profile holds.
    if (s.userId <= 0) return 0;
    return ConfiguredAdminRoom(s.userId, s.profile.admin_room);
}

bool ServerAccounts::AdministersRoom(const ServerSession& s, int roomId) const {
    int a = AdminRoomOf(s);
    // -1 stands for every room and 0 for none. Without the test for 0, a user without a room would
    // pass for roomId 0.
    return a == -1 || (a != 0 && a == roomId);
}

bool ServerAccounts::IsPrivileged(const ServerSession& s) const {
    return s.userId > 0 && (config_.privileged.count(s.userId) || AdminRoomOf(s) == -1);
}

void ServerAccounts::GrantRoom(ServerSession& s, int roomId) {
    // Someone who already administers all rooms keeps that; a single room would add nothing.
    if (AdminRoomOf(s) == -1) return;
    // Session and store are changed together, so the grant holds at once and is still there when a
    // later login reloads the profile.
    s.profile.admin_room = roomId;
    store_.SetAdminRoom(s.userId, roomId);
}

OnlineUser ServerAccounts::OnlineRecord(const ServerSession& s) const {
    OnlineUser u;
    u.clientNumber = s.clientNumber;
    // User ids end at 32767, so they fit the 16-bit field.
    u.userId = static_cast<int16_t>(s.userId);
    u.nickname = s.userId > 0 ? s.profile.nickname : std::string();
    u.sex = static_cast<uint8_t>(s.profile.sex);
    u.adminRoom = static_cast<int16_t>(AdminRoomOf(s));
    u.address = s.tcpAddress;
    // Ports may be unknown for a client; the record then keeps its default values.
    if (const ClientPorts* p = ctx_.Ports(s.clientNumber)) p->CopyTo(u);
    u.udpBlocked = s.udpBlocked ? 1 : 0;
    return u;
}

OnlineUser ServerAccounts::OfflineRecord(const StoredUser& su) const {
    // Client number, address and ports keep their defaults, as there is no session to take them
    // from.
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
    // A keyed BLAKE2b hash is fast, unlike the password hash. It is meant for comparisons in
    // memory and is not what the store keeps.
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                       digestKey_.data(), digestKey_.size());
    return digest;
}

// ---------------------------------------------------------------- handlers

bool ServerAccounts::Refused(ServerSession& s, int userId, const char* what) {
    // Either limit is enough to refuse. A userId of 0 or less skips the account and checks the
    // address alone, as registration does. This only logs; the reply, if there is one, is up to
    // the caller.
    const auto now = ctx_.Now();
    const bool account = userId > 0 && failedLogins_.Blocked(userId, now);
    if (!account && !failedFromAddress_.Blocked(s.tcpAddress, now)) return false;
    ctx_.Log(std::string("refused ") + what + " of client " + Digits(s.clientNumber) + " from " +
             s.tcpAddress + ": too many failures of " +
             (account ? "user " + std::to_string(userId) : std::string("this address")));
    return true;
}

void ServerAccounts::LoginFailed(ServerSession& s, int userId) {
    const auto now = ctx_.Now();
    // One failure counts twice, for the account and for the address, so trying many accounts from
    // one address also reaches a limit.
    if (userId > 0) failedLogins_.Add(userId, now);
    failedFromAddress_.Add(s.tcpAddress, now);
}

void ServerAccounts::OnRegister(ServerSession& s, const ServerMsgHeader& h,
                                std::span<const uint8_t> payload) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    if (Refused(s, 0, "registration")) {
        ctx_.Send(s, ctx_.Make(MSG_REGISTER_REFUSED));
        return;
    }
    // A separate limit for accounts that were really created; failed registrations count in
    // failedFromAddress_ instead.
    if (registeredFromAddress_.Blocked(s.tcpAddress, ctx_.Now())) {
        ctx_.Log("refused registration of client " + Digits(s.clientNumber) + " from " +
                 s.tcpAddress + ": " + Digits(config_.registrations_per_address_per_hour) +
                 " accounts made from there within the hour");
        ctx_.Send(s, ctx_.Make(MSG_REGISTER_REFUSED));
        return;
    }
    auto info = UserInfo::Unpack(payload);
    auto u = std::make_shared<StoredUser>();
    u->nickname = info->nickname;
    u->sex = info->sex;
    u->age = info->age;
    u->province = info->province;
    u->city = info->city;
    u->introduction = info->introduction;
    // Shared between the two lambdas below: the first writes the hash and the second reads it
    // afterwards.
    auto hash = std::make_shared<std::string>();
    // Counts as a failure of the address, so repeated bad registrations lead to the same lockout
    // as wrong passwords.
    auto refuse = [this](ServerSession& s) {
        failedFromAddress_.Add(s.tcpAddress, ctx_.Now());
        ctx_.Log("registration refused for client " + Digits(s.clientNumber));
        ctx_.Send(s, ctx_.Make(MSG_REGISTER_REFUSED));
    };
    if (info->nickname.empty() || info->password.empty()) return refuse(s);
    // Only Hash is called on the other thread, as it does not use the database. RegisterHashed has
    // to wait for the second lambda.
    const AccountStore* store = &store_;
    ctx_.OffThread(
        s, [store, hash, password = info->password] { *hash = store->Hash(password); },
        [this, u, hash, refuse](ServerSession& s) {
            // An empty hash means that hashing failed. It is turned into id 0, the same result as
            // a full store, so both are refused in one place.
            int id = hash->empty() ? 0 : store_.RegisterHashed(*u, *hash);
            if (id == 0) return refuse(s);
            // Counted only after success, so a refused attempt does not use up the hourly
            // allowance.
            registeredFromAddress_.Add(s.tcpAddress, ctx_.Now());
            ctx_.Log("client " + Digits(s.clientNumber) + " registered user " + std::to_string(id));
            ctx_.Send(s, ctx_.Make(MSG_REGISTER, id));
        });
}

void ServerAccounts::OnLogin(ServerSession& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    int userId = h.arg2;
    Digest digest = DigestOf(h.text);
    auto known = digests_.find(s.id);
    // The keep-alive repeats the accepted login every 30 s: compared with its keyed digest, it
    // costs no hashing.
    bool keepAlive = s.userId > 0 && s.userId == userId && known != digests_.end() &&
                     sodium_memcmp(digest.data(), known->second.data(), digest.size()) == 0;
    // Comes before the failure limits on purpose: a lockout caused by others on the same account
    // or address does not disturb a session that is already logged in.
    if (keepAlive) return FinishLogin(s, userId, digest);
    if (Refused(s, userId, "login")) {
        ctx_.Send(s, ctx_.Make(MSG_LOGIN_REFUSED, 0, 0, GbkText(kTooManyFailures)));
        return;
    }
    auto refuse = [this, userId](ServerSession& s, const char* why) {
        LoginFailed(s, userId);
        ctx_.Log("login of user " + std::to_string(userId) + " from client " +
                 Digits(s.clientNumber) + " refused");
        ctx_.Send(s, ctx_.Make(MSG_LOGIN_REFUSED, 0, 0, GbkText(why)));
    };
    std::optional<std::string> stored;
    // An id outside the valid range is not looked up and gets the same answer as an unknown user.
    if (userId > 0 && userId <= AccountStore::kLastUserId) stored = store_.PasswordHashOf(userId);
    if (!stored) return refuse(s, kNoSuchUser);
    auto ok = std::make_shared<bool>(false);
    // The work gets its own copies of hash and password and touches neither session nor store.
    ctx_.OffThread(
        s,
        [ok, hash = std::move(*stored), password = h.text] {
            *ok = AccountStore::PasswordMatches(hash, password);
        },
        [this, ok, userId, digest, refuse](ServerSession& s) {
            if (!*ok) return refuse(s, kWrongPassword);
            // Only the account's failures are forgotten. Those of the address stay, so one good
            // login does not wipe out failures on other accounts.
            failedLogins_.Clear(userId);
            FinishLogin(s, userId, digest);
        });
}

void ServerAccounts::FinishLogin(ServerSession& s, int userId, const Digest& digest) {
    // Read again even for a keep-alive, so the session picks up changes stored since. The user may
    // also be missing by now.
    std::optional<StoredUser> user = store_.Find(userId);
    if (!user) {
        ctx_.Send(s, ctx_.Make(MSG_LOGIN_REFUSED, 0, 0, GbkText(kNoSuchUser)));
        return;
    }
    // Compared before BindUser gets the new id; afterwards a first login could not be told from a
    // repeated one. Logging in as another user on the same session counts as first again.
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
        // The text is sent with its terminating zero.
        text.push_back(0);
        ctx_.Send(s, ctx_.Make(MSG_ADVERTISEMENT, config_.advertisement.width,
                               config_.advertisement.height, {}, text));
    }
    // Runs last, when the session is bound and the login reply has been handed to Send.
    if (firstLogin_) firstLogin_(s);
}

void ServerAccounts::OnVersions(ServerSession& s, const ServerMsgHeader& h,
                                std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    // Both values travel as one zero-terminated GBK text, separated by '|'.
    std::string text = Gbk::FromUtf8(config_.newest_client + "|" + config_.download_address);
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    ctx_.Send(s, ctx_.Make(MSG_VERSIONS, 0, 0, config_.server_version, payload));
}

void ServerAccounts::OnChangePassword(ServerSession& s, const ServerMsgHeader& h,
                                      std::span<const uint8_t> payload) {
    // The payload carries the old password and the header text the new one.
    auto info = UserInfo::Unpack(payload);
    if (!ctx_.UserIs(s, info->userId, h)) return;
    if (h.text.empty()) {
        ctx_.Log("refused an empty new password for user " + std::to_string(s.userId));
        return;
    }
    if (Refused(s, s.userId, "password change")) return;
    std::optional<std::string> stored = store_.PasswordHashOf(s.userId);
    if (!stored) return;
    auto newHash = std::make_shared<std::string>();
    const AccountStore* store = &store_;
    ctx_.OffThread(
        s,
        [store, newHash, hash = std::move(*stored), old = info->password, password = h.text] {
            // The new hash is made only if the old password matches, so a wrong one leaves newHash
            // empty, which the second lambda takes as a refusal.
            if (AccountStore::PasswordMatches(hash, old)) *newHash = store->Hash(password);
        },
        [this, newHash, userId = s.userId, password = h.text](ServerSession& s) {
            // The session may have logged in as another user while the hash was computed; the
            // result must not be applied to that one.
            if (s.userId != userId) return;
            if (newHash->empty()) {
                LoginFailed(s, userId);
                ctx_.Log("password change of user " + std::to_string(userId) +
                         " refused: wrong password");
                return;
            }
            store_.SetPasswordHash(userId, *newHash);
            // Without the new digest, the next keep-alive with the new password would not be
            // recognised and would cost a full password check.
            digests_[s.id] = DigestOf(password);
            ctx_.Log("user " + std::to_string(userId) + " changed the password");
            ctx_.Send(s, ctx_.Make(MSG_CHANGE_PASSWORD));
        });
}

void ServerAccounts::OnChangeProfile(ServerSession& s, const ServerMsgHeader& h,
                                     std::span<const uint8_t> payload) {
    auto info = UserInfo::Unpack(payload);
    if (!ctx_.UserIs(s, info->userId, h)) return;
    // An empty nickname, a reached failure limit and an unknown user all end in nullopt and one
    // refusal. None of them is counted as a failure; only a wrong password below is.
    std::optional<std::string> stored =
        info->nickname.empty() || Refused(s, s.userId, "profile change")
            ? std::nullopt
            : store_.PasswordHashOf(s.userId);
    if (!stored) {
        ctx_.Log("profile change of user " + std::to_string(s.userId) + " refused");
        return;
    }
    auto ok = std::make_shared<bool>(false);
    ctx_.OffThread(
        s,
        [ok, hash = std::move(*stored), password = info->password] {
            *ok = AccountStore::PasswordMatches(hash, password);
        },
        [this, ok, info = *info, userId = s.userId](ServerSession& s) {
            // As with the password, a session that has changed its user meanwhile is left alone.
            if (s.userId != userId) return;
            if (!*ok) {
                LoginFailed(s, userId);
                ctx_.Log("profile change of user " + std::to_string(userId) + " refused");
                return;
            }
            // Starts from the current profile, so the id and admin_room are kept, including a room
            // granted while the password was being checked. Only the fields a user may edit are
            // replaced.
            StoredUser u = s.profile;
            u.nickname = info.nickname;
            u.sex = info.sex;
            u.age = info.age;
            u.province = info.province;
            u.city = info.city;
            u.introduction = info.introduction;
            store_.UpdateProfile(u);
            // Later records for this session are built from this copy, so it has to follow the
            // store.
            s.profile = u;
            ctx_.Log("user " + std::to_string(userId) + " changed the profile");
            ctx_.Send(s, ctx_.Make(MSG_CHANGE_PROFILE));
        });
}

void ServerAccounts::OnUserProfile(ServerSession& s, const ServerMsgHeader& h,
                                   std::span<const uint8_t>) {
    // An id out of range or without a user gets no reply at all.
    if (h.arg1 <= 0 || h.arg1 > AccountStore::kLastUserId) return;
    if (auto u = store_.Find(h.arg1))
        ctx_.Send(s, ctx_.Make(MSG_USER_PROFILE, 0, 0, {}, ProfileRecord(*u).Packed()));
}
