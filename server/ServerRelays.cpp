/*
 * Grants clients the relay role and keeps track of the relays that run. A client first asks
 * through OnRelayOffer, and once granted it reports through OnRelayStatus that it runs, which adds
 * it to relays_ and tells all clients. The end of its session undoes both steps.
 */
#include "server/ServerRelays.h"

#include <algorithm>

#include "server/UdpService.h"

ServerRelays::ServerRelays(ServerContext& ctx, RelayPolicy policy) : ctx_(ctx), policy_(policy) {
    ctx_.Handle(MSG_RELAY_OFFER, "ServerRelays::OnRelayOffer", this, &ServerRelays::OnRelayOffer);
    ctx_.Handle(MSG_RELAY_STATUS, "ServerRelays::OnRelayStatus", this,
                &ServerRelays::OnRelayStatus);
    ctx_.Handle(MSG_RELAY_LIST, "ServerRelays::OnRelayList", this, &ServerRelays::OnRelayList);
    // The grant goes with the session, so a client that connects again has to ask again.
    ctx_.OnSessionEnd([this](ServerSession& s) {
        DropRelay(s);
        granted_.erase(s.id);
    });
}

void ServerRelays::OnRelayOffer(ServerSession& s, const ServerMsgHeader& h,
                                std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    // A client that asks again after its grant gets the same answer, without a second look at the
    // policy.
    if (granted_.count(s.id)) {
        ctx_.Send(s, ctx_.Make(MSG_RELAY_OFFER, 1));
        return;
    }
    bool grant = false;
    switch (policy_) {
        case RelayPolicy::Always:
            grant = true;
            break;
        case RelayPolicy::Never:
            grant = false;
            break;
        case RelayPolicy::Auto: {
            const ClientPorts* p = ctx_.Ports(s.clientNumber);
            // Auto grants only if the client's ports are all known, its UDP is not blocked and the
            // recorded address equals the one it sent.
            grant = p && p->IsComplete() && !s.udpBlocked && p->AddressText() == h.text;
            break;
        }
    }
    if (!grant) return;  // the client asks again each second; silence keeps it waiting
    granted_.insert(s.id);
    ctx_.Log("client " + Digits(s.clientNumber) + " granted the relay role");
    ctx_.Send(s, ctx_.Make(MSG_RELAY_OFFER, 1));
}

void ServerRelays::OnRelayStatus(ServerSession& s, const ServerMsgHeader& h,
                                 std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, static_cast<uint32_t>(h.arg1), h, "offset 4")) return;
    bool running = std::any_of(relays_.begin(), relays_.end(),
                               [&](const Relay& r) { return r.session == s.id; });
    // A report counts only after a grant, and only once, so a session has at most one entry.
    if (!granted_.count(s.id) || running) return;
    std::string address = s.tcpAddress;
    // The TCP address serves only while no ports are known for the client.
    if (const ClientPorts* p = ctx_.Ports(s.clientNumber)) address = p->AddressText();
    relays_.push_back({s.id, s.clientNumber, address});
    ctx_.Log("relay " + address + " (client " + Digits(s.clientNumber) + ") runs");
    ctx_.SendToAll(ctx_.Make(MSG_RELAY_STATUS, 0, 0, address));
}

void ServerRelays::DropRelay(ServerSession& s) {
    auto it = std::find_if(relays_.begin(), relays_.end(),
                           [&](const Relay& r) { return r.session == s.id; });
    if (it == relays_.end()) return;
    // Copied because erasing the entry destroys the text that the notice below still needs.
    std::string address = it->address;
    relays_.erase(it);
    ctx_.Log("relay " + address + " gone");
    ctx_.SendToAll(ctx_.Make(MSG_RELAY_GONE, 0, 0, address));
}

void ServerRelays::OnRelayList(ServerSession& s, const ServerMsgHeader&, std::span<const uint8_t>) {
    std::vector<std::string> list;
    for (const Relay& r : relays_) {
        if (list.size() == kRelayListCount) break;
        // Clients may share an address, which is listed once: A, A, B gives A, B. The limit above
        // therefore counts different addresses, oldest relay first.
        if (std::find(list.begin(), list.end(), r.address) == list.end()) list.push_back(r.address);
    }
    ctx_.Send(s, ctx_.Make(MSG_RELAY_LIST, 0, 0, {}, PackRelayList(list)));
}
