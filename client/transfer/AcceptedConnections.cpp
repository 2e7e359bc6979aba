/*
 * Accepts TCP connections from other clients and relays transfer packets between them, or hands
 * them to the local sink when this client is the addressee. A new connection waits in connections_
 * until its echo names its client; it then also stands in accepted_, where SendTo finds it by
 * client number. Dropped connections move to dropped_, and Reap releases them later. lock_ guards
 * these containers and listener_, while startLock_ keeps starting and shutting down apart.
 */
#include "client/transfer/AcceptedConnections.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/ErrorLog.h"

AcceptedConnections::AcceptedConnections(AcceptedConnectionsLink link) : link_(std::move(link)) {}

AcceptedConnections::~AcceptedConnections() { Shutdown(); }

void AcceptedConnections::StartTransmitServer() {
    std::lock_guard start(startLock_);
    // A failed Listen leaves listening_ false, so a later call may try again; after Shutdown the
    // server does not start any more.
    if (listening_.load() || shutDown_.load()) return;
    auto listener = std::make_unique<CListenSocket>(
        [this](int fd, const std::string& remote) { ListenOnConnection(fd, remote); });
    if (!listener->Listen(link_.port, link_.bindAddress)) return;
    listener->SetMaximum(kMaxAccepted);
    CListenSocket* started = listener.get();
    {
        // Stored before accepting starts, because ListenOnConnection may run at once on the accept
        // thread and needs listener_ to give back the place of a refused connection.
        std::lock_guard guard(lock_);
        listener_ = std::move(listener);
    }
    started->StartAccepting();  // Shutdown waits for startLock_, so it is still there
    listening_.store(true);
}

void AcceptedConnections::ListenOnConnection(int fd, const std::string& remote) {
    Reap();
    auto c = std::make_shared<CTcpTransferSocketServer>(*this, remote);
    bool taken = false;
    if (!shutDown_.load() && c->Attach(fd)) {
        // Entered before receiving starts: OnEcho ignores a connection that is not in
        // connections_, so an early echo would be lost.
        std::lock_guard guard(lock_);
        connections_[c.get()] = c;
        taken = true;
    }
    if (!taken) {
        {
            std::lock_guard guard(lock_);
            if (listener_) listener_->Remove(fd);
        }
        // A connection that already took the descriptor keeps charge of it; closing it here as
        // well could hit a descriptor reused elsewhere.
        if (c->Handle() != fd) close(fd);
        return;
    }
    // Lowest priority: passing on is background work.
    if (!c->StartReceiving(-2)) ProcessTcpDisconnect(c.get());
}

bool AcceptedConnections::Holds(uint32_t client) const {
    std::lock_guard guard(lock_);
    return accepted_.count(client) != 0;
}

bool AcceptedConnections::SendTo(uint32_t client, std::span<const uint8_t> packet) {
    // The shared pointer keeps the connection alive while sending without lock_, even if another
    // thread drops it meanwhile, and a slow receiver does not hold up the other connections.
    std::shared_ptr<CTcpTransferSocketServer> c;
    {
        std::lock_guard guard(lock_);
        auto it = accepted_.find(client);
        if (it == accepted_.end()) return false;
        c = it->second;
    }
    return c->SendData(packet.data(), packet.size()) == SOCK_OK;
}

// The caller holds lock_. The connection is parked in dropped_ rather than destroyed, since its
// release waits for its receiving thread. A second call for the same connection finds nothing in
// connections_ and changes nothing.
void AcceptedConnections::DropLocked(CTcpTransferSocketServer* connection) {
    for (auto it = accepted_.begin(); it != accepted_.end();) {
        if (it->second.get() == connection)
            it = accepted_.erase(it);
        else
            ++it;
    }
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    // The place is given back while the handle can still be read, before Hangup. listener_ is null
    // once Shutdown has taken it.
    if (listener_) listener_->Remove(connection->Handle());
    connection->Hangup();
    dropped_.push_back(std::move(it->second));
    connections_.erase(it);
}

void AcceptedConnections::ProcessTcpDisconnect(uint32_t client) {
    {
        std::lock_guard guard(lock_);
        auto it = accepted_.find(client);
        if (it == accepted_.end()) return;
        DropLocked(it->second.get());
    }
    Reap();
}

void AcceptedConnections::ProcessTcpDisconnect(CTcpTransferSocketServer* connection) {
    // A connection that closes before its echo is released too: it holds a place of the
    // maximum and a socket.
    {
        std::lock_guard guard(lock_);
        DropLocked(connection);
    }
    Reap();
}

void AcceptedConnections::Reap() {
    std::vector<std::shared_ptr<CTcpTransferSocketServer>> ended;
    {
        std::lock_guard guard(lock_);
        ended = TakeEnded(dropped_);
    }
    // Released here, outside the lock: each waits for the end of its receiving thread.
}

// Ties a connection to the client number in its echo. If client 7 is connected from address A, a
// new connection from A announcing 7 replaces the old one, while one from B is refused. A
// connection that announced 7 and then sends 9 is refused too. Refusing just logs: the connection
// stays open, and accepted_ is unchanged. A repeated echo with the same number has no effect.
void AcceptedConnections::OnEcho(CTcpTransferSocketServer* connection, uint32_t sender) {
    if (sender == 0 || sender == (link_.self ? link_.self() : 0)) return;
    bool refused = false;
    {
        std::lock_guard guard(lock_);
        auto self = connections_.find(connection);
        if (self == connections_.end()) return;
        const uint32_t announced = connection->Announced();
        if (announced != 0 && announced != sender) {
            refused = true;
        } else {
            auto it = accepted_.find(sender);
            if (it == accepted_.end()) {
                accepted_[sender] = self->second;
                connection->SetAnnounced(sender);
            } else if (it->second.get() != connection) {
                // A newer connection of the same client replaces the old one; a connection
                // from elsewhere cannot take the client's place.
                if (it->second->RemoteAddress() != connection->RemoteAddress()) {
                    refused = true;
                } else {
                    DropLocked(it->second.get());
                    accepted_[sender] = self->second;
                    connection->SetAnnounced(sender);
                }
            }
        }
    }
    if (refused)
        ErrorLog::Write("CTcpTransferSocketServer::ReceivingLoop:echo of client " +
                        std::to_string(sender) + " from " + connection->RemoteAddress() +
                        " refused");
    Reap();
}

void AcceptedConnections::PassOn(const PeerPacket& packet) {
    const TransferHeader& h = packet.header;
    const uint32_t self = link_.self ? link_.self() : 0;
    // While the own number is still 0, no packet counts as addressed to this client, and all go to
    // the lookup in accepted_.
    if (self != 0 && h.addressee == self) {
        // This client is the addressee: its own transfers take the packet.
        ITransferPacketSink* sink = sink_.load();
        if (!sink) return;
        if (h.code == kPacketPackRequest)
            sink->OnPackRequest(packet.Body());
        else if (h.code == kPacketPackData)
            sink->SaveDataToFile(h.fileId, packet.Body().first(h.length), h.length, h.packNumber,
                                 h.sender);
        return;
    }
    if (!SendTo(h.addressee, packet.Whole())) return;
    forwarded_.fetch_add(1);
    if (h.code == kPacketPackData || h.code == kPacketPackRequest) {
        // The pause holds the calling thread after each pack or pack request that was sent on,
        // which limits the relay's rate. Other packet codes pass without it.
        const int pause = link_.tcpSendPauseMs ? link_.tcpSendPauseMs() : 0;
        if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

void AcceptedConnections::Shutdown() {
    {
        std::lock_guard start(startLock_);
        // The exchange lets one call do the work, so the destructor may follow an explicit
        // Shutdown.
        if (shutDown_.exchange(true)) return;
    }
    // No new connection comes in once the accept thread has ended.
    std::unique_ptr<CListenSocket> listener;
    {
        // Moved out under lock_ but destroyed after it is released: the accept thread may be in
        // ListenOnConnection waiting for lock_, and ending it with the lock held would deadlock.
        std::lock_guard guard(lock_);
        listener = std::move(listener_);
    }
    listener.reset();
    std::vector<std::shared_ptr<CTcpTransferSocketServer>> all;
    {
        std::lock_guard guard(lock_);
        // A connection is in connections_ or in dropped_, not in both, so it is finished once.
        // accepted_ merely holds second references to those in connections_.
        for (auto& [p, c] : connections_) all.push_back(std::move(c));
        for (auto& c : dropped_) all.push_back(std::move(c));
        connections_.clear();
        accepted_.clear();
        dropped_.clear();
    }
    // Each stops its loop (at most 2000 ms) and closes its socket, even when a sender still
    // holds it.
    for (auto& c : all) c->Finish();
    all.clear();
    listening_.store(false);
}

// Counts connections still waiting for their echo as well: with three connected and one announced
// this gives 3, while AcceptedMap has one entry. Dropped ones are left out.
size_t AcceptedConnections::ConnectionCount() const {
    std::lock_guard guard(lock_);
    return connections_.size();
}

// Returns a copy, so the caller can walk it without lock_; it may be out of date by then.
std::map<uint32_t, std::string> AcceptedConnections::AcceptedMap() const {
    std::lock_guard guard(lock_);
    std::map<uint32_t, std::string> out;
    for (const auto& [client, c] : accepted_) out[client] = c->RemoteAddress();
    return out;
}
