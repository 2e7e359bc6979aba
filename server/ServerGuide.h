#pragma once

#include <span>

#include "server/AccountStore.h"
#include "server/ServerConfig.h"
#include "server/ServerContext.h"

class ServerAccounts;
class ServerTransfers;

// The programme guide: today's films and the TV stations, listed to anyone, edited by privileged
// users only.
class ServerGuide {
public:
    ServerGuide(ServerContext& ctx, AccountStore& store, const ServerConfig& config,
                const ServerAccounts& accounts, const ServerTransfers& transfers);

private:
    // The sender speaks in its own name and is privileged; logs and returns false otherwise.
    bool EditAllowed(ServerSession& s, const ServerMsgHeader& h);

    void OnSetTodayFilm(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnDeleteTodayFilm(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnTodayFilms(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnAddStation(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnDeleteStation(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnStations(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);

    ServerContext& ctx_;
    AccountStore& store_;
    const ServerAccounts& accounts_;
    const ServerTransfers& transfers_;
};
