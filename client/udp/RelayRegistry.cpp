/*
 * Records the address and ports that each client's echoes came from, and answers where a datagram
 * for that client goes. OnEcho fills the table one port at a time and ForwardTarget reads it back.
 * Lookups return copies, so a result stays valid after the lock is released and the table changes.
 */
#include "client/udp/RelayRegistry.h"

bool RelayRegistry::Complete(const OnlineUser& u) {
    for (int k = 1; k <= kSocketKindCount; ++k)
        if (u.Port(k) == 0) return false;
    return true;
}

bool RelayRegistry::OnEcho(uint32_t sender, uint32_t echoKind, int keyKind,
                           const std::string& address, uint16_t port) {
    // With key kind 3, an echo of kind 3 fills port 3 and an echo of any other kind fills port 4.
    const int field = static_cast<int>(echoKind) == keyKind ? keyKind : keyKind + 1;
    std::lock_guard guard(lock_);
    auto it = table_.find(sender);
    if (it == table_.end()) {
        // A full table refuses new senders only; known ones still update their entry.
        if (table_.size() >= kMaxClients) return false;
        OnlineUser u;
        u.address = address;
        u.SetPort(field, port);
        table_.emplace(sender, u);
        return false;
    }
    it->second.address = address;
    it->second.SetPort(field, port);
    // Stays true for each later echo of a complete client, so the confirmation is repeated and not
    // sent just once.
    return Complete(it->second);
}

std::optional<RelayTarget> RelayRegistry::ForwardTarget(uint32_t addressee, int keyKind) const {
    std::lock_guard guard(lock_);
    auto it = table_.find(addressee);
    if (it == table_.end()) return std::nullopt;
    const uint32_t port = it->second.Port(keyKind + 1);
    // The stored port is wider than 16 bits, so the range is checked before the narrowing cast
    // below.
    if (port == 0 || port > 0xFFFF) return std::nullopt;
    return RelayTarget{it->second.address, static_cast<uint16_t>(port)};
}

bool RelayRegistry::IsComplete(uint32_t client) const {
    std::lock_guard guard(lock_);
    auto it = table_.find(client);
    return it != table_.end() && Complete(it->second);
}

std::optional<OnlineUser> RelayRegistry::Find(uint32_t client) const {
    std::lock_guard guard(lock_);
    auto it = table_.find(client);
    if (it == table_.end()) return std::nullopt;
    return it->second;
}

size_t RelayRegistry::Size() const {
    std::lock_guard guard(lock_);
    return table_.size();
}
