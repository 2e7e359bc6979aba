#include "server/ServerTransfers.h"

#include <algorithm>

#include "common/Gbk.h"
#include "protocol/TransferRecords.h"

namespace {

constexpr const char* kGuestName = "用户";

}  // namespace

ServerTransfers::ServerTransfers(ServerContext& ctx, const ServerConfig& config,
                                 const ServerAccounts& accounts)
    : ctx_(ctx), accounts_(accounts) {
    for (const std::string& f : config.forbidden_files) forbidden_.push_back(Gbk::FromUtf8(f));
    ctx_.Handle(MSG_SEARCH_FILMS, "ServerTransfers::OnSearchFilms", this,
                &ServerTransfers::OnSearchFilms);
    ctx_.Handle(MSG_START_TRANSFER, "ServerTransfers::OnStartTransfer", this,
                &ServerTransfers::OnStartTransfer);
    ctx_.Handle(MSG_STOP_TRANSFER, "ServerTransfers::OnStopTransfer", this,
                &ServerTransfers::OnStopTransfer);
    ctx_.Handle(MSG_TRANSFER_PROGRESS, "ServerTransfers::OnTransferProgress", this,
                &ServerTransfers::OnTransferProgress);
    ctx_.Handle(MSG_CONNECT_BACK, "ServerTransfers::OnConnectBack", this,
                &ServerTransfers::OnConnectBack);
    ctx_.OnSessionEnd([this](ServerSession& s) { DropTransfers(s); });
}

const ServerTransfers::SharedFile* ServerTransfers::FindFile(uint32_t fileId) const {
    auto it = files_.find(fileId);
    return it == files_.end() ? nullptr : &it->second;
}

void ServerTransfers::OnStartTransfer(ServerSession& s, const ServerMsgHeader& h,
                                      std::span<const uint8_t> payload) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    auto offer = FriendOffer::Unpack(payload);
    if (offer->clientNumber != 0 && !ctx_.SenderIs(s, offer->clientNumber, h, "payload offset 136"))
        return;
    for (const std::string& f : forbidden_)
        if (offer->fileName == f) {
            ctx_.Log("transfer of forbidden file " + Digits(offer->fileId) + " refused");
            ctx_.Send(s, ctx_.Make(MSG_TRANSFER_FORBIDDEN, static_cast<int32_t>(offer->fileId)));
            return;
        }
    SharedFile& file = files_[offer->fileId];
    if (file.participants.empty() || file.name.empty()) {
        file.name = offer->fileName;
        file.size = offer->fileSize;
    }
    Participant me;
    me.clientNumber = s.clientNumber;
    me.userId = s.userId;
    me.displayName =
        s.userId > 0 ? s.profile.nickname : GbkText(kGuestName) + Digits(s.clientNumber);
    auto record = [&](const Participant& p) {
        TransferRecord t;
        t.fileId = offer->fileId;
        t.clientNumber = p.clientNumber;
        t.userId = static_cast<int16_t>(p.userId);
        t.displayName = p.displayName;
        t.percentage = p.percentage;
        return t.Packed();
    };
    std::erase_if(file.participants,
                  [&](const Participant& p) { return p.clientNumber == s.clientNumber; });
    // Partners may be strangers to each other: each learns the other's address and ports
    // (1055) before the record that names it, or it could not reach the partner.
    OutMsg aboutMe = ctx_.Make(MSG_START_TRANSFER, 0, 0, {}, record(me));
    OutMsg myDetails = ctx_.Make(MSG_USER_DETAILS, 0, 0, {}, accounts_.OnlineRecord(s).Packed());
    for (const Participant& p : file.participants) {
        if (ServerSession* other = ctx_.ByClient(p.clientNumber))
            ctx_.Send(s, ctx_.Make(MSG_USER_DETAILS, 0, 0, {},
                                   accounts_.OnlineRecord(*other).Packed()));
        ctx_.Send(s, ctx_.Make(MSG_START_TRANSFER, 0, 0, {}, record(p)));
        ctx_.SendTo(p.clientNumber, myDetails);
        ctx_.SendTo(p.clientNumber, aboutMe);
    }
    file.participants.push_back(me);
}

void ServerTransfers::OnStopTransfer(ServerSession& s, const ServerMsgHeader& h,
                                     std::span<const uint8_t> payload) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    auto rec = TransferRecord::Unpack(payload);
    if (!ctx_.SenderIs(s, rec->clientNumber, h, "payload offset 4")) return;
    auto it = files_.find(rec->fileId);
    if (it == files_.end()) return;
    size_t removed = std::erase_if(it->second.participants, [&](const Participant& p) {
        return p.clientNumber == s.clientNumber;
    });
    if (!removed) return;
    OutMsg m = ctx_.Make(MSG_STOP_TRANSFER, 0, 0, {}, payload.first(TransferRecord::kSize));
    for (const Participant& p : it->second.participants) ctx_.SendTo(p.clientNumber, m);
    if (it->second.participants.empty()) files_.erase(it);
}

void ServerTransfers::DropTransfers(ServerSession& s) {
    if (!s.clientNumber) return;
    for (auto it = files_.begin(); it != files_.end();) {
        auto& ps = it->second.participants;
        auto me = std::find_if(ps.begin(), ps.end(), [&](const Participant& p) {
            return p.clientNumber == s.clientNumber;
        });
        if (me != ps.end()) {
            TransferRecord t;
            t.fileId = it->first;
            t.clientNumber = s.clientNumber;
            t.userId = static_cast<int16_t>(s.userId);
            t.displayName = me->displayName;
            t.percentage = me->percentage;
            ps.erase(me);
            OutMsg m = ctx_.Make(MSG_STOP_TRANSFER, 0, 0, {}, t.Packed());
            for (const Participant& p : ps) ctx_.SendTo(p.clientNumber, m);
        }
        if (ps.empty())
            it = files_.erase(it);
        else
            ++it;
    }
}

void ServerTransfers::OnTransferProgress(ServerSession& s, const ServerMsgHeader& h,
                                         std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    auto it = files_.find(static_cast<uint32_t>(h.arg1));
    if (it == files_.end()) return;
    auto& ps = it->second.participants;
    auto me = std::find_if(ps.begin(), ps.end(),
                           [&](const Participant& p) { return p.clientNumber == s.clientNumber; });
    if (me == ps.end()) return;
    int pct = std::clamp(h.arg2, 0, 100);
    me->percentage = static_cast<float>(pct);
    ServerMsgHeader out;
    out.code = MSG_TRANSFER_PROGRESS;
    out.arg1 = h.arg1;
    out.arg2 = pct;
    out.sender = s.clientNumber;
    OutMsg m = ctx_.Make(out);
    for (const Participant& p : ps)
        if (p.clientNumber != s.clientNumber) ctx_.SendTo(p.clientNumber, m);
}

void ServerTransfers::OnSearchFilms(ServerSession& s, const ServerMsgHeader&,
                                    std::span<const uint8_t> payload) {
    auto req = FilmSearchRecord::Unpack(payload);
    size_t sent = 0;
    for (auto& [id, f] : files_) {
        bool complete = std::any_of(f.participants.begin(), f.participants.end(),
                                    [](const Participant& p) { return p.percentage >= 100; });
        if (!complete || f.name.find(req->keyword) == std::string::npos) continue;
        FriendOffer o;
        o.fileId = id;
        o.fileName = f.name;
        o.fileSize = f.size;
        ctx_.Send(s, ctx_.Make(MSG_SEARCH_FILMS, 0, 0, {}, o.Packed()));
        if (++sent == 100) break;  // one screen of results is plenty
    }
}

void ServerTransfers::OnConnectBack(ServerSession& s, const ServerMsgHeader& h,
                                    std::span<const uint8_t> payload) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    ServerSession* t = ctx_.ByClient(h.receiver);
    if (!t) return;
    ServerMsgHeader out;
    out.code = MSG_CONNECT_BACK;
    out.sender = s.clientNumber;
    out.receiver = h.receiver;
    ctx_.Forward(*t, ctx_.Make(out, payload.first(PeerConnectRequest::kSize)));
}
