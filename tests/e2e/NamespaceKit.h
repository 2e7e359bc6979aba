#pragma once

// Helpers of the end-to-end tests that change the network with nftables: they run only inside
// a private network namespace of their own (CTest starts them under `unshare -n`).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/e2e/Harness.h"

namespace e2e {

// This process runs in another network namespace than the one it was started from.
inline bool PrivateNetworkNamespace() {
    std::error_code e1, e2;
    auto self = std::filesystem::read_symlink("/proc/self/ns/net", e1);
    // The parent (CTest, or the shell that ran unshare) stays in the namespace it was started in.
    auto parent =
        std::filesystem::read_symlink("/proc/" + std::to_string(getppid()) + "/ns/net", e2);
    return !e1 && !e2 && self != parent;
}

// Runs a shell command quietly; true when it succeeded.
inline bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Drops UDP from `a` to `b` and back at the input hook of nftables table `table` (an output drop
// would fail the sender's sendto instead of losing the datagram).
inline bool DropUdpBetween(const std::string& table, const std::string& a, const std::string& b) {
    const std::string rule = "nft add rule inet " + table + " in ip saddr ";
    return Shell("nft add table inet " + table) &&
           Shell("nft add chain inet " + table + " in '{ type filter hook input priority 0; }'") &&
           Shell(rule + a + " ip daddr " + b + " meta l4proto udp drop") &&
           Shell(rule + b + " ip daddr " + a + " meta l4proto udp drop");
}

// Why a test that needs UDP between `a` and `b` cut cannot run here (not in a private network
// namespace, no nft, rules refused); empty once the rules are in place.
inline std::string CutUdpBetween(const std::string& table, const std::string& a,
                                 const std::string& b) {
    if (!PrivateNetworkNamespace()) return "needs a private network namespace (run under unshare -n)";
    if (!Shell("nft --version")) return "no nft";
    if (!DropUdpBetween(table, a, b)) return "nft rules not permitted here";
    return {};
}

// A guest client at `host` that has taken the relay role; null (with the reason added to the
// test's failures) when it did not.
inline Client* StartRelayClient(Harness& h, int host) {
    ClientOptions o;
    o.host = host;
    Client* relay = h.StartClient(o);
    if (!relay) return nullptr;
    if (!EnterAsGuest(relay) ||
        !WaitFor([&] { return relay->State()["relay_role"] == 3; }, Ms(15000))) {
        ADD_FAILURE() << "no relay role\n" << relay->State() << relay->Logs();
        return nullptr;
    }
    return relay;
}

}  // namespace e2e
