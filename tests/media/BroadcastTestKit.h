/*
 * Lets tests run many broadcast clients without sockets. Each client sees the common SharedRoom
 * through its own FakeRoom and sends through a LoopbackNet, which calls the addressee's packet
 * handler on the sender's thread and records what went out. A client has to be attached before
 * datagrams reach it. The free functions build member rows, keep Qt events running during a wait
 * and score pictures.
 */
#pragma once

// Rooms of broadcast components wired back to back in one process: a shared member table and a
// loopback network that hands every datagram straight to the addressee's receiving side, as
// its room-video or room-sound socket would.

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client/rooms/CinemaBroadcast.h"

struct SharedRoom {
    std::mutex lock;
    std::vector<OnlineUser> members;
    // Atomic because tests change it without taking lock; 0 means nobody holds.
    std::atomic<uint32_t> holder{0};
};

class FakeRoom : public IBroadcastRoom {
public:
    FakeRoom(SharedRoom& room, uint32_t self) : room_(room), self_(self) {}
    std::vector<OnlineUser> BroadcastMembers() override {
        std::lock_guard g(room_.lock);
        // A copy made under the lock, so the caller can walk it while a test changes the table.
        return room_.members;
    }
    uint32_t BroadcastSelf() override { return self_; }
    uint32_t BroadcastHolder() override { return room_.holder; }
    bool BroadcastVisible() override { return visible; }
    std::atomic<bool> visible{true};

private:
    SharedRoom& room_;
    uint32_t self_;
};

class LoopbackNet : public IMediaSender {
public:
    // The pointer is not owned and stays in the table, so b must outlive every send to this
    // client.
    void Attach(uint32_t client, CinemaBroadcast* b) {
        std::lock_guard g(lock_);
        peers_[client] = b;
    }
    void SetRoute(uint32_t client, int kind) {
        std::lock_guard g(lock_);
        routes_[client] = kind;
    }
    int RouteKind(uint32_t client) override {
        std::lock_guard g(lock_);
        auto it = routes_.find(client);
        return it == routes_.end() ? 0 : it->second;
    }
    bool SendTo(const OnlineUser& member, int kind, std::span<const uint8_t> bytes) override {
        // Asked before the block below, since RouteKind takes lock_ itself and the mutex is not
        // recursive.
        const int route = RouteKind(member.clientNumber);
        // Refused before anything is recorded, so Delivered does not count these sends.
        if (route == 1 || route == 3) return false;
        CinemaBroadcast* to = nullptr;
        {
            std::lock_guard g(lock_);
            auto it = peers_.find(member.clientNumber);
            if (it != peers_.end()) to = it->second;
            ++delivered_[{kind, member.clientNumber}];
            last_[{kind, member.clientNumber}].assign(bytes.begin(), bytes.end());
        }
        // The lock is released by now, so a handler that sends again can take it. A seated client
        // with no broadcast attached still counts as delivered.
        if (!to) return true;
        if (kind == kRoomVideoInKind) to->OnVideoPacket(bytes);
        if (kind == kRoomAudioInKind) to->OnAudioPacket(bytes);
        return true;
    }
    uint64_t Delivered(int kind, uint32_t client) {
        std::lock_guard g(lock_);
        return delivered_[{kind, client}];
    }
    // The last datagram of `kind` sent to `client`.
    std::vector<uint8_t> Last(int kind, uint32_t client) {
        std::lock_guard g(lock_);
        return last_[{kind, client}];
    }

private:
    std::mutex lock_;
    std::map<uint32_t, CinemaBroadcast*> peers_;
    std::map<uint32_t, int> routes_;
    std::map<std::pair<int, uint32_t>, uint64_t> delivered_;
    std::map<std::pair<int, uint32_t>, std::vector<uint8_t>> last_;
};

inline OnlineUser Member(uint32_t client) {
    OnlineUser u;
    u.clientNumber = client;
    u.address = "127.0.0.1";
    // Clients 1000 apart share ports (1 and 1001 both get 9001), which does no harm here because
    // LoopbackNet finds peers by clientNumber.
    u.SetPort(kRoomVideoInKind, 9000 + client % 1000);
    u.SetPort(kRoomAudioInKind, 10000 + client % 1000);
    return u;
}

// Runs the UI thread's events (the video windows draw there) until `done` or the time is up.
template <class Pred>
bool PumpUntil(Pred done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more round, so events already posted when done turned true are handled too.
    QCoreApplication::processEvents();
    return true;
}

// PSNR of two pictures of the same size (BGR rows, padding ignored).
inline double PicturePsnr(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.width == 0) return 0;
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int i = 0; i < a.width * 3; ++i, ++n) {
            double d = double(a.pixels[size_t(y) * a.stride + i]) -
                       double(b.pixels[size_t(y) * b.stride + i]);
            sum += d * d;
        }
    double mse = sum / double(n);
    // Identical pictures would divide by zero, so they score 99. With every byte off by 10, mse is
    // 100 and the result about 28.1 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}
