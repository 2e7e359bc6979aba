#pragma once

// The server's TCP listener on 9851, the relay of last resort for peer connections: clients
// that reach no one over UDP connect here, announce themselves with an echo, and the listener
// passes each of their packets to the connection of the client named as addressee. Part of the
// library `tolvane_server_udp`.
//
// Runs on the caller's io_context, driven by one thread. That may be a loop of its own: the
// check of an announcement then runs where the state it reads lives (`checkOn`).

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/PacketHeaders.h"

struct RelayListenerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = kRelayTcpPort;
    size_t maxConnections = 1000;               // beyond this, new connections are closed at once
    size_t maxQueuedBytes = 1 << 20;            // per connection; packets beyond are dropped
    std::function<void(std::string_view)> log;  // default stderr
    // Whether a connection from `from` may announce itself as `clientNumber`; default yes.
    std::function<bool(uint32_t clientNumber, const asio::ip::address& from)> acceptsClient;
    // Where acceptsClient runs, its answer coming back to the listener's loop; nullptr: on the
    // listener's loop, at once.
    asio::io_context* checkOn = nullptr;
};

class RelayListener {
public:
    struct Counters {
        uint64_t accepted = 0;
        uint64_t refused = 0;    // over the connection limit
        uint64_t forwarded = 0;  // packets passed on
        uint64_t dropped = 0;    // no such addressee, or its queue full
    };

    explicit RelayListener(asio::io_context& io);
    ~RelayListener();
    RelayListener(const RelayListener&) = delete;
    RelayListener& operator=(const RelayListener&) = delete;

    bool Start(const RelayListenerOptions& options, std::string* error = nullptr);
    void Stop();

    size_t ConnectionCount() const { return connections_.size(); }
    // Whether a connection has announced itself as this client.
    bool IsJoined(uint32_t clientNumber) const { return joined_.count(clientNumber) != 0; }
    const Counters& counters() const { return counters_; }

private:
    class Connection;
    friend class Connection;

    void Accept();
    void OnPacket(const std::shared_ptr<Connection>& c, const TransferHeader& h,
                  std::span<const uint8_t> packet);
    void PassOn(uint32_t addressee, std::span<const uint8_t> packet);
    // The connection announced itself as `clientNumber` and may.
    void Join(const std::shared_ptr<Connection>& c, uint32_t clientNumber);
    // Drops a connection and every client mapped to it.
    void Drop(const std::shared_ptr<Connection>& c);
    void Log(std::string_view line) const;

    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    RelayListenerOptions options_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::unordered_map<uint32_t, std::shared_ptr<Connection>> joined_;
    Counters counters_;
};
