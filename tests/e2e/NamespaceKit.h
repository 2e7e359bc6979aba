#pragma once

// Helpers of the end-to-end tests that change the network with nftables: they run only inside
// a private network namespace of their own (CTest starts them under `unshare -n`).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace e2e
