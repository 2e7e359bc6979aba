/*
 * Cuts the byte stream of a TCP peer connection into packets and runs the receiving loops of both
 * kinds of connection, accepted and outgoing. ReadPeerPacket reads a header, lets
 * PeerPacketBodySize fix how many bytes follow, and each loop gives the finished packet to its
 * Dispatch, whose false answer ends the connection. The accepted side passes packets to its owner;
 * the outgoing side delivers them to the manager or its sink. Finish has to run before the owner
 * or manager goes away, because the loops call into them.
 */
#include "client/transfer/TcpTransferSocket.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "client/transfer/AcceptedConnections.h"
#include "client/transfer/TcpTransfer.h"
#include "common/ErrorLog.h"

namespace {

// The rest of a block whose header has arrived: a pause in the stream is waited out.
int ReceiveWhole(TcpClientSocket& socket, uint8_t* buffer, size_t length) {
    for (;;) {
        int r = socket.ReceiveData(buffer, length, TcpClientSocket::kIdleWaitMs);
        // A timeout gets out of here only once the socket has stopped running, so the caller can
        // take it as a stop and not as a quiet line.
        if (r != SOCK_TIMEOUT || !socket.Running()) return r;
    }
}

std::string OutOfStepText(const TransferHeader& h) {
    return std::to_string(h.code) + " length " + std::to_string(h.length);
}

}  // namespace

bool IsPeerPacketCode(uint16_t code) {
    // The list must match the cases of PeerPacketBodySize: a code added only here is still refused
    // as out of step, and is then logged as a bad length.
    switch (code) {
        case kPacketPackRequest:
        case kPacketPackData:
        case kPacketForbidden:
        case kPacketJoin:
        case kPacketLeaving:
        case kPacketStop:
        case kPacketEcho:
            return true;
        default:
            return false;
    }
}

std::optional<size_t> PeerPacketBodySize(const TransferHeader& header) {
    switch (header.code) {
        case kPacketPackRequest:
            if (header.length == kPackRequestSize) return kPackRequestSize;
            return std::nullopt;
        case kPacketPackData:
            // The length counts the useful bytes, but the block always travels at full size. For a
            // last pack of 100 bytes the answer is still kPackDataSize; answering 100 would make
            // the padding be read as the next header.
            if (header.length >= 1 && header.length <= kPackDataSize) return kPackDataSize;
            return std::nullopt;
        case kPacketForbidden:
        case kPacketJoin:
        case kPacketLeaving:
        case kPacketStop:
        case kPacketEcho:
            // Zero is a real answer here, a packet without a body, and differs from nullopt, which
            // ends the connection.
            if (header.length == 0) return size_t{0};
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::array<uint8_t, TransferHeader::kSize> MakePeerPacket(uint16_t code, uint32_t sender,
                                                          uint32_t addressee) {
    TransferHeader h;
    h.code = code;
    h.sender = sender;
    h.addressee = addressee;
    return h.Packed();
}

PeerRead ReadPeerPacket(TcpClientSocket& socket, PeerPacket& packet) {
    int r = socket.ReceiveData(packet.bytes.data(), TransferHeader::kSize,
                               TcpClientSocket::kIdleWaitMs);
    // Nothing of a packet has been read yet, so the caller may check Running() and simply call
    // again.
    if (r == SOCK_TIMEOUT) return PeerRead::Idle;
    if (r != SOCK_OK) return PeerRead::Lost;
    packet.header = *TransferHeader::Unpack(packet.bytes);
    packet.size = TransferHeader::kSize;
    // The body size comes from the code and not straight from the wire, which keeps the read below
    // within packet.bytes. The header is already filled in, so an OutOfStep caller can log it.
    const std::optional<size_t> body = PeerPacketBodySize(packet.header);
    if (!body) return PeerRead::OutOfStep;
    r = ReceiveWhole(socket, packet.bytes.data() + TransferHeader::kSize, *body);
    if (r == SOCK_TIMEOUT) return PeerRead::Idle;  // stopping in the middle of a block
    if (r != SOCK_OK) return PeerRead::Lost;
    packet.size += *body;
    return PeerRead::Packet;
}

// ---------------------------------------------------------------- accepted connection

CTcpTransferSocketServer::CTcpTransferSocketServer(AcceptedConnections& owner,
                                                   std::string remoteAddress)
    : owner_(owner), remote_(std::move(remoteAddress)) {}

// The loop uses members of this class, so it has to end here, before they are destroyed and the
// base destructor runs.
CTcpTransferSocketServer::~CTcpTransferSocketServer() { Finish(); }

void CTcpTransferSocketServer::Finish() {
    // The loop uses the owner: it must have returned before either goes.
    EndReceiving();
}

void CTcpTransferSocketServer::Hangup() {
    // shutdown ends the stream but keeps the descriptor open, so the number cannot be reused while
    // the loop is still reading from it. Closing is left to Finish.
    if (int fd = Handle(); fd != 0) shutdown(fd, SHUT_RDWR);
}

void CTcpTransferSocketServer::ReceivingLoop() {
    PeerPacket p;
    while (Running()) {
        const PeerRead r = ReadPeerPacket(*this, p);
        // Idle also comes back when the loop is being stopped; the while condition tells the two
        // apart.
        if (r == PeerRead::Idle) continue;
        if (r == PeerRead::OutOfStep) {
            if (IsPeerPacketCode(p.header.code))
                ErrorLog::Write("CTcpTransferSocketServer::ReceivingLoop:out of step " +
                                OutOfStepText(p.header));
            else
                ErrorLog::Write("CTcpTransferSocketServer::ReceivingLoop:default" +
                                std::to_string(p.header.code));
        }
        if (r != PeerRead::Packet) {
            owner_.ProcessTcpDisconnect(this);
            break;
        }
        // Starts as true, so a Dispatch that never gets to assign it does not end the connection.
        bool keep = true;
        Guarded("CTcpTransferSocketServer::ReceivingLoop", [&] { keep = Dispatch(p); });
        if (!keep) {
            owner_.ProcessTcpDisconnect(this);
            break;
        }
    }
    // Must stay the last statement: TakeEnded lets a connection be released on this flag, so
    // ProcessTcpDisconnect has to be over by then.
    loopEnded_.store(true);
}

bool CTcpTransferSocketServer::Dispatch(const PeerPacket& p) {
    const TransferHeader& h = p.header;
    switch (h.code) {
        // Announced() is 0 until an echo has named the client, so the test for sender 0 keeps an
        // unannounced connection from matching. A packet that fails the test is dropped, but the
        // connection stays.
        case kPacketPackData:
        case kPacketPackRequest:
        case kPacketJoin:
            // Only what a connection sends in the name it announced is passed on.
            if (h.sender != 0 && h.sender == Announced()) owner_.PassOn(p);
            return true;
        case kPacketLeaving:
            // This connection leaves, whatever client it names: it cannot end another's.
            return false;
        case kPacketEcho:
            owner_.OnEcho(this, h.sender);
            return true;
        // Forbidden and Stop are framed correctly and still end up here: only the outgoing side
        // acts on them.
        default:
            ErrorLog::Write("CTcpTransferSocketServer::ReceivingLoop:default" +
                            std::to_string(h.code));
            return false;
    }
}

// ---------------------------------------------------------------- outgoing connection

CTcpTransferSocketClient::CTcpTransferSocketClient(CTcpTransfer& manager, uint32_t self)
    : manager_(manager), self_(self) {}

CTcpTransferSocketClient::~CTcpTransferSocketClient() { Finish(); }

void CTcpTransferSocketClient::Finish() {
    // The destructor calls this again after an explicit Finish; the exchange lets the goodbye go
    // out once.
    if (finished_.exchange(true)) return;
    // The goodbye has to come before EndReceiving, which closes the socket. Its result is ignored,
    // as the connection ends either way.
    if (Handle() != 0) {
        const auto bye = MakePeerPacket(kPacketLeaving, self_, 0);
        SendData(bye.data(), bye.size());
    }
    EndReceiving();
}

void CTcpTransferSocketClient::Hangup() {
    if (int fd = Handle(); fd != 0) shutdown(fd, SHUT_RDWR);
}

void CTcpTransferSocketClient::SendEcho(int32_t id, int32_t value) {
    const auto echo =
        MakePeerPacket(kPacketEcho, static_cast<uint32_t>(id), static_cast<uint32_t>(value));
    SendData(echo.data(), echo.size());
}

bool CTcpTransferSocketClient::Join(uint32_t asker) {
    const auto join = MakePeerPacket(kPacketJoin, self_, asker);
    // True says only that the join was sent; no answer is awaited.
    return SendData(join.data(), join.size()) == SOCK_OK;
}

void CTcpTransferSocketClient::ProcessTcpConnectUser(uint32_t client) {
    manager_.ProcessTcpConnectUser(this, client);
}

void CTcpTransferSocketClient::ReceivingLoop() {
    PeerPacket p;
    while (Running()) {
        const PeerRead r = ReadPeerPacket(*this, p);
        if (r == PeerRead::Idle) continue;
        if (r == PeerRead::OutOfStep)
            ErrorLog::Write("CTcpTransfer::ReceivingLoop:out of step " + OutOfStepText(p.header));
        if (r != PeerRead::Packet) {
            manager_.ProcessTcpDisconnect(this);
            break;
        }
        bool keep = true;
        Guarded("CTcpTransfer::ReceivingLoop", [&] { keep = Dispatch(p); });
        if (!keep) {
            manager_.ProcessTcpDisconnect(this);
            break;
        }
    }
    loopEnded_.store(true);
}

bool CTcpTransferSocketClient::Dispatch(const PeerPacket& p) {
    const TransferHeader& h = p.header;
    // Without a sink, requests, data and refusals are dropped and the connection goes on.
    ITransferPacketSink* sink = manager_.Sink();
    switch (h.code) {
        case kPacketPackRequest:
            // Requests and data for another client are not ours to take.
            if (h.addressee == self_ && sink) sink->OnPackRequest(p.Body());
            return true;
        case kPacketPackData:
            // Body() is the full padded block, so only its first h.length bytes are file data.
            // PeerPacketBodySize has already held that length to 1..kPackDataSize, which keeps
            // first() in range.
            if (h.addressee == self_ && sink)
                sink->SaveDataToFile(h.fileId, p.Body().first(h.length), h.length, h.packNumber,
                                     h.sender);
            return true;
        case kPacketForbidden:
            if (sink) sink->OnFirbidTransFile(h.fileId);
            return true;
        case kPacketJoin:
            if (h.addressee == self_ && h.sender != 0 && h.sender != self_)
                ProcessTcpConnectUser(h.sender);
            return true;
        case kPacketStop:
            // The far end ends this connection; a connection nobody reads is no route.
            return false;
        // The addressee field carries the value given to SendEcho: 0 is passed on as 1, and
        // anything else, say 7, as 3.
        case kPacketEcho:
            if (h.sender != 0 && h.sender != self_)
                manager_.ZeroUserConnectTime(h.sender, h.addressee == 0 ? 1 : 3);
            return true;
        default:  // 1302: nothing of ours
            return true;
    }
}
