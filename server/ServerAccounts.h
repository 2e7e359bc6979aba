#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <unordered_map>

#include "server/AccountStore.h"
#include "server/ServerConfig.h"
#include "server/ServerContext.h"

// Registration, login and its keep-alive, versions, password and profile changes, user
// profiles; and the facts of a user the other areas ask for (administered room, privilege, the
// records that describe a user on the wire).
class ServerAccounts {
public:
    ServerAccounts(ServerContext& ctx, AccountStore& store, const ServerConfig& config);

    // Runs after the first login of a user on a session has been answered.
    void OnFirstLogin(std::function<void(ServerSession&)> hook) { firstLogin_ = std::move(hook); }

    // The room the session's user administers: 0 none, -1 every room.
    int AdminRoomOf(const ServerSession& s) const;
    bool AdministersRoom(const ServerSession& s, int roomId) const;
    bool IsPrivileged(const ServerSession& s) const;
    // The session's user now administers `roomId` (kept unless it administers every room).
    void GrantRoom(ServerSession& s, int roomId);

    OnlineUser OnlineRecord(const ServerSession& s) const;
    OnlineUser OfflineRecord(const StoredUser& u) const;
    UserInfo ProfileRecord(const StoredUser& u) const;

private:
    using Digest = std::array<uint8_t, 32>;
    using Clock = ServerContext::Clock;

    // Events of one kind per key within a sliding window. At `limit` events the key is
    // blocked: for `lockout` after the last one, or (lockout zero) until the oldest leaves the
    // window.
    template <class Key>
    class Attempts {
    public:
        Attempts(size_t limit, Clock::duration window, Clock::duration lockout)
            : limit_(limit), window_(window), lockout_(lockout) {}
        bool Blocked(const Key& key, Clock::time_point now);
        void Add(const Key& key, Clock::time_point now);
        void Clear(const Key& key) { entries_.erase(key); }

    private:
        struct Entry {
            std::deque<Clock::time_point> times;
            Clock::time_point lockedUntil{};
        };
        void Expire(Entry& e, Clock::time_point now) const;

        size_t limit_;
        Clock::duration window_, lockout_;
        std::map<Key, Entry> entries_;
    };
    // Whether a login or registration from this session may go ahead; refusing logs it.
    bool Refused(ServerSession& s, int userId, const char* what);
    void LoginFailed(ServerSession& s, int userId);
    void FinishLogin(ServerSession& s, int userId, const Digest& digest);

    Digest DigestOf(std::string_view password) const;
    int ConfiguredAdminRoom(int userId, int stored) const;

    void OnRegister(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnLogin(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnVersions(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnChangePassword(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnChangeProfile(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnUserProfile(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);

    ServerContext& ctx_;
    AccountStore& store_;
    const ServerConfig& config_;
    Digest digestKey_{};
    // Keyed digest of the password each session's login was accepted with.
    std::unordered_map<uint64_t, Digest> digests_;
    std::function<void(ServerSession&)> firstLogin_;
    Attempts<int> failedLogins_;                  // per account
    Attempts<std::string> failedFromAddress_;     // logins and registrations per address
    Attempts<std::string> registeredFromAddress_;  // accounts made per address
};
