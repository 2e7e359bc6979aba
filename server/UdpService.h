#pragma once

// The server's UDP side: registration of every client's fourteen socket ports from its echoes,
// and the relay of last resort on the relay ports. Built as the library `tolvane_server_udp`
// (with RelayListener); the server executable links it.
//
// Runs on the caller's io_context and expects that context to be run by one thread: the
// listener is called from it, and Find() must be called from it too. The sockets may be read on
// a loop of their own (`receiveOn`), which hands each port's datagrams over in batches; the
// table and every reply stay with the caller's io_context.

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/PacketHeaders.h"

// What the server knows of one client's UDP sockets.
struct ClientPorts {
    uint32_t clientNumber = 0;
    asio::ip::address_v4 address;                    // source address of the latest echo
    std::array<uint16_t, kSocketKindCount> ports{};  // kind k at [k - 1], host order; 0 unheard

    uint16_t Port(int kind) const { return IsSocketKind(kind) ? ports[kind - 1] : 0; }
    bool IsComplete() const;
    std::string AddressText() const { return address.to_string(); }
    // Writes the address text (offset 36) and the fourteen ports into `user`.
    void CopyTo(OnlineUser& user) const;
};

// Reports of the registration to the server core.
class UdpRegistryListener {
public:
    virtual ~UdpRegistryListener() = default;
    // A client's address or the port of one of its socket kinds was learned or changed.
    virtual void OnPortHeard(uint32_t clientNumber, int kind, const asio::ip::udp::endpoint& from) {
    }
    // All fourteen ports of the client are known. Called on the echo that completes the entry,
    // on any later change of its address or ports, and otherwise at most once a second while
    // the client goes on echoing (a client echoes until it has its confirmation, so each call is
    // a chance to answer it). The callbacks may Forget() the client.
    virtual void OnAllPortsHeard(uint32_t clientNumber) = 0;
    // Whether an echo naming `clientNumber`, arriving from `from`, may register. The core
    // restricts registration to client numbers whose session is connected from `from`.
    virtual bool AcceptsEcho(uint32_t clientNumber, const asio::ip::address_v4& from) {
        return true;
    }
};

struct UdpServiceOptions {
    std::string address = "127.0.0.1";          // local address for all sixteen ports
    std::vector<std::string> ignoreFrom;        // datagrams from these addresses are dropped
    size_t maxClients = 100000;                 // bound of the registration table
    std::function<void(std::string_view)> log;  // one line per event; default stderr
    asio::io_context* receiveOn = nullptr;      // nullptr: the sockets are read on the service's
};

class UdpService {
public:
    struct Counters {
        uint64_t received = 0;   // datagrams read
        uint64_t echoes = 0;     // echoes taken as registration
        uint64_t forwarded = 0;  // datagrams passed on to an addressee
        uint64_t confirmations = 0;
        uint64_t dropped = 0;  // short, oversized, ignored, unaddressable, forged sender
    };

    UdpService(asio::io_context& io, UdpRegistryListener* listener);
    ~UdpService();
    UdpService(const UdpService&) = delete;
    UdpService& operator=(const UdpService&) = delete;

    // Binds the sixteen ports (kServerUdpPorts) on options.address and starts receiving.
    // On failure nothing stays bound and `error` says why.
    bool Start(const UdpServiceOptions& options, std::string* error = nullptr);
    void Stop();

    // The registration of a client; nullptr when it has never echoed. Valid until the next
    // handler of the io_context runs.
    const ClientPorts* Find(uint32_t clientNumber) const;
    // Forgets a client (its session ended); its next echoes register it afresh.
    void Forget(uint32_t clientNumber);

    const Counters& counters() const { return counters_; }

private:
    struct Port;
    struct Datagram {
        asio::ip::udp::endpoint from;
        std::vector<uint8_t> bytes;
    };
    void Receive(const std::shared_ptr<Port>& port);
    void ReceiveOnLoop(const std::shared_ptr<Port>& port);
    void HandleGuarded(Port& port, const asio::ip::udp::endpoint& from,
                       std::span<const uint8_t> datagram);
    void Handle(Port& port, const asio::ip::udp::endpoint& from, std::span<const uint8_t> datagram);
    void HandleEcho(Port& port, const asio::ip::udp::endpoint& from, const PacketFields& f,
                    std::span<const uint8_t> datagram);
    // Sends from the port's socket; a full send buffer drops the datagram.
    asio::error_code SendFrom(Port& port, std::span<const uint8_t> datagram,
                              const asio::ip::udp::endpoint& to);
    void Forward(Port& port, uint32_t addressee, std::span<const uint8_t> datagram);
    void Log(std::string_view line) const;

    asio::io_context& io_;
    UdpRegistryListener* listener_;
    UdpServiceOptions options_;
    std::vector<asio::ip::address_v4> ignored_;
    std::vector<std::shared_ptr<Port>> ports_;
    std::unordered_map<uint32_t, ClientPorts> clients_;
    std::unordered_map<uint32_t, std::chrono::steady_clock::time_point> lastComplete_;
    Counters counters_;
    bool tableFullLogged_ = false;
};
