/*
 * Keeps relay addresses in two lists and hands out one relay per peer. An address enters as a
 * candidate, from a single announcement or from a packed list, moves to the confirmed list when
 * Confirm accepts it, and leaves by removal. The choice of a relay looks at the confirmed list
 * first and records the pick under the client number. The lock is recursive, so a thread that
 * already holds it can still call these methods.
 */
#include "client/udp/RelayDirectory.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "protocol/ServerMsg.h"

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
}

bool EraseFirst(std::vector<std::string>& list, const std::string& a) {
    auto it = std::find(list.begin(), list.end(), a);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

// Strips spaces only; tabs and other blanks stay. For "  ab " first is 2 and last is 3, so two
// characters are kept. Text made of spaces alone gives an empty string, which the callers skip.
std::string TrimRelayAddress(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

void RelayDirectory::AddTransmitServer(const std::string& address) {
    const std::string a = TrimRelayAddress(address);
    if (a.empty()) return;
    std::lock_guard guard(lock_);
    if (!Contains(candidates_, a)) candidates_.push_back(a);
}

void RelayDirectory::RemoveTransmitServer(const std::string& address) {
    const std::string a = TrimRelayAddress(address);
    if (a.empty()) return;
    std::lock_guard guard(lock_);
    // An address can stand in both lists, because adding one does not look at the confirmed list.
    // One removal then takes only the candidate, and the confirmed entry stays until a second one.
    if (!EraseFirst(candidates_, a)) EraseFirst(confirmed_, a);
}

void RelayDirectory::ProcessTransmitServerList(std::span<const uint8_t> payload) {
    // A short list keeps its whole slots: what is missing or cut off reads as empty slots.
    std::array<uint8_t, kRelayListSize> full{};
    // The division drops a cut-off slot and the minimum caps the count. With 16-byte slots and ten
    // of them, 50 bytes give 3 slots (48 bytes copied) and 200 bytes give 10 (160 copied), so the
    // copy never passes the end of the array.
    const size_t whole =
        std::min(payload.size() / kRelayAddressSize, kRelayListCount) * kRelayAddressSize;
    std::copy_n(payload.begin(), whole, full.begin());
    const auto list = UnpackRelayList(full);
    if (!list) return;
    std::lock_guard guard(lock_);
    for (const std::string& raw : *list) {
        const std::string a = TrimRelayAddress(raw);
        if (!a.empty() && !Contains(candidates_, a)) candidates_.push_back(a);
    }
}

// The address is compared as given, without trimming, while the lists hold trimmed text.
void RelayDirectory::Confirm(const std::string& address) {
    if (address.empty()) return;
    std::lock_guard guard(lock_);
    // Only a relay this client registered with can confirm: anyone else could steer routes.
    if (!Contains(candidates_, address) && !Contains(confirmed_, address)) return;
    if (!Contains(confirmed_, address)) confirmed_.push_back(address);
    // Runs for an already confirmed relay too, which clears a candidate entry that was announced
    // again later.
    EraseFirst(candidates_, address);
}

bool RelayDirectory::IsTransmitServer(const std::string& address) const {
    std::lock_guard guard(lock_);
    return Contains(candidates_, address) || Contains(confirmed_, address);
}

std::string RelayDirectory::GetRandTransmitServer(uint32_t client, bool allowCandidates) {
    std::lock_guard guard(lock_);
    if (confirmed_.empty()) {
        if (!allowCandidates || candidates_.empty()) return {};
        const size_t r = static_cast<size_t>(Random()) % candidates_.size();
        // emplace leaves an existing entry alone. While nothing is confirmed each call draws
        // again, but the table keeps the client's first pick, and that is what the lookup below
        // returns once some relay is confirmed.
        peerRelays_.emplace(client, candidates_[r]);
        return candidates_[r];
    }
    if (auto it = peerRelays_.find(client); it != peerRelays_.end()) return it->second;
    // The cast comes before the remainder, so even a negative number gives a valid index; 7 with
    // three relays picks index 1.
    const size_t r = static_cast<size_t>(Random()) % confirmed_.size();
    peerRelays_.emplace(client, confirmed_[r]);
    return confirmed_[r];
}

std::vector<std::string> RelayDirectory::Candidates() const {
    std::lock_guard guard(lock_);
    return candidates_;
}

std::vector<std::string> RelayDirectory::Confirmed() const {
    std::lock_guard guard(lock_);
    return confirmed_;
}

std::map<uint32_t, std::string> RelayDirectory::PeerRelays() const {
    std::lock_guard guard(lock_);
    return peerRelays_;
}
