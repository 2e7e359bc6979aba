#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "client/transfer/ListenSocket.h"
#include "client/transfer/PeerLinks.h"
#include "client/transfer/TcpTransferSocket.h"
#include "protocol/ServerEndpoints.h"

// What the listening side needs of the rest of the client.
struct AcceptedConnectionsLink {
    std::function<uint32_t()> self;          // the own client number
    std::function<int()> tcpSendPauseMs;     // pause after each passed-on 1124 or 1125
    std::string bindAddress;                 // the listener's local address; empty: any
    uint16_t port = kRelayTcpPort;
};

// The listening side of the TCP peer connections, on a client that holds the relay role: the
// listener, the accepted connections and the accepted map (client number -> the connection it
// announced itself on). Accepted connections pass packets to each other by addressee.
class AcceptedConnections {
public:
    static constexpr size_t kMaxAccepted = 1000;

    explicit AcceptedConnections(AcceptedConnectionsLink link);
    ~AcceptedConnections();
    AcceptedConnections(const AcceptedConnections&) = delete;
    AcceptedConnections& operator=(const AcceptedConnections&) = delete;

    // Starts the listener once; a port that cannot be bound leaves this client not listening.
    void StartTransmitServer();
    bool Listening() const { return listening_.load(); }
    // Packets addressed to this client itself go to the transfers.
    void SetPacketSink(ITransferPacketSink* sink) { sink_.store(sink); }

    // The accepted map holds `client`.
    bool Holds(uint32_t client) const;
    // Sends a whole packet on `client`'s accepted connection; false when it has none or the
    // send failed.
    bool SendTo(uint32_t client, std::span<const uint8_t> packet);
    // Drops `client`'s accepted connection.
    void ProcessTcpDisconnect(uint32_t client);
    // Drops an accepted connection (whichever clients it announced).
    void ProcessTcpDisconnect(CTcpTransferSocketServer* connection);
    // Stops the listener (its accept thread at most 2000 ms), then every accepted connection.
    void Shutdown();

    // ---- for the accepted connections' loops
    // An echo named `sender` on `connection`.
    void OnEcho(CTcpTransferSocketServer* connection, uint32_t sender);
    // Passes a 1124, 1125 or 1301 on to its addressee (or to this client's transfers).
    void PassOn(const PeerPacket& packet);

    // ---- for tests and the automation state
    size_t ConnectionCount() const;
    std::map<uint32_t, std::string> AcceptedMap() const;  // client -> remote address
    // Packets passed on to another accepted connection.
    uint64_t Forwarded() const { return forwarded_.load(); }
    uint16_t Port() const { return listening_.load() ? link_.port : 0; }

private:
    // The accept thread hands over each accepted socket and waits until it is taken.
    void ListenOnConnection(int fd, const std::string& remote);
    // Under lock_: the connection leaves the map, the set and the listener's list; it is kept
    // until its loop has ended.
    void DropLocked(CTcpTransferSocketServer* connection);
    // Releases the dropped connections whose loops have ended (never on their own threads).
    void Reap();

    AcceptedConnectionsLink link_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> shutDown_{false};
    std::atomic<ITransferPacketSink*> sink_{nullptr};
    std::atomic<uint64_t> forwarded_{0};
    std::mutex startLock_;  // StartTransmitServer against Shutdown

    mutable std::mutex lock_;  // the listener's place, the set, the map and the dropped list
    std::unique_ptr<CListenSocket> listener_;
    std::map<CTcpTransferSocketServer*, std::shared_ptr<CTcpTransferSocketServer>> connections_;
    std::map<uint32_t, std::shared_ptr<CTcpTransferSocketServer>> accepted_;
    std::vector<std::shared_ptr<CTcpTransferSocketServer>> dropped_;
};
