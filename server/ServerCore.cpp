/*
 * Keeps the TCP sessions and moves their messages. Connect creates a session; Receive stamps and
 * rate-limits a message, holds it while off-thread work of that session runs, and hands it to
 * Dispatch, which checks code, size and greeting before it calls the registered handler. The areas
 * built in the constructor register handlers and end hooks and answer through the sending and
 * lookup functions here. byClient_ and byUser_ lead to session ids, not to sessions, so lookups
 * can pass over ended ones. Ended runs the leaving effects once; Disconnect erases the session
 * after that. now_ is the shared clock, set by Receive, Disconnect and Tick.
 */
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
    // The finished bytes are const and shared, so one message can go to many sessions without
    // being built again.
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
    // The test for a positive user comes first: a guest session fails even when the message
    // carries the same zero or negative value the session holds.
    if (s.userId > 0 && userId == s.userId) return true;
    Log("dropped " + CodeText(h.code) + " from client " + Digits(s.clientNumber) + ": " +
        (s.userId > 0 ? "user field " + std::to_string(userId) + " is not the session's user " +
                            std::to_string(s.userId)
                      : std::string("a guest session has no user")));
    return false;
}

const std::string& GbkText(const char* utf8) {
    // The key is the pointer, not the text, so callers must pass string literals or other text
    // that keeps its address and content; a reused buffer would get the conversion of its earlier
    // text. The returned reference stays valid as the map grows, until the thread ends.
    static thread_local std::unordered_map<const char*, std::string> cache;
    auto it = cache.find(utf8);
    if (it == cache.end()) it = cache.emplace(utf8, Gbk::FromUtf8(utf8)).first;
    return it->second;
}

// ---------------------------------------------------------------- composition

ServerCore::ServerCore(ServerConfig config, AccountStore& store, LogFn log)
    : config_(std::move(config)),
      store_(store),
      log_(std::move(log)),
      summary_([this](std::string_view line) { if (log_) log_(line); },
               std::chrono::seconds(config_.log_summary_seconds)) {
    Handle(MSG_GREETING, "ServerCore::OnGreeting", this, &ServerCore::OnGreeting);
    Handle(MSG_UDP_BLOCKED, "ServerCore::OnUdpBlocked", this, &ServerCore::OnUdpBlocked);
    Handle(MSG_LEAVE, "ServerCore::OnLeave", this, &ServerCore::OnLeave);
    // The order of construction is the order of the end hooks: a leaving session leaves its
    // room, its transfers and its relay role before its friends hear it went offline.
    accounts_ = std::make_unique<ServerAccounts>(*this, store_, config_);
    rooms_ = std::make_unique<ServerRooms>(*this, store_, config_, *accounts_);
    transfers_ = std::make_unique<ServerTransfers>(*this, config_);
    relays_ = std::make_unique<ServerRelays>(*this, config_.relay_policy);
    friends_ = std::make_unique<ServerFriends>(*this, store_, *accounts_);
    guide_ = std::make_unique<ServerGuide>(*this, store_, config_, *accounts_, *transfers_);
    // Set last because the two areas need each other: ServerFriends takes the accounts at
    // construction, so the accounts can learn of the friends only afterwards. The raw pointer
    // holds because friends_ is declared after accounts_ and so is destroyed before it.
    accounts_->OnFirstLogin([f = friends_.get()](ServerSession& s) { f->DeliverRequests(s); });
}

// Defaulted here and not in the header, because the unique_ptr members need the complete area
// types to destroy them and the header only declares those.
ServerCore::~ServerCore() = default;

void ServerCore::ReloadConfig(ServerConfig next) {
    // The areas keep references into config_, so it is assigned in place; what they copied at
    // start keeps the values they copied.
    next.relay_policy = config_.relay_policy;
    // The kept settings are moved into the new configuration first, so that one assignment then
    // replaces the whole struct. A setting not listed here takes effect at once wherever config_
    // is read on use, as the message rate is in WithinRate.
    next.threads = config_.threads;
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
    // What a hostile or broken client causes comes in floods: counted, not written each time.
    if (line.starts_with("dropped ") || line.starts_with("refused "))
        summary_.Write(line, now_);
    else if (log_)
        log_(line);
}

void ServerCore::Handle(uint16_t code, const char* where, ServerHandler handler) {
    // Registration runs while the server is being built, so a code that the message table does not
    // know, or does not list as sent to the server, stops the start instead of leaving a handler
    // that no message reaches.
    const MsgInfo* info = FindMsg(code);
    if (!info || info->toServer.kind == PayloadKind::Unused)
        throw std::logic_error(std::string(where) + ": code " + Digits(code) +
                               " is not sent to the server");
    // emplace leaves an existing entry alone, so the first handler stays and the error can name
    // both places. Entry keeps `where` as a bare pointer, which therefore has to be a string
    // literal or live as long as the core.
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
    // An ended session stays in sessions_ until Disconnect, and code may still hold a reference to
    // it; messages for it stop here.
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
    // Small rooms are served by the loop below, larger ones by a single call to the transport.
    // With kFanoutFrom at 8, a room of 7 takes the loop and a room of 8 the Fanout, if one is set.
    if (fanout_ && members.size() >= kFanoutFrom) {
        if (!m || m->empty()) return;
        // Counts the copies without looking up the members: 10 members with the sender among them
        // give 9. The default `except` of 0 matches nobody, since session ids start at 1.
        forwarded_ += members.size() - static_cast<size_t>(std::count(members.begin(), members.end(), except));
        // The ids are copied because the span belongs to the caller, whose member list may change
        // before the loops that serve the sessions get to read it.
        fanout_->SendToMany(std::make_shared<const std::vector<uint64_t>>(members.begin(), members.end()),
                            except, m);
        return;
    }
    for (uint64_t id : members)
        if (id != except)
            if (ServerSession* s = BySession(id)) Forward(*s, m);
}

void ServerCore::SendToAll(const OutMsg& m) {
    // A connection that has not greeted yet has client number 0 and is passed over.
    for (auto& [id, s] : sessions_)
        if (s->clientNumber) Send(*s, m);
}

void ServerCore::SendDetails(std::span<const uint64_t> to, const ServerSession& about) {
    // The digest stands for the whole packed record. Each receiver remembers the last digest it
    // was sent about a session, so a record of A that B has already heard is not sent to B again
    // until something in it changes.
    const auto record = accounts_->OnlineRecord(about).Packed();
    const size_t digest = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
    OutMsg m;
    for (uint64_t id : to) {
        ServerSession* s = BySession(id);
        if (!s) continue;
        auto [it, fresh] = s->detailsHeard.try_emplace(about.id, digest);
        if (!fresh && it->second == digest) continue;
        it->second = digest;
        // Sessions that ended leave entries behind; a bound keeps that from growing.
        if (s->detailsHeard.size() > kDetailsHeardBound) {
            // The clear invalidates `it`, hence the new emplace. The 4097th entry empties the map
            // and leaves one, after which the receiver may be told unchanged details once more;
            // that costs a repeated message, not a missed change.
            s->detailsHeard.clear();
            s->detailsHeard.emplace(about.id, digest);
        }
        // Built at the first receiver that needs it and shared by the rest; when everybody has
        // heard this record, no message is made.
        if (!m) m = Make(MSG_USER_DETAILS, 0, 0, {}, record);
        Forward(*s, m);
    }
}

// ---------------------------------------------------------------- lookups

ServerSession* ServerCore::BySession(uint64_t id) {
    auto it = sessions_.find(id);
    // An ended session counts as absent although its entry is still there. ByClient and ByUser end
    // in this function and so keep the same rule.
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
    // The order matters to the user search in ServerFriends, which pages through this list with
    // binary searches; the hash map yields the ids in no useful order.
    std::sort(online.begin(), online.end());
    return online;
}

const ClientPorts* ServerCore::Ports(uint32_t clientNumber) const {
    return udp_ ? udp_->Find(clientNumber) : nullptr;
}

void ServerCore::BindUser(ServerSession& s, int userId) {
    if (s.userId > 0 && s.userId != userId) {
        auto u = byUser_.find(s.userId);
        // The old entry is erased only while it still names this session, since another session
        // may have taken that user over in the meantime.
        if (u != byUser_.end() && u->second == s.id) byUser_.erase(u);
    }
    s.userId = userId;
    // The newest login wins. If session 5 has user 100 and session 9 logs in as 100, the entry
    // changes to 9; session 5 keeps its userId, but ByUser(100) no longer returns it, which is how
    // the end hooks can tell the two apart.
    byUser_[userId] = s.id;
}

// ---------------------------------------------------------------- session life

uint64_t ServerCore::Connect(SessionLink* link, Clock::time_point now) {
    auto s = std::make_unique<ServerSession>();
    s->id = nextSession_++;
    // The link is not owned. It is used for sending and closing, so it must stay valid until
    // Disconnect has removed the session.
    s->link = link;
    s->tcpAddress = link->RemoteAddress();
    s->lastHeard = now;
    s->connectedAt = now;
    // A new session starts with a full bucket, so the messages a client sends right after
    // connecting are not taken for a flood.
    s->tokens = config_.message_burst;
    s->tokensAt = now;
    s->floodSince = now;
    uint64_t id = s->id;
    sessions_[id] = std::move(s);
    return id;
}

void ServerCore::Receive(uint64_t session, std::span<const uint8_t> header,
                         std::span<const uint8_t> payload, Clock::time_point now) {
    ServerSession* s = BySession(session);
    if (!s) return;
    now_ = now;
    // Set before the header is parsed and the rate is checked, so a message that is dropped
    // further down still counts as a sign of life for the idle limit. now_ has to be set by then
    // too, as WithinRate measures with it.
    s->lastHeard = now;
    auto h = ServerMsgHeader::Unpack(header);
    if (!h) return;
    if (!WithinRate(*s, h->code)) return;
    // While off-thread work runs, later messages queue up so that the handlers see them in the
    // order they were sent. They have paid their token already; RunHeld goes straight to Dispatch
    // and does not charge them again.
    if (s->waiting) {
        // Either bound is enough to drop the message. With 262,000 of the 262,144 payload bytes in
        // use, a payload of 144 bytes still fits and one of 145 does not.
        if (s->held.size() >= kHeldBound || s->heldBytes + payload.size() > kHeldBytesBound) {
            Log("dropped " + CodeText(h->code) + " from client " + Digits(s->clientNumber) +
                ": " + Digits(static_cast<uint32_t>(s->held.size())) + " messages wait already");
            return;
        }
        // Header and payload are copied, since the spans point into the caller's buffer and the
        // message is read long after this call has returned.
        ServerSession::Held m;
        std::copy_n(header.begin(), m.header.size(), m.header.begin());
        m.payload.assign(payload.begin(), payload.end());
        s->heldBytes += payload.size();
        s->held.push_back(std::move(m));
        return;
    }
    Dispatch(*s, header, payload);
}

void ServerCore::Dispatch(ServerSession& session, std::span<const uint8_t> header,
                          std::span<const uint8_t> payload) {
    ServerSession* s = &session;
    auto h = ServerMsgHeader::Unpack(header);
    if (!h) return;
    auto it = handlers_.find(h->code);
    if (it == handlers_.end()) {
        Log("dropped unknown code " + Digits(h->code) + " from " + s->tcpAddress);
        return;
    }
    // Handlers such as those in ServerFriends dereference the unpacked record without testing it,
    // so they depend on wrong sizes being turned away before they are called.
    if (!PayloadAcceptable(h->code, MsgDir::ToServer, payload.size())) {
        Log("dropped " + CodeText(h->code) + " from " + s->tcpAddress + ": payload of " +
            Digits(static_cast<uint32_t>(payload.size())) + " bytes");
        return;
    }
    // Until the greeting has set a client number, no other handler runs, so handlers can take
    // s.clientNumber as set.
    if (h->code != MSG_GREETING && s->clientNumber == 0) {
        Log("dropped " + CodeText(h->code) + " from " + s->tcpAddress + " before its greeting");
        return;
    }
    Guarded(it->second.where, [&] { it->second.handler(*s, *h, payload); });
}

bool ServerCore::WithinRate(ServerSession& s, uint16_t code) {
    const double rate = config_.message_rate, burst = config_.message_burst;
    const double elapsed = std::chrono::duration<double>(now_ - s.tokensAt).count();
    if (elapsed > 0) {
        // A token bucket: time adds tokens up to the burst, a message takes one. With a rate of 20
        // and a burst of 40, a session at 10 tokens has 20 half a second later and 19 after its
        // message. Fractions are kept, so frequent messages lose nothing to rounding.
        s.tokens = std::min(burst, s.tokens + rate * elapsed);
        s.tokensAt = now_;
    }
    if (s.tokens >= 1) {
        s.tokens -= 1;
        return true;
    }
    // The window is not sliding: the first drop at least 10 s after the window began starts a new
    // one and sets the count back to zero. Only drops within one window add up towards closing, so
    // a client that goes over now and then stays connected.
    if (now_ - s.floodSince >= kFloodWindow) {
        s.floodSince = now_;
        s.floodDrops = 0;
    }
    Log("dropped " + CodeText(code) + " from client " + Digits(s.clientNumber) + " at " +
        s.tcpAddress + ": over the rate of " + Digits(config_.message_rate) + " messages a second");
    if (++s.floodDrops >= static_cast<uint32_t>(config_.flood_close_drops)) {
        Log("client " + Digits(s.clientNumber) + " from " + s.tcpAddress + " keeps flooding, closing");
        // Ended comes before Close, so the room and the friends hear of it at once. When
        // Disconnect follows, its own call of Ended finds the flag set and does nothing.
        Ended(s);
        s.link->Close();
    }
    return false;
}

void ServerCore::OffThread(ServerSession& s, std::function<void()> work,
                           std::function<void(ServerSession&)> done) {
    // Must be set before the work is started: without a runner, work and `done` run inside the
    // call below, and setting the flag afterwards would leave the session waiting for good.
    s.waiting = true;
    // The callback keeps the id and not the reference, because the session may have ended or been
    // erased by the time the work is done. In that case the result is discarded.
    OffThread(std::move(work), [this, id = s.id, done = std::move(done)] {
        ServerSession* s = BySession(id);
        if (!s) return;
        // Cleared before `done`, which may itself start more work and set it again; RunHeld then
        // leaves the queue alone. The held messages run after `done`, so they see what it changed.
        s->waiting = false;
        Guarded("ServerCore::OffThread", [&] { done(*s); });
        RunHeld(*s);
    });
}

void ServerCore::OffThread(std::function<void()> work, std::function<void()> done) {
    auto finish = [done = std::move(done)] { Guarded("ServerCore::OffThread", done); };
    if (runner_) {
        runner_->Run(std::move(work), std::move(finish));
        return;
    }
    Guarded("ServerCore::OffThread", work);
    finish();
}

void ServerCore::RunHeld(ServerSession& s) {
    // A held message may start off-thread work again; the rest then waits for that.
    while (!s.waiting && !s.ended && !s.held.empty()) {
        // Taken out of the queue before it is dispatched. The spans given to the handler point
        // into this local copy, which lives until Dispatch returns, whatever happens to the queue
        // meanwhile.
        ServerSession::Held m = std::move(s.held.front());
        s.held.pop_front();
        s.heldBytes -= m.payload.size();
        Dispatch(s, m.header, m.payload);
    }
}

void ServerCore::Ended(ServerSession& s) {
    if (s.ended) return;
    // The hooks run while the session is still indexed and not yet marked ended, so they can look
    // it up by user or client number and send to it. The friends' hook depends on this: it
    // compares ByUser with the session.
    for (auto& hook : endHooks_) hook(s);
    if (s.userId > 0) {
        auto u = byUser_.find(s.userId);
        // Erased only if the entry is this session's own. After a newer login as the same user it
        // names the newer session, which must stay reachable.
        if (u != byUser_.end() && u->second == s.id) byUser_.erase(u);
    }
    if (s.clientNumber) {
        auto c = byClient_.find(s.clientNumber);
        if (c != byClient_.end() && c->second == s.id) {
            byClient_.erase(c);
            // The ports go together with the number, so a later session that greets with the same
            // number does not inherit them.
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
    // Last, because `s` refers into this entry and is destroyed with it.
    sessions_.erase(it);
}

void ServerCore::Tick(Clock::time_point now) {
    now_ = now;
    const auto greeting = std::chrono::seconds(config_.greeting_seconds);
    for (auto& [id, s] : sessions_) {
        // The greeting limit counts from the connection and not from the last message, so sending
        // other messages does not extend it. The idle limit below counts from lastHeard.
        if (!s->ended && s->clientNumber == 0 && now - s->connectedAt > greeting) {
            Log("dropped the connection from " + s->tcpAddress + ": no greeting within " +
                Digits(config_.greeting_seconds) + " s");
            Ended(*s);
            s->link->Close();
        } else if (!s->ended && now - s->lastHeard > kIdleLimit) {
            Log("client " + Digits(s->clientNumber) + " from " + s->tcpAddress +
                " silent for 120 s, closing");
            Ended(*s);
            s->link->Close();
        }
    }
    for (auto& [id, s] : sessions_)
        if (!s->ended && s->detailsPending && now - s->detailsToldAt >= kDetailsPeriod)
            TellRoomDetails(*s);
    summary_.Flush(now);
    // A default-constructed lastCounts_ lies at the clock's epoch, so the first counts do not wait
    // for a period measured from the start of the server.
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
        // Repeating the same number is harmless and passes silently; a different one is logged,
        // and the session keeps its first number.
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
        // This session has no number yet, so `old` is always another one. Ended removes the old
        // entry and its UDP ports before the number is given to the new session below.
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
    // The flag is never taken back within a session, so its room is told once, however often the
    // client reports.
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
    // Confirmed on every call, not just the first, while the room is told under the limit below.
    Send(*s, Make(MSG_UDP_CONFIRMED));
    const bool first = !s->udpConfirmed;
    if (first) Log("client " + Digits(clientNumber) + " UDP sockets confirmed");
    s->udpConfirmed = true;
    // The client echoes every second and may change ports with every echo: its room hears
    // each change once, and at most once a round.
    if (first || now_ - s->detailsToldAt >= kDetailsPeriod)
        TellRoomDetails(*s);
    else
        s->detailsPending = true;
}

void ServerCore::TellRoomDetails(ServerSession& s) {
    s.detailsToldAt = now_;
    s.detailsPending = false;
    rooms_->TellDetails(s, false);
}

bool ServerCore::AcceptsEcho(uint32_t clientNumber, const asio::ip::address_v4& from) {
    // Only the host of the number's own session registers it; anyone else could take over the
    // victim's place for its room and its relayed traffic.
    ServerSession* s = ByClient(clientNumber);
    // The addresses are compared as text, so the link must report an IPv4 peer in plain dotted
    // form; an IPv6-mapped spelling of the same host would not match.
    return s && s->tcpAddress == from.to_string();
}

bool ServerCore::AcceptsRelayClient(uint32_t clientNumber, const std::string& from) const {
    // Repeats the lookup of ByClient and BySession, which are not const and cannot be called from
    // here.
    auto it = byClient_.find(clientNumber);
    if (it == byClient_.end()) return false;
    auto s = sessions_.find(it->second);
    return s != sessions_.end() && !s->second->ended && s->second->tcpAddress == from;
}
