#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/ServerMsg.h"
#include "protocol/WireRecords.h"
#include "server/AccountStore.h"

struct ClientPorts;

// One whole message ready to write; shared when the same bytes go to many sessions.
using OutMsg = std::shared_ptr<const std::vector<uint8_t>>;

// The transport side of one TCP session, as the core sees it.
class SessionLink {
public:
    virtual ~SessionLink() = default;
    // Queues a whole message; messages are written in order, never interleaved.
    virtual void Send(const OutMsg& msg) = 0;
    // Closes after the queued messages; the transport then calls ServerCore::Disconnect later,
    // never from inside Close.
    virtual void Close() = 0;
    virtual std::string RemoteAddress() const = 0;
};

// What every area knows of a session. The areas keep their own per-session state (room
// presence, relay role, password digest) keyed by `id`.
struct ServerSession {
    uint64_t id = 0;
    SessionLink* link = nullptr;
    std::string tcpAddress;
    uint32_t clientNumber = 0;  // 0 until the greeting
    int userId = 0;             // 0: guest
    StoredUser profile;
    bool udpBlocked = false;
    bool udpConfirmed = false;
    std::chrono::steady_clock::time_point lastHeard{};
    std::chrono::steady_clock::time_point connectedAt{};
    bool ended = false;
    // The details (1055) this session last got about each other session, as a digest of the
    // record, so that an unchanged record is not sent again; and when this session's own
    // details last went to its room, with a change held back until a second has passed.
    std::unordered_map<uint64_t, size_t> detailsHeard;
    std::chrono::steady_clock::time_point detailsToldAt{};
    bool detailsPending = false;
    // The message rate: a bucket of tokens, and the messages dropped in the current window.
    double tokens = 0;
    std::chrono::steady_clock::time_point tokensAt{};
    uint32_t floodDrops = 0;
    std::chrono::steady_clock::time_point floodSince{};
    // While work of this session runs off the event thread, its next messages wait here, so
    // that its answers keep their order.
    bool waiting = false;
    struct Held {
        std::array<uint8_t, kServerMsgHeaderSize> header;
        std::vector<uint8_t> payload;
    };
    std::deque<Held> held;
    size_t heldBytes = 0;
};

using ServerHandler =
    std::function<void(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>)>;

// What the core gives the areas: sending, look-ups, the clock of the message being handled, the
// log, and the one code space they register their handlers into. Single-threaded.
class ServerContext {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~ServerContext() = default;

    static OutMsg Make(const ServerMsgHeader& h, std::span<const uint8_t> payload = {});
    static OutMsg Make(uint16_t code, int32_t a1 = 0, int32_t a2 = 0, std::string_view text = {},
                       std::span<const uint8_t> payload = {});

    // Sending. Send writes to one session; the others count as forwarded.
    virtual void Send(ServerSession& s, const OutMsg& m) = 0;
    virtual void Forward(ServerSession& s, const OutMsg& m) = 0;
    virtual void SendTo(uint32_t clientNumber, const OutMsg& m) = 0;
    virtual void SendToRoom(std::span<const uint64_t> members, const OutMsg& m,
                            uint64_t except = 0) = 0;
    virtual void SendToAll(const OutMsg& m) = 0;
    // The details (1055) of `about` to each of the sessions `to` that has not had this very
    // record yet.
    virtual void SendDetails(std::span<const uint64_t> to, const ServerSession& about) = 0;

    // Look-ups; nullptr for sessions that ended.
    virtual ServerSession* BySession(uint64_t id) = 0;
    virtual ServerSession* ByClient(uint32_t clientNumber) = 0;
    virtual ServerSession* ByUser(int userId) = 0;
    // The logged-in users, ascending.
    virtual std::vector<int> OnlineUsers() const = 0;
    // What the UDP side learned of a client; nullptr when nothing yet.
    virtual const ClientPorts* Ports(uint32_t clientNumber) const = 0;
    // The session now speaks for `userId` (login); a previous user of it is gone for friends.
    virtual void BindUser(ServerSession& s, int userId) = 0;

    // The time of the message or tick being handled.
    virtual Clock::time_point Now() const = 0;
    virtual void Log(const std::string& line) const = 0;

    // Runs `work` off the event thread, then `done` on it with the session, unless the session
    // ended meanwhile. The session's next messages wait until `done` has run. `work` must not
    // touch anything of the server: it gets copies and leaves its results in what it captured.
    virtual void OffThread(ServerSession& s, std::function<void()> work,
                           std::function<void(ServerSession&)> done) = 0;
    // The same for work that answers nobody: `done` always runs, and no session waits for it.
    virtual void OffThread(std::function<void()> work, std::function<void()> done) = 0;

    // Registration. A code is handled by one area only: a second registration throws, as does a
    // code the table says no client sends. `where` names the handler in the error log.
    virtual void Handle(uint16_t code, const char* where, ServerHandler handler) = 0;
    // Runs when a session ends (once), in registration order, while its look-ups still work.
    virtual void OnSessionEnd(std::function<void(ServerSession&)> hook) = 0;

    template <class Unit>
    void Handle(uint16_t code, const char* where, Unit* unit,
                void (Unit::*fn)(ServerSession&, const ServerMsgHeader&,
                                 std::span<const uint8_t>)) {
        Handle(code, where,
               [unit, fn](ServerSession& s, const ServerMsgHeader& h, std::span<const uint8_t> p) {
                   (unit->*fn)(s, h, p);
               });
    }

    // A field that names the sender must match the session; logs and returns false otherwise.
    bool SenderIs(const ServerSession& s, uint32_t clientNumber, const ServerMsgHeader& h,
                  const char* field) const;
    bool UserIs(const ServerSession& s, int32_t userId, const ServerMsgHeader& h) const;
};

// Client numbers and codes in log lines.
inline std::string Digits(uint32_t v) { return std::to_string(v); }
// A code for log lines: its number and, when the message table has it, its name.
inline std::string CodeText(uint16_t code) {
    std::string_view name = MsgName(code);
    return name.empty() ? Digits(code) : Digits(code) + " " + std::string(name);
}

// Refusal texts, shown to the user as they are: converted once, then kept.
const std::string& GbkText(const char* utf8);
