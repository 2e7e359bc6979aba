/*
 * Keeps the outgoing TCP connections to listeners and records which peer is reached through which
 * of them. Connect either opens a connection or marks the peer as asked; ConnectThrd then repeats
 * a request for each asked peer until it joins, turns up at this client's own listener or is
 * dropped. A request arriving from another client goes through ConnectBack, which reuses or opens
 * a connection and joins the asker on it. The maps change only under lock_, while connecting and
 * finishing happen outside it.
 */
#include "client/transfer/TcpTransfer.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/ErrorLog.h"
#include "common/ExitFlag.h"

namespace {

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// inet_pton takes only the full four-part decimal form, so host names and shortened addresses
// fail.
bool IsDottedIPv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

CTcpTransfer::CTcpTransfer(TcpTransferLink link) : link_(std::move(link)) {}

CTcpTransfer::~CTcpTransfer() { Shutdown(); }

void CTcpTransfer::Shutdown() {
    Stop();
    // The connections are moved out under the lock and finished after it is released, since a loop
    // that is ending may itself need lock_ in ProcessTcpDisconnect.
    std::vector<Connection> all;
    {
        std::lock_guard guard(lock_);
        for (auto& [host, c] : hosts_) all.push_back(std::move(c));
        for (auto& c : dropped_) all.push_back(std::move(c));
        hosts_.clear();
        peers_.clear();
        states_.clear();
        dropped_.clear();
    }
    // Each says 1302 and ends its loop, even when a sender still holds it.
    for (auto& c : all) c->Finish();
}

void CTcpTransfer::Start() {
    std::lock_guard guard(threadLock_);
    // stop_ is never cleared, so a stopped manager cannot be started again.
    if (started_.load() || stop_.load() || thread_.joinable()) return;
    started_.store(true);
    threadEnded_.Reset();
    thread_ = std::thread([this] { ConnectThrd(); });
}

void CTcpTransfer::Stop() {
    // The flag is set before the wake, so that a woken sleeper sees it and leaves its loop.
    stop_.store(true);
    WakeStoppedSleepers();
    std::lock_guard guard(threadLock_);
    started_.store(false);
    if (!thread_.joinable()) return;
    // The timed wait decides only whether the delay is logged; the join below waits however long
    // it takes.
    if (!threadEnded_.Wait(kStopWaitMs))
        ErrorLog::Write("CTcpTransfer::ConnectThrd:still running");
    // Past the bound it can only be in a send to the server, which has its own bound.
    thread_.join();
}

void CTcpTransfer::ConnectThrd() {
    while (!Stopping() && !ExitRequested()) {
        Guarded("CTcpTransfer::ConnectThrd", [&] { SendConnectRequests(); });
        SleepUnlessStopped(stop_, intervalMs_.load());
    }
    threadEnded_.Set();
}

PeerConnectRequest CTcpTransfer::ListenerList() const {
    PeerConnectRequest list;
    // A listening client names only itself. Otherwise the connected hosts are listed in map order,
    // and those beyond kSlots are left out.
    if (link_.listening && link_.listening()) {
        list.listeners[0] = link_.ownAddress ? link_.ownAddress() : std::string();
        return list;
    }
    std::lock_guard guard(lock_);
    size_t i = 0;
    for (const auto& [host, c] : hosts_) {
        if (i == PeerConnectRequest::kSlots) break;
        list.listeners[i++] = host;
    }
    return list;
}

void CTcpTransfer::SendConnectRequests() {
    Reap();
    const PeerConnectRequest list = ListenerList();
    std::vector<uint32_t> asked;
    {
        std::lock_guard guard(lock_);
        for (const auto& [peer, state] : states_)
            if (state == kStateAsked) asked.push_back(peer);
    }
    const auto payload = list.Packed();
    for (uint32_t peer : asked) {
        if (Stopping() || ExitRequested()) return;
        // A peer that has reached this client's listener needs no connect-back any more.
        if (link_.acceptedHolds && link_.acceptedHolds(peer)) {
            std::lock_guard guard(lock_);
            // The state is checked again because the peer may have joined since the list of asked
            // peers was copied.
            if (auto it = states_.find(peer); it != states_.end() && it->second == kStateAsked)
                states_.erase(it);
            continue;
        }
        ServerMsgHeader h;
        h.code = MSG_CONNECT_BACK;
        h.sender = Self();
        h.receiver = peer;
        if (link_.sendServerMsg) link_.sendServerMsg(h, payload);
    }
}

// Touches no map and takes no manager lock; the caller enters the connection in the maps after
// greeting it.
CTcpTransfer::Connection CTcpTransfer::Open(const std::string& host) {
    auto c = std::make_shared<CTcpTransferSocketClient>(*this, Self());
    if (!c->Connect(host, link_.port)) return nullptr;
    return c;
}

void CTcpTransfer::Connect(uint32_t peer) {
    if (Stopping() || peer == 0 || peer == Self()) return;
    {
        std::lock_guard guard(lock_);
        auto st = states_.find(peer);
        if (st != states_.end() && st->second == kStateJoined && peers_.count(peer)) return;
    }
    if (link_.acceptedHolds && link_.acceptedHolds(peer)) return;
    const bool listening = link_.listening && link_.listening();
    {
        std::lock_guard guard(lock_);
        // A peer that already has a state is left alone, so repeated probes do not open more
        // connections.
        if (states_.count(peer)) return;
        // With a listener or an outgoing connection in place, the peer is asked to come there
        // instead of a new connection being opened.
        if (listening || !hosts_.empty()) {
            states_[peer] = kStateAsked;  // ConnectThrd asks the peer to connect back
            return;
        }
    }
    const std::optional<OnlineUser> user = link_.onlineUser ? link_.onlineUser(peer) : std::nullopt;
    if (!user) return;
    std::string host;
    // The choice runs from the peer itself, if it is a relay, to another relay and then to the
    // configured server.
    const bool peerIsRelay = link_.isTransmitServer && link_.isTransmitServer(user->address);
    if (peerIsRelay)
        host = user->address;
    else if (link_.randTransmitServer)
        host = link_.randTransmitServer(peer, true);
    if (host.empty() && link_.serverHost) host = link_.serverHost();
    if (host.empty()) return;

    // Made without the manager lock: connecting may take up to its bound.
    Connection c = Open(host);
    if (!c) return;
    c->SendEcho(static_cast<int32_t>(Self()), 0);
    c->StartReceiving(1);
    Connection spare;
    {
        std::lock_guard guard(lock_);
        // Shutdown sets the stop flag before it takes this lock, so a new connection either enters
        // the maps in time to be collected or sees the flag here and is finished.
        if (Stopping() || hosts_.count(host)) {
            spare = std::move(c);  // another connection to that listener came first
        } else {
            hosts_[host] = c;
            peers_[peer] = c;
            // If the host is the peer's own address, the peer is joined at once. On a relay or the
            // server it stays asked, and GetUserSocket gives null until it joins there.
            states_[peer] = host == user->address ? kStateJoined : kStateAsked;
            // The loop may have ended before the maps held the connection, when
            // ProcessTcpDisconnect had nothing to remove, so it is dropped here.
            if (c->LoopEnded()) DropLocked(c.get());
        }
    }
    if (spare) spare->Finish();
}

void CTcpTransfer::ConnectBack(uint32_t asker, const PeerConnectRequest& request) {
    if (Stopping() || asker == 0 || asker == Self()) return;
    // Only dotted addresses of listeners this client may go to; checked before the manager
    // lock, as the checks take the main lock.
    std::vector<std::string> listed;
    for (const std::string& slot : request.listeners) {
        std::string a = Trim(slot);
        if (a.empty() || !IsDottedIPv4(a)) continue;
        if (link_.acceptsListener && !link_.acceptsListener(a, asker)) continue;
        listed.push_back(std::move(a));
    }
    Connection found;
    std::string last;
    {
        std::lock_guard guard(lock_);
        peers_.erase(asker);
        for (const std::string& a : listed) {
            // Without a match, `last` ends as the final accepted entry: for A, B and C, only C is
            // dialled.
            last = a;
            if (auto it = hosts_.find(a); it != hosts_.end()) {
                found = it->second;
                break;
            }
        }
        if (found) peers_[asker] = found;
    }
    if (found) {
        found->Join(asker);
        return;
    }
    if (last.empty()) return;
    Connection c = Open(last);
    if (!c) return;
    c->SendEcho(static_cast<int32_t>(Self()), 0);
    c->Join(asker);
    c->StartReceiving(1);
    Connection spare;
    {
        std::lock_guard guard(lock_);
        if (Stopping()) {
            spare = std::move(c);
        } else {
            if (auto it = hosts_.find(last); it != hosts_.end()) {
                spare = it->second;  // replaced: the new one carries the join
                // Other peers reached through the replaced connection lose their route and state
                // too. DropLocked hangs it up and keeps it for Reap, so `spare` is cleared to skip
                // the Finish below.
                DropLocked(spare.get());
                spare.reset();
            }
            hosts_[last] = c;
            peers_[asker] = c;
            states_[asker] = kStateJoined;
            if (c->LoopEnded()) DropLocked(c.get());
        }
    }
    if (spare) spare->Finish();
}

std::shared_ptr<CTcpTransferSocketClient> CTcpTransfer::GetUserSocket(uint32_t peer) {
    std::lock_guard guard(lock_);
    auto st = states_.find(peer);
    if (st == states_.end() || st->second != kStateJoined) return nullptr;
    auto it = peers_.find(peer);
    return it == peers_.end() ? nullptr : it->second;
}

// Peers go first, while hosts_ still owns the connection. Asked peers with no entry in peers_ keep
// their state. The object moves to dropped_ rather than being released, since its loop may still
// be running.
void CTcpTransfer::DropLocked(CTcpTransferSocketClient* connection) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (it->second.get() == connection) {
            states_.erase(it->first);
            it = peers_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = hosts_.begin(); it != hosts_.end();) {
        if (it->second.get() == connection) {
            connection->Hangup();
            dropped_.push_back(std::move(it->second));
            it = hosts_.erase(it);
        } else {
            ++it;
        }
    }
}

void CTcpTransfer::ProcessTcpDisconnect(CTcpTransferSocketClient* connection) {
    // Once stopping, Shutdown collects the connections itself.
    if (Stopping()) return;
    {
        std::lock_guard guard(lock_);
        DropLocked(connection);
    }
    Reap();
}

void CTcpTransfer::Reap() {
    // Declared outside the locked block so that its contents are destroyed after the unlock.
    std::vector<Connection> ended;
    {
        std::lock_guard guard(lock_);
        ended = TakeEnded(dropped_);
    }
    // Released outside the lock: each says 1302 on its way out.
}

void CTcpTransfer::ProcessTcpConnectUser(CTcpTransferSocketClient* connection, uint32_t client) {
    std::lock_guard guard(lock_);
    Connection self;
    // The scan turns the raw pointer into the shared one that peers_ must hold.
    for (const auto& [host, c] : hosts_)
        if (c.get() == connection) self = c;
    if (!self) return;  // already dropped
    peers_.emplace(client, self);  // an existing record stays
    states_[client] = kStateJoined;
}

void CTcpTransfer::ZeroUserConnectTime(uint32_t client, int kind) {
    if (link_.zeroUserConnectTime) link_.zeroUserConnectTime(client, kind);
}

std::map<uint32_t, int> CTcpTransfer::States() const {
    std::lock_guard guard(lock_);
    return states_;
}

std::vector<std::string> CTcpTransfer::Hosts() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& [host, c] : hosts_) out.push_back(host);
    return out;
}
