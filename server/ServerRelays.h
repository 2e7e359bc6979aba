#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/ServerConfig.h"
#include "server/ServerContext.h"

// The relay registry: which clients may serve as relays, which run, and the list of running
// relays every client may ask for.
class ServerRelays {
public:
    ServerRelays(ServerContext& ctx, RelayPolicy policy);

private:
    struct Relay {
        uint64_t session = 0;
        uint32_t clientNumber = 0;
        std::string address;
    };

    void DropRelay(ServerSession& s);

    void OnRelayOffer(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRelayStatus(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRelayList(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);

    ServerContext& ctx_;
    RelayPolicy policy_;
    std::unordered_set<uint64_t> granted_;  // sessions given the relay role
    std::vector<Relay> relays_;             // running, in order of start
};
