/*
 * Gives transfer tests a job host without a network, plus helpers for files, pack lists and
 * requests. A job under test calls the host through its interface; the host answers from members
 * the test has filled in and records packets, start and stop reports and percentages in order.
 * DataHeaders and Requests then unpack the recorded packets, so a test checks the wire format
 * rather than the job's inner state. The recordings share one mutex, because a running job also
 * sends from its own thread.
 */
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/transfer/TransFile.h"
#include "protocol/PacketHeaders.h"
#include "protocol/TransferRecords.h"

// A job host that records what the job sends instead of sending it.
struct FakeJobHost : ITransferJobHost {
    uint32_t self = 7;
    std::string folder;
    std::map<uint32_t, OnlineUser> online;
    // nullopt stands for a file without a partner entry, an empty vector for an entry that lists
    // nobody. Ordered requests treat the two differently, so a test must set the one it means.
    std::optional<std::vector<TransferRecord>> partners;

    // Guards the recordings below. It is mutable so that the const readers can lock it while the
    // job's thread is still sending.
    mutable std::mutex m;
    std::vector<std::vector<uint8_t>> sent;  // packets, in order
    std::vector<uint32_t> sentTo;
    std::vector<FriendOffer> started;
    std::vector<TransferRecord> stopped;
    std::vector<std::pair<uint32_t, uint32_t>> reports;

    uint32_t SelfClient() const override { return self; }
    TransferPacing Pacing() const override { return {900, 0, 0}; }
    std::string DownloadFolder() override { return folder; }
    std::optional<OnlineUser> FindOnline(uint32_t client) const override {
        auto it = online.find(client);
        if (it == online.end()) return std::nullopt;
        return it->second;
    }
    void SendToPeer(const OnlineUser& peer, std::span<const uint8_t> packet) override {
        std::lock_guard g(m);
        sent.emplace_back(packet.begin(), packet.end());
        sentTo.push_back(peer.clientNumber);
    }
    std::optional<std::vector<TransferRecord>> Partners(uint32_t) const override {
        return partners;
    }
    void StartTransFile(const FriendOffer& offer) override {
        std::lock_guard g(m);
        started.push_back(offer);
    }
    void StopTransFile(const TransferRecord& r) override {
        std::lock_guard g(m);
        stopped.push_back(r);
    }
    void SendTransFinishedPer(uint32_t fileId, uint32_t percent) override {
        std::lock_guard g(m);
        reports.emplace_back(fileId, percent);
    }

    void AddOnline(uint32_t client) {
        OnlineUser u;
        u.clientNumber = client;
        u.address = "127.0.0.1";
        online[client] = u;
    }
    void SetPartners(std::initializer_list<std::pair<uint32_t, float>> list) {
        std::vector<TransferRecord> v;
        for (auto [c, p] : list) {
            TransferRecord r;
            r.clientNumber = c;
            r.percentage = p;
            v.push_back(r);
            // A partner also has to be online, since FindOnline is what turns its number into an
            // address to send to.
            AddOnline(c);
        }
        partners = v;
    }
    // The data packets sent: pack number -> header and data.
    std::vector<TransferHeader> DataHeaders() const {
        std::lock_guard g(m);
        std::vector<TransferHeader> out;
        for (const auto& p : sent)
            if (auto h = TransferHeader::Unpack(p); h && h->code == kPacketPackData) out.push_back(*h);
        return out;
    }
    std::vector<PackRequest> Requests() const {
        std::lock_guard g(m);
        std::vector<PackRequest> out;
        for (const auto& p : sent)
            if (auto h = TransferHeader::Unpack(p); h && h->code == kPacketPackRequest)
                out.push_back(*PackRequest::Unpack(std::span(p).subspan(TransferHeader::kSize)));
        return out;
    }
};

// The arithmetic wraps at 32 bits, so the same n and seed give the same bytes on each run. Bits 16
// to 23 are taken because the low bits of such a generator repeat after short cycles.
inline std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// The pack numbers of a request's filled slots.
inline std::vector<uint32_t> Slots(const PackRequest& r) {
    std::vector<uint32_t> v;
    for (uint32_t n : r.packs)
        if (n) v.push_back(n);
    return v;
}

// Both ends are included: Range(5, 7) gives 5, 6, 7, and first above last gives an empty list.
inline std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t n = first; n <= last; ++n) v.push_back(n);
    return v;
}

inline PackRequest Request(uint32_t requester, std::vector<uint32_t> packs, bool ordered = false,
                           uint32_t fileId = 1) {
    PackRequest r;
    r.fileId = fileId;
    r.requester = requester;
    r.ordered = ordered;
    // Positions are kept, zeros included, so a test can leave gaps between filled slots. Packs
    // beyond kSlots are left out.
    for (size_t i = 0; i < packs.size() && i < PackRequest::kSlots; ++i) r.packs[i] = packs[i];
    return r;
}
