#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/session/TcpClientSocket.h"
#include "protocol/PacketHeaders.h"

class AcceptedConnections;
class CTcpTransfer;

// ---- the byte stream of a TCP peer connection: a 20-byte TransferHeader, then a body whose
// size the code fixes. Nothing else travels on it.

// The body bytes that follow `header`; nullopt when the stream is out of step (an unknown code,
// or a length its code does not allow), after which nothing on it can be read at a known offset.
std::optional<size_t> PeerPacketBodySize(const TransferHeader& header);
// The codes a peer stream may carry.
bool IsPeerPacketCode(uint16_t code);

// A bodiless peer packet: `code` with the client numbers at 12 and 16, all else zero.
std::array<uint8_t, TransferHeader::kSize> MakePeerPacket(uint16_t code, uint32_t sender,
                                                          uint32_t addressee);

// One whole packet as it came off the stream.
struct PeerPacket {
    TransferHeader header;
    std::array<uint8_t, kTransferDatagramSize> bytes{};  // header, then the body
    size_t size = 0;

    std::span<const uint8_t> Whole() const { return {bytes.data(), size}; }
    std::span<const uint8_t> Body() const {
        return {bytes.data() + TransferHeader::kSize, size - TransferHeader::kSize};
    }
};

// What one read of the stream gave.
enum class PeerRead { Packet, Idle, Lost, OutOfStep };

// Reads one packet: Idle when nothing is waiting (or the loop is stopping), Lost when the
// connection broke, OutOfStep when the header cannot be framed (nothing more is read).
PeerRead ReadPeerPacket(TcpClientSocket& socket, PeerPacket& packet);

// ---- an accepted connection: another client connected to this client's listener. It passes
// what it reads on to the accepted connection of the addressee.
class CTcpTransferSocketServer : public TcpClientSocket {
public:
    CTcpTransferSocketServer(AcceptedConnections& owner, std::string remoteAddress);
    ~CTcpTransferSocketServer() override;

    void ReceivingLoop() override;

    // The peer's address, which a replacing connection of the same client must share.
    const std::string& RemoteAddress() const { return remote_; }
    // The client number the first accepted echo named; 0 before it.
    uint32_t Announced() const { return announced_.load(); }
    void SetAnnounced(uint32_t client) { announced_.store(client); }
    // The loop has returned and will touch nothing more of its owner.
    bool LoopEnded() const { return loopEnded_.load(); }
    // Ends the loop soon (its next read finds the stream closed); the object stays usable.
    void Hangup();
    // Stops the loop and closes the socket; after it the owner is no longer touched.
    void Finish();

private:
    bool Dispatch(const PeerPacket& p);

    AcceptedConnections& owner_;
    std::string remote_;
    std::atomic<uint32_t> announced_{0};
    std::atomic<bool> loopEnded_{false};
};

// ---- an outgoing connection: this client's connection to a listener (a relay, or the
// configured server). Its destructor says goodbye with 1302.
class CTcpTransferSocketClient : public TcpClientSocket {
public:
    CTcpTransferSocketClient(CTcpTransfer& manager, uint32_t self);
    ~CTcpTransferSocketClient() override;

    void ReceivingLoop() override;
    // 1909 with `id` at 12 and `value` at 16.
    void SendEcho(int32_t id, int32_t value) override;
    // 1301 with the own client number at 12 and the asker at 16.
    bool Join(uint32_t asker);
    // A join arrived: `client` is reached through this connection.
    void ProcessTcpConnectUser(uint32_t client);

    bool LoopEnded() const { return loopEnded_.load(); }
    void Hangup();
    // Says 1302, stops the loop and closes the socket; after it the manager is no longer
    // touched. Runs once (the destructor calls it too).
    void Finish();

private:
    bool Dispatch(const PeerPacket& p);

    CTcpTransfer& manager_;
    uint32_t self_;
    std::atomic<bool> loopEnded_{false};
    std::atomic<bool> finished_{false};
};

// Takes the connections whose receiving loop has ended out of `dropped` (under the lock that
// guards it); the caller releases them after letting go of that lock, since each release waits
// for its thread.
template <class Connection>
std::vector<Connection> TakeEnded(std::vector<Connection>& dropped) {
    std::vector<Connection> ended;
    for (auto it = dropped.begin(); it != dropped.end();) {
        if ((*it)->LoopEnded()) {
            ended.push_back(std::move(*it));
            it = dropped.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}
