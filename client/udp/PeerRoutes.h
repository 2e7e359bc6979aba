#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

// Route kinds of a peer.
inline constexpr int kRouteDirect = 0;       // UDP straight to the peer
inline constexpr int kRouteTcpListener = 1;  // TCP through a listener
inline constexpr int kRouteRelay = 2;        // UDP through a relay
inline constexpr int kRouteConnectBack = 3;  // TCP by connect-back
// Unanswered probes after which a route moves on to the next kind.
inline constexpr int kRouteProbeLimit = 10;

struct RouteEntry {
    int kind = kRouteDirect;
    int attempts = 0;  // probes since the kind was last set or confirmed
    bool operator==(const RouteEntry&) const = default;
};

// What the prober knows when it meets a peer.
struct RouteContext {
    bool peerUnreachable = false;  // the peer's byte 52 (0 when it is not online)
    bool selfBlocked = false;      // this client's UDP blocked flag
    bool selfListens = false;      // this client runs the TCP listener
    bool peerIsRelay = false;      // the peer's address is a known relay
};

// One probe's update of a peer's route: the first meeting (no entry) or the next probe.
RouteEntry StepRoute(const std::optional<RouteEntry>& current, const RouteContext& ctx);

// The route table: client number -> route, used under the main lock. A peer without an entry
// counts as direct.
class RouteTable {
public:
    explicit RouteTable(std::recursive_mutex& mainLock) : lock_(mainLock) {}

    // Applies StepRoute to the peer's entry (inserting it on first meeting); returns the entry.
    RouteEntry Step(uint32_t client, const RouteContext& ctx);
    // An answer confirmed `kind`: the entry takes it and its count restarts. No entry: nothing.
    void ZeroUserConnectTime(uint32_t client, int kind);
    // The kind senders use: the entry's, or direct.
    int Kind(uint32_t client) const;
    std::optional<RouteEntry> Find(uint32_t client) const;
    std::map<uint32_t, RouteEntry> Snapshot() const;

private:
    std::recursive_mutex& lock_;
    std::map<uint32_t, RouteEntry> routes_;
};
