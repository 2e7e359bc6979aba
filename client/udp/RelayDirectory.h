#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// The client's view of the relays: the candidate list (announced by the server, not yet
// confirmed), the confirmed list (relays that answered with 1505) and the relay chosen for each
// peer. Everything runs under the main lock. This is the one owner of these lists: the server
// session hands 1502, 1503 and 1504 here and keeps no relay table of its own.
class RelayDirectory {
public:
    explicit RelayDirectory(std::recursive_mutex& mainLock) : lock_(mainLock) {}

    // 1502: appended to the candidates unless there already; the confirmed list is not consulted.
    void AddTransmitServer(const std::string& address);
    // 1503: the first equal candidate goes; only when there is none, the first equal confirmed.
    // The peer relay table keeps its entries.
    void RemoveTransmitServer(const std::string& address);
    // 1504: the 16-byte slots of the payload, trimmed; empty and known candidates are skipped.
    // A short payload still gives its whole slots (a cut-off last slot is dropped), a long one
    // its first ten.
    void ProcessTransmitServerList(std::span<const uint8_t> payload);
    // 1505 from `address`: into the confirmed list unless there, out of the candidates. Ignored
    // from an address that is neither a candidate nor confirmed.
    void Confirm(const std::string& address);
    bool IsTransmitServer(const std::string& address) const;

    // The relay for a peer; empty when none. Sticky: once a peer has a relay it keeps it while
    // any relay is confirmed, even after that relay went away.
    std::string GetRandTransmitServer(uint32_t client, bool allowCandidates);

    std::vector<std::string> Candidates() const;
    std::vector<std::string> Confirmed() const;
    std::map<uint32_t, std::string> PeerRelays() const;

    // The generator of the choice; the C library's rand() unless a test sets another.
    void SetRandom(std::function<int()> random) { random_ = std::move(random); }

private:
    int Random() const { return random_ ? random_() : std::rand(); }

    std::recursive_mutex& lock_;
    std::vector<std::string> candidates_;
    std::vector<std::string> confirmed_;
    std::map<uint32_t, std::string> peerRelays_;
    std::function<int()> random_;
};

// The address text as the relay messages carry it: spaces around it removed.
std::string TrimRelayAddress(const std::string& text);
