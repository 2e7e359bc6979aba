#include "server/ServerCore.h"

#include <algorithm>
#include <stdexcept>

#include "common/ErrorLog.h"
#include "common/Gbk.h"
#include "server/ServerAccounts.h"
#include "server/ServerFriends.h"
#include "server/ServerGuide.h"
#include "server/ServerRelays.h"
#include "server/ServerRooms.h"
#include "server/ServerTransfers.h"

// ---------------------------------------------------------------- context helpers

OutMsg ServerContext::Make(const ServerMsgHeader& h, std::span<const uint8_t> payload) {
    return std::make_shared<const std::vector<uint8_t>>(BuildServerMsg(h, payload));
}

OutMsg ServerContext::Make(uint16_t code, int32_t a1, int32_t a2, std::string_view text,
                           std::span<const uint8_t> payload) {
    return Make(MakeServerMsgHeader(code, a1, a2, text), payload);
}

bool ServerContext::SenderIs(const ServerSession& s, uint32_t clientNumber,
                             const ServerMsgHeader& h, const char* field) const {
    if (clientNumber == s.clientNumber) return true;
    Log("dropped " + CodeText(h.code) + " from client " + Digits(s.clientNumber) + ": " + field +
        " names client " + Digits(clientNumber));
    return false;
}

bool ServerContext::UserIs(const ServerSession& s, int32_t userId, const ServerMsgHeader& h) const {
    if (s.userId > 0 && userId == s.userId) return true;
    Log("dropped " + CodeText(h.code) + " from client " + Digits(s.clientNumber) + ": user field " +
        std::to_string(userId) + " is not the session's user " + std::to_string(s.userId));
    return false;
}

const std::string& GbkText(const char* utf8) {
    static thread_local std::unordered_map<const char*, std::string> cache;
    auto it = cache.find(utf8);
    if (it == cache.end()) it = cache.emplace(utf8, Gbk::FromUtf8(utf8)).first;
    return it->second;
}

// ---------------------------------------------------------------- composition

ServerCore::ServerCore(ServerConfig config, AccountStore& store, LogFn log)
    : config_(std::move(config)), store_(store), log_(std::move(log)) {
    Handle(MSG_GREETING, "ServerCore::OnGreeting", this, &ServerCore::OnGreeting);
    Handle(MSG_UDP_BLOCKED, "ServerCore::OnUdpBlocked", this, &ServerCore::OnUdpBlocked);
    Handle(MSG_LEAVE, "ServerCore::OnLeave", this, &ServerCore::OnLeave);
    // The order of construction is the order of the end hooks: a leaving session leaves its
    // room, its transfers and its relay role before its friends hear it went offline.
    accounts_ = std::make_unique<ServerAccounts>(*this, store_, config_);
    rooms_ = std::make_unique<ServerRooms>(*this, store_, config_, *accounts_);
    transfers_ = std::make_unique<ServerTransfers>(*this, config_, *accounts_);
    relays_ = std::make_unique<ServerRelays>(*this, config_.relay_policy);
    friends_ = std::make_unique<ServerFriends>(*this, store_, *accounts_);
    guide_ = std::make_unique<ServerGuide>(*this, store_, config_, *accounts_, *transfers_);
    accounts_->OnFirstLogin([f = friends_.get()](ServerSession& s) { f->DeliverRequests(s); });
}

ServerCore::~ServerCore() = default;

void ServerCore::ReloadConfig(ServerConfig next) {
    // The areas keep references into config_, so it is assigned in place; what they copied at
    // start keeps the values they copied.
    next.relay_policy = config_.relay_policy;
    next.ignore_udp_from = std::move(config_.ignore_udp_from);
    next.max_shared_files_per_client = config_.max_shared_files_per_client;
    next.max_shared_files = config_.max_shared_files;
    next.forbidden_files = std::move(config_.forbidden_files);
    next.stations = std::move(config_.stations);
    config_ = std::move(next);
    rooms_->Reload();
    Log("configuration reloaded: " + std::to_string(config_.groups.size()) + " groups, " +
        std::to_string(config_.rooms.size()) + " rooms, " + std::to_string(sessions_.size()) +
        " sessions kept");
}

void ServerCore::Log(const std::string& line) const {
    if (log_) log_(line);
}

void ServerCore::Handle(uint16_t code, const char* where, ServerHandler handler) {
    const MsgInfo* info = FindMsg(code);
    if (!info || info->toServer.kind == PayloadKind::Unused)
        throw std::logic_error(std::string(where) + ": code " + Digits(code) +
                               " is not sent to the server");
    if (!handlers_.emplace(code, Entry{where, std::move(handler)}).second)
        throw std::logic_error(std::string(where) + ": code " + Digits(code) +
                               " is handled already by " + handlers_.at(code).where);
}

void ServerCore::OnSessionEnd(std::function<void(ServerSession&)> hook) {
    endHooks_.push_back(std::move(hook));
}

std::vector<uint16_t> ServerCore::HandledCodes() const {
    std::vector<uint16_t> codes;
    for (auto& [code, e] : handlers_) codes.push_back(code);
    std::sort(codes.begin(), codes.end());
    return codes;
}

std::span<const uint16_t> ServerCore::IgnoredCodes() {
    // Every code a client sends has a handler today; a code dropped on purpose goes here.
    return {};
}

// ---------------------------------------------------------------- sending

void ServerCore::Send(ServerSession& s, const OutMsg& m) {
    if (!s.ended && m && !m->empty()) s.link->Send(m);
}

void ServerCore::Forward(ServerSession& s, const OutMsg& m) {
    Send(s, m);
    ++forwarded_;
}

void ServerCore::SendTo(uint32_t clientNumber, const OutMsg& m) {
    if (ServerSession* s = ByClient(clientNumber)) Forward(*s, m);
}

void ServerCore::SendToRoom(std::span<const uint64_t> members, const OutMsg& m, uint64_t except) {
    for (uint64_t id : members)
        if (id != except)
            if (ServerSession* s = BySession(id)) Forward(*s, m);
}

void ServerCore::SendToAll(const OutMsg& m) {
    for (auto& [id, s] : sessions_)
        if (s->clientNumber) Send(*s, m);
}

// ---------------------------------------------------------------- lookups

ServerSession* ServerCore::BySession(uint64_t id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() || it->second->ended ? nullptr : it->second.get();
}

ServerSession* ServerCore::ByClient(uint32_t clientNumber) {
    auto it = byClient_.find(clientNumber);
    return it == byClient_.end() ? nullptr : BySession(it->second);
}

ServerSession* ServerCore::ByUser(int userId) {
    auto it = byUser_.find(userId);
    return it == byUser_.end() ? nullptr : BySession(it->second);
}

std::vector<int> ServerCore::OnlineUsers() const {
    std::vector<int> online;
    for (auto& [uid, sid] : byUser_) {
        auto s = sessions_.find(sid);
        if (s != sessions_.end() && !s->second->ended) online.push_back(uid);
    }
    std::sort(online.begin(), online.end());
    return online;
}

const ClientPorts* ServerCore::Ports(uint32_t clientNumber) const {
    return udp_ ? udp_->Find(clientNumber) : nullptr;
}

void ServerCore::BindUser(ServerSession& s, int userId) {
    if (s.userId > 0 && s.userId != userId) {
        auto u = byUser_.find(s.userId);
        if (u != byUser_.end() && u->second == s.id) byUser_.erase(u);
    }
    s.userId = userId;
    byUser_[userId] = s.id;
}

// ---------------------------------------------------------------- session life

uint64_t ServerCore::Connect(SessionLink* link, Clock::time_point now) {
    auto s = std::make_unique<ServerSession>();
    s->id = nextSession_++;
    s->link = link;
    s->tcpAddress = link->RemoteAddress();
    s->lastHeard = now;
    uint64_t id = s->id;
    sessions_[id] = std::move(s);
    return id;
}

void ServerCore::Receive(uint64_t session, std::span<const uint8_t> header,
                         std::span<const uint8_t> payload, Clock::time_point now) {
    ServerSession* s = BySession(session);
    if (!s) return;
    now_ = now;
    s->lastHeard = now;
    auto h = ServerMsgHeader::Unpack(header);
    if (!h) return;
    auto it = handlers_.find(h->code);
    if (it == handlers_.end()) {
        Log("dropped unknown code " + Digits(h->code) + " from " + s->tcpAddress);
        return;
    }
    if (!PayloadAcceptable(h->code, MsgDir::ToServer, payload.size())) {
        Log("dropped " + CodeText(h->code) + " from " + s->tcpAddress + ": payload of " +
            Digits(static_cast<uint32_t>(payload.size())) + " bytes");
        return;
    }
    if (h->code != MSG_GREETING && s->clientNumber == 0) {
        Log("dropped " + CodeText(h->code) + " from " + s->tcpAddress + " before its greeting");
        return;
    }
    Guarded(it->second.where, [&] { it->second.handler(*s, *h, payload); });
}

void ServerCore::Ended(ServerSession& s) {
    if (s.ended) return;
    for (auto& hook : endHooks_) hook(s);
    if (s.userId > 0) {
        auto u = byUser_.find(s.userId);
        if (u != byUser_.end() && u->second == s.id) byUser_.erase(u);
    }
    if (s.clientNumber) {
        auto c = byClient_.find(s.clientNumber);
        if (c != byClient_.end() && c->second == s.id) {
            byClient_.erase(c);
            if (udp_) udp_->Forget(s.clientNumber);
        }
    }
    s.ended = true;
}

void ServerCore::Disconnect(uint64_t session, Clock::time_point now) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    now_ = now;
    ServerSession& s = *it->second;
    Log("client " + Digits(s.clientNumber) + " from " + s.tcpAddress + " disconnected");
    Ended(s);
    sessions_.erase(it);
}

void ServerCore::Tick(Clock::time_point now) {
    now_ = now;
    for (auto& [id, s] : sessions_) {
        if (!s->ended && now - s->lastHeard > kIdleLimit) {
            Log("client " + Digits(s->clientNumber) + " from " + s->tcpAddress +
                " silent for 120 s, closing");
            Ended(*s);
            s->link->Close();
        }
    }
    if (now - lastCounts_ >= kUserCountPeriod) {
        lastCounts_ = now;
        rooms_->SendUserCounts();
    }
}

void ServerCore::OnGreeting(ServerSession& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    uint32_t cn = static_cast<uint32_t>(h.arg1);
    if (cn == 0) {
        Log("dropped a greeting without client number from " + s.tcpAddress);
        return;
    }
    if (s.clientNumber != 0) {
        if (cn != s.clientNumber)
            Log("dropped a second greeting from client " + Digits(s.clientNumber) + " naming " +
                Digits(cn));
        return;
    }
    // A client that reconnects before its old connection timed out takes its number back; a
    // number in use from another address stays with its session, or anyone could push it out.
    if (ServerSession* old = ByClient(cn)) {
        if (old->tcpAddress != s.tcpAddress) {
            Log("dropped a greeting from " + s.tcpAddress + " naming client " + Digits(cn) +
                ", which is connected from " + old->tcpAddress);
            return;
        }
        Log("client " + Digits(cn) + " greeted again from " + s.tcpAddress +
            ", closing its old session");
        Ended(*old);
        old->link->Close();
    }
    s.clientNumber = cn;
    byClient_[cn] = s.id;
    Log("client " + Digits(cn) + " greeted from " + s.tcpAddress);
}

void ServerCore::OnUdpBlocked(ServerSession& s, const ServerMsgHeader& h,
                              std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    if (s.udpBlocked) return;
    s.udpBlocked = true;
    Log("client " + Digits(s.clientNumber) + " reports its UDP blocked");
    rooms_->TellDetails(s, false);
}

void ServerCore::OnLeave(ServerSession& s, const ServerMsgHeader& h, std::span<const uint8_t>) {
    if (!SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    Log("client " + Digits(s.clientNumber) + " leaves");
    Ended(s);
    s.link->Close();
}

// ---------------------------------------------------------------- UDP side

void ServerCore::OnAllPortsHeard(uint32_t clientNumber) {
    ServerSession* s = ByClient(clientNumber);
    if (!s) return;
    Send(*s, Make(MSG_UDP_CONFIRMED));
    if (!s->udpConfirmed) Log("client " + Digits(clientNumber) + " UDP sockets confirmed");
    s->udpConfirmed = true;
    rooms_->TellDetails(*s, false);
}

bool ServerCore::AcceptsEcho(uint32_t clientNumber, const asio::ip::address_v4&) {
    return ByClient(clientNumber) != nullptr;
}

bool ServerCore::AcceptsRelayClient(uint32_t clientNumber, const std::string& from) const {
    auto it = byClient_.find(clientNumber);
    if (it == byClient_.end()) return false;
    auto s = sessions_.find(it->second);
    return s != sessions_.end() && !s->second->ended && s->second->tcpAddress == from;
}
