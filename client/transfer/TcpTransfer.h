#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/transfer/PeerLinks.h"
#include "client/transfer/TcpTransferSocket.h"
#include "common/Event.h"
#include "protocol/ServerEndpoints.h"
#include "protocol/ServerMsg.h"
#include "protocol/TransferRecords.h"
#include "protocol/WireRecords.h"

// What the peer connection manager needs of the rest of the client. Every member is called
// without the manager lock held.
struct TcpTransferLink {
    std::function<uint32_t()> self;                      // the own client number
    std::function<bool()> listening;                     // this client runs the listener
    std::function<bool(uint32_t)> acceptedHolds;         // the listener's accepted map has it
    std::function<std::string()> ownAddress;             // this client's address (listener list)
    std::function<std::optional<OnlineUser>(uint32_t)> onlineUser;
    std::function<bool(const std::string&)> isTransmitServer;
    std::function<std::string(uint32_t, bool)> randTransmitServer;  // "" when none is known
    std::function<std::string()> serverHost;                        // the configured server
    std::function<int(const ServerMsgHeader&, std::span<const uint8_t>)> sendServerMsg;
    std::function<void(uint32_t client, int kind)> zeroUserConnectTime;
    // May a connect-back request from `asker` send this client to `address`? Empty: any.
    std::function<bool(const std::string& address, uint32_t asker)> acceptsListener;
    uint16_t port = kRelayTcpPort;
};

// The peer connection manager: this client's outgoing connections to listeners, the peers
// reached through them, and the connect-back requests (1301 through the server) that bring a
// peer to the same listener.
class CTcpTransfer {
public:
    static constexpr int kConnectIntervalMs = 1000;
    static constexpr int kStopWaitMs = 1000;
    static constexpr int kStateAsked = 0;   // a connect-back request is due
    static constexpr int kStateJoined = 2;  // the peer answered on its connection

    explicit CTcpTransfer(TcpTransferLink link);
    // Sets the stop flag, waits for ConnectThrd (at most 1000 ms), then destroys every
    // outgoing connection (each says 1302).
    ~CTcpTransfer();
    CTcpTransfer(const CTcpTransfer&) = delete;
    CTcpTransfer& operator=(const CTcpTransfer&) = delete;

    // Starts ConnectThrd once.
    void Start();
    bool Started() const { return started_.load(); }
    // Works towards a TCP route to `peer`: connects out, or asks for a connect-back.
    void Connect(uint32_t peer);
    // 1301 from the server: `asker` wants this client at one of its listeners.
    void ConnectBack(uint32_t asker, const PeerConnectRequest& request);
    // The peer's connection once it has joined; null otherwise.
    std::shared_ptr<CTcpTransferSocketClient> GetUserSocket(uint32_t peer);
    // Ends the manager's work (the TCP stop flag) and waits for ConnectThrd.
    void Stop();
    // Stop, then every outgoing connection ends (each says 1302). Idempotent.
    void Shutdown();

    void SetPacketSink(ITransferPacketSink* sink) { sink_.store(sink); }
    void SetConnectInterval(int ms) { intervalMs_.store(ms); }

    // ---- for the outgoing connections' loops
    void ProcessTcpDisconnect(CTcpTransferSocketClient* connection);
    void ProcessTcpConnectUser(CTcpTransferSocketClient* connection, uint32_t client);
    ITransferPacketSink* Sink() const { return sink_.load(); }
    uint32_t Self() const { return link_.self ? link_.self() : 0; }
    void ZeroUserConnectTime(uint32_t client, int kind);

    // ---- for tests and the automation state
    std::map<uint32_t, int> States() const;
    std::vector<std::string> Hosts() const;
    // The listener list ConnectThrd sends now.
    PeerConnectRequest ListenerList() const;
    // One run of ConnectThrd's work (what it does every 1000 ms).
    void SendConnectRequests();

private:
    using Connection = std::shared_ptr<CTcpTransferSocketClient>;

    void ConnectThrd();
    // A new connection to `host`, greeted; null when it cannot be made.
    Connection Open(const std::string& host);
    // Under lock_: the connection leaves the maps; kept until its loop has ended.
    void DropLocked(CTcpTransferSocketClient* connection);
    void Reap();
    bool Stopping() const { return stop_.load(); }

    TcpTransferLink link_;
    std::atomic<ITransferPacketSink*> sink_{nullptr};
    std::atomic<bool> stop_{false};  // the TCP stop flag
    std::atomic<bool> started_{false};
    std::atomic<int> intervalMs_{kConnectIntervalMs};
    std::mutex threadLock_;
    std::thread thread_;
    Event threadEnded_{true};

    mutable std::recursive_mutex lock_;    // the manager lock: the three maps, the dropped list
    std::map<std::string, Connection> hosts_;  // listener address -> connection to it
    std::map<uint32_t, Connection> peers_;     // peer -> connection it is reached through
    std::map<uint32_t, int> states_;           // peer -> kStateAsked or kStateJoined
    std::vector<Connection> dropped_;
};
