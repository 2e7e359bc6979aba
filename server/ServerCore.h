#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/ServerMsg.h"
#include "server/AccountStore.h"
#include "server/ServerConfig.h"
#include "server/ServerContext.h"
#include "server/LogSummary.h"
#include "server/UdpService.h"

class ServerAccounts;
class ServerRooms;
class ServerFriends;
class ServerTransfers;
class ServerGuide;
class ServerRelays;

// Where the core finds what the UDP side learned; UdpService in the server, a table in tests.
class UdpDirectory {
public:
    virtual ~UdpDirectory() = default;
    virtual const ClientPorts* Find(uint32_t clientNumber) const = 0;
    virtual void Forget(uint32_t clientNumber) = 0;
};

// Where the copies of one message for many sessions go at once: the transport finds the sessions
// itself (on the loops that serve them), so a room's copies cost the core one hand-over per loop.
// Sessions that ended or are closing are skipped there, as Send skips them.
class Fanout {
public:
    virtual ~Fanout() = default;
    virtual void SendToMany(std::shared_ptr<const std::vector<uint64_t>> sessions, uint64_t except,
                            const OutMsg& m) = 0;
};

// Where slow work (password hashing) runs: `work` on some other thread, then `done` back on the
// event thread. Without one the core runs both at once, in place.
class WorkRunner {
public:
    virtual ~WorkRunner() = default;
    virtual void Run(std::function<void()> work, std::function<void()> done) = 0;
};

// The sessions, the reading and dispatch of their messages, sending and the clock tick. The
// areas (accounts, rooms, friends, transfers, guide, relays) own their state and handlers and see
// the core through ServerContext. Single-threaded: everything runs on the core's one thread
// (the connections' event loops only hand it whole messages and take what it sends), so nothing
// here locks.
class ServerCore final : public ServerContext, public UdpRegistryListener {
public:
    using LogFn = std::function<void(std::string_view)>;

    ServerCore(ServerConfig config, AccountStore& store, LogFn log);
    ~ServerCore() override;

    void SetUdpDirectory(UdpDirectory* udp) { udp_ = udp; }
    void SetWorkRunner(WorkRunner* runner) { runner_ = runner; }
    void SetFanout(Fanout* fanout) { fanout_ = fanout; }

    // A TCP session opened; returns its id.
    uint64_t Connect(SessionLink* link, Clock::time_point now);
    // One message of a session: the header as read and exactly `length` payload bytes.
    void Receive(uint64_t session, std::span<const uint8_t> header,
                 std::span<const uint8_t> payload, Clock::time_point now);
    // The session is gone (closed by either side): leave rooms, tell friends, forget it.
    void Disconnect(uint64_t session, Clock::time_point now);
    // Called about once a second: closes silent sessions, sends the room user counts.
    void Tick(Clock::time_point now);
    // A configuration read again (SIGHUP): the catalogue, versions, advertisement,
    // administrators and privileged users change for every session, none of which is dropped.
    // The relay policy, the UDP addresses ignored, the shared-file bounds, the forbidden files,
    // the stations and the event loops stay as they were started.
    void ReloadConfig(ServerConfig next);

    // UdpRegistryListener.
    void OnAllPortsHeard(uint32_t clientNumber) override;
    bool AcceptsEcho(uint32_t clientNumber, const asio::ip::address_v4& from) override;

    // Whether a relayed TCP connection from `from` may announce itself as `clientNumber`.
    bool AcceptsRelayClient(uint32_t clientNumber, const std::string& from) const;

    size_t SessionCount() const { return sessions_.size(); }
    uint64_t ForwardedCount() const { return forwarded_; }

    // The codes some area handles, ascending.
    std::vector<uint16_t> HandledCodes() const;
    // Codes a client may send that the server drops on purpose.
    static std::span<const uint16_t> IgnoredCodes();

    static constexpr std::chrono::seconds kIdleLimit{120};
    static constexpr std::chrono::seconds kUserCountPeriod{10};
    // A client's changed details go to its room at most this often.
    static constexpr std::chrono::seconds kDetailsPeriod{1};
    static constexpr size_t kDetailsHeardBound = 4096;
    static constexpr std::chrono::seconds kFloodWindow{10};
    // Messages a session may have waiting behind its off-thread work.
    static constexpr size_t kHeldBound = 256, kHeldBytesBound = 256 * 1024;
    // Rooms of at least this many members go through the Fanout.
    static constexpr size_t kFanoutFrom = 8;
    const ServerConfig& Config() const { return config_; }

    // ServerContext.
    void Send(ServerSession& s, const OutMsg& m) override;
    void Forward(ServerSession& s, const OutMsg& m) override;
    void SendTo(uint32_t clientNumber, const OutMsg& m) override;
    void SendToRoom(std::span<const uint64_t> members, const OutMsg& m,
                    uint64_t except = 0) override;
    void SendToAll(const OutMsg& m) override;
    void SendDetails(std::span<const uint64_t> to, const ServerSession& about) override;
    ServerSession* BySession(uint64_t id) override;
    ServerSession* ByClient(uint32_t clientNumber) override;
    ServerSession* ByUser(int userId) override;
    std::vector<int> OnlineUsers() const override;
    const ClientPorts* Ports(uint32_t clientNumber) const override;
    void BindUser(ServerSession& s, int userId) override;
    Clock::time_point Now() const override { return now_; }
    void Log(const std::string& line) const override;
    void Handle(uint16_t code, const char* where, ServerHandler handler) override;
    void OnSessionEnd(std::function<void(ServerSession&)> hook) override;
    void OffThread(ServerSession& s, std::function<void()> work,
                   std::function<void(ServerSession&)> done) override;
    void OffThread(std::function<void()> work, std::function<void()> done) override;
    using ServerContext::Handle;

private:
    struct Entry {
        const char* where;
        ServerHandler handler;
    };

    void Ended(ServerSession& s);  // leaving effects, once per session
    void Dispatch(ServerSession& s, std::span<const uint8_t> header,
                  std::span<const uint8_t> payload);
    void RunHeld(ServerSession& s);
    void TellRoomDetails(ServerSession& s);
    // Takes one message from the session's rate; false when it is over it (and then closes a
    // session that keeps flooding).
    bool WithinRate(ServerSession& s, uint16_t code);
    void OnGreeting(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnUdpBlocked(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnLeave(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);

    ServerConfig config_;  // the areas keep references into it
    AccountStore& store_;
    LogFn log_;
    mutable LogSummary summary_;  // the lines of dropped messages and refusals
    UdpDirectory* udp_ = nullptr;
    WorkRunner* runner_ = nullptr;
    Fanout* fanout_ = nullptr;
    Clock::time_point now_{};
    std::unordered_map<uint16_t, Entry> handlers_;
    std::vector<std::function<void(ServerSession&)>> endHooks_;
    std::unordered_map<uint64_t, std::unique_ptr<ServerSession>> sessions_;
    std::unordered_map<uint32_t, uint64_t> byClient_;
    std::unordered_map<int, uint64_t> byUser_;
    uint64_t nextSession_ = 1;
    uint64_t forwarded_ = 0;
    Clock::time_point lastCounts_{};
    // The areas, in the order their end hooks run.
    std::unique_ptr<ServerAccounts> accounts_;
    std::unique_ptr<ServerRooms> rooms_;
    std::unique_ptr<ServerTransfers> transfers_;
    std::unique_ptr<ServerRelays> relays_;
    std::unique_ptr<ServerFriends> friends_;
    std::unique_ptr<ServerGuide> guide_;
};
