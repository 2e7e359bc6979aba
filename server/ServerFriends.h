#pragma once

#include <span>

#include "server/AccountStore.h"
#include "server/ServerContext.h"

class ServerAccounts;

// The friend list, user search, friend requests, answers and removal, the login announcement,
// the going-offline notice, and the messages forwarded between friends (chat, file offers and
// answers, film, camera and voice requests).
class ServerFriends {
public:
    ServerFriends(ServerContext& ctx, AccountStore& store, const ServerAccounts& accounts);

    // The requests that reached the user while offline (after its first login on a session).
    void DeliverRequests(ServerSession& s);

private:
    void SendFriendList(ServerSession& s);
    void AnnounceToFriends(const ServerSession& s, const OutMsg& m);

    void OnFriendList(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnSearchUsers(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnFriendRequest(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnFriendAnswer(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRemoveFriend(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnAnnounceLogin(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnToFriend(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);

    ServerContext& ctx_;
    AccountStore& store_;
    const ServerAccounts& accounts_;
};
