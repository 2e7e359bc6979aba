#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "protocol/WireRecords.h"

// Where a relay forwards a datagram: the addressee's address and the in port of the pair.
struct RelayTarget {
    std::string address;
    uint16_t port = 0;
};

// The relay's registration table: client number -> OnlineUser with only the address text and
// the fourteen ports filled, learned from echoes. Shared by the fourteen relay sockets; every
// operation takes the table's own lock.
class RelayRegistry {
public:
    // More clients than this are not taken in (the table is fed by datagrams from anyone).
    static constexpr size_t kMaxClients = 100000;

    // An echo of `sender` with socket kind `echoKind` reached the relay socket of the pair keyed
    // by `keyKind`, from address:port. The key kind's echo sets the out port, any other the in
    // port. True when a confirmation is due: the entry existed and is now complete.
    bool OnEcho(uint32_t sender, uint32_t echoKind, int keyKind, const std::string& address,
                uint16_t port);
    // The addressee's in port of the pair; nullopt when unknown or not heard yet.
    std::optional<RelayTarget> ForwardTarget(uint32_t addressee, int keyKind) const;
    bool IsComplete(uint32_t client) const;
    std::optional<OnlineUser> Find(uint32_t client) const;
    size_t Size() const;

private:
    static bool Complete(const OnlineUser& u);

    mutable std::mutex lock_;
    std::unordered_map<uint32_t, OnlineUser> table_;
};
