/*
 * Keeps a route kind and a probe count for each peer and advances them one probe at a time.
 * StepRoute is the pure rule, and RouteTable applies it under a mutex it borrows. Unanswered
 * probes push a peer round the ring of four kinds, until an answer sets the kind and restarts the
 * count.
 */
#include "client/udp/PeerRoutes.h"

RouteEntry StepRoute(const std::optional<RouteEntry>& current, const RouteContext& ctx) {
    const bool tcpUsable = ctx.selfListens || ctx.peerIsRelay;
    if (!current) {
        RouteEntry e;
        // If UDP is blocked on either side, the first probe skips the direct route.
        if (ctx.peerUnreachable || ctx.selfBlocked)
            e.kind = tcpUsable ? kRouteTcpListener : kRouteConnectBack;
        e.attempts = 1;
        return e;
    }
    RouteEntry e = *current;
    // Probes one to ten stay on the direct route; the eleventh finds the count at 10, moves to
    // kind 1 and counts as its first. Kind 3 wraps to 0.
    if (e.attempts >= kRouteProbeLimit) {
        e.kind = (e.kind + 1) % 4;
        e.attempts = 0;
    }
    ++e.attempts;
    // A listener route this client cannot use is passed over at once.
    if (e.kind == kRouteTcpListener && !tcpUsable) {
        e.kind = kRouteRelay;
        e.attempts = 0;
    }
    return e;
}

RouteEntry RouteTable::Step(uint32_t client, const RouteContext& ctx) {
    std::lock_guard guard(lock_);
    auto it = routes_.find(client);
    std::optional<RouteEntry> current;
    if (it != routes_.end()) current = it->second;
    RouteEntry next = StepRoute(current, ctx);
    routes_[client] = next;
    return next;
}

void RouteTable::ZeroUserConnectTime(uint32_t client, int kind) {
    std::lock_guard guard(lock_);
    auto it = routes_.find(client);
    if (it == routes_.end()) return;
    it->second.kind = kind;
    it->second.attempts = 0;
}

int RouteTable::Kind(uint32_t client) const {
    std::lock_guard guard(lock_);
    auto it = routes_.find(client);
    return it == routes_.end() ? kRouteDirect : it->second.kind;
}

std::optional<RouteEntry> RouteTable::Find(uint32_t client) const {
    std::lock_guard guard(lock_);
    auto it = routes_.find(client);
    if (it == routes_.end()) return std::nullopt;
    return it->second;
}

std::map<uint32_t, RouteEntry> RouteTable::Snapshot() const {
    // Returned as a copy, so callers can walk it without holding the lock.
    std::lock_guard guard(lock_);
    return routes_;
}
