/*
 * Relays starts, progress and stops between the clients that take part in the same file, and
 * answers film searches from the same table. A participant is recorded three times: in the file's
 * participant list, in the client's set of file ids and in the total count, and these must change
 * together. A start adds to all three; stops and ended sessions both take entries out through
 * RemoveParticipant. Progress reports change only the percentage, which later decides what a
 * search finds. Connect-back requests pass through without touching the table.
 */
#include "server/ServerTransfers.h"

#include <algorithm>

#include "common/Gbk.h"
#include "protocol/TransferRecords.h"

namespace {

constexpr const char* kGuestName = "用户";

// Start and stop messages both build their record here from the stored participant, so partners
// see the same name and percentage for it in either.
TransferRecord RecordOf(uint32_t fileId, const ServerTransfers::Participant& p) {
    TransferRecord t;
    t.fileId = fileId;
    t.clientNumber = p.clientNumber;
    t.userId = static_cast<int16_t>(p.userId);
    t.displayName = p.displayName;
    t.percentage = p.percentage;
    return t;
}

}  // namespace

// Limits below 1 are raised to 1 before the cast: a configured -1 would otherwise turn into a huge
// size_t and switch the bound off.
ServerTransfers::ServerTransfers(ServerContext& ctx, const ServerConfig& config)
    : ctx_(ctx),
      perClientLimit_(static_cast<size_t>(std::max(config.max_shared_files_per_client, 1))),
      totalLimit_(static_cast<size_t>(std::max(config.max_shared_files, 1))) {
    // Converted once here because offered names are compared with these byte for byte in GBK.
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

// The pointer goes into the map, so it stays valid while other files come and go, but not after
// the file's last participant leaves.
const ServerTransfers::SharedFile* ServerTransfers::FindFile(uint32_t fileId) const {
    auto it = files_.find(fileId);
    return it == files_.end() ? nullptr : &it->second;
}

void ServerTransfers::OnStartTransfer(ServerSession& s, const ServerMsgHeader& h,
                                      std::span<const uint8_t> payload) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    auto offer = FriendOffer::Unpack(payload);
    // A client number of 0 in the payload counts as not filled in and passes; any other must
    // belong to this session.
    if (offer->clientNumber != 0 && !ctx_.SenderIs(s, offer->clientNumber, h, "payload offset 136"))
        return;
    // Runs before the tables are touched, so a refused offer leaves no entry behind. Only an exact
    // name match is refused.
    for (const std::string& f : forbidden_)
        if (offer->fileName == f) {
            ctx_.Log("transfer of forbidden file " + Digits(offer->fileId) + " refused");
            ctx_.Send(s, ctx_.Make(MSG_TRANSFER_FORBIDDEN, static_cast<int32_t>(offer->fileId)));
            return;
        }
    // Creates an empty set for a client that has none yet; the refusal below has to remove it
    // again.
    std::set<uint32_t>& mine = filesOf_[s.clientNumber];
    const bool known = mine.count(offer->fileId) != 0;
    // A client already in the file only announces itself again; anything new counts.
    if (!known && (mine.size() >= perClientLimit_ || entries_ >= totalLimit_)) {
        ctx_.Log("dropped " + CodeText(h.code) + " of file " + Digits(offer->fileId) +
                 " from client " + Digits(s.clientNumber) + ": " +
                 (mine.size() >= perClientLimit_
                      ? "it takes part in " + Digits(static_cast<uint32_t>(mine.size())) +
                            " files already"
                      : "the shared-file table holds " + Digits(static_cast<uint32_t>(entries_)) +
                            " entries"));
        if (mine.empty()) filesOf_.erase(s.clientNumber);
        return;
    }
    SharedFile& file = files_[offer->fileId];
    // The first offer settles the name and size. Later participants join by file id, and their own
    // name and size are ignored unless the stored name is still empty.
    if (file.participants.empty() || file.name.empty()) {
        file.name = offer->fileName;
        file.size = offer->fileSize;
    }
    Participant me;
    me.clientNumber = s.clientNumber;
    me.userId = s.userId;
    // Without a positive user id the client is shown under the guest name followed by its client
    // number, so client 7 appears as 用户7.
    me.displayName =
        s.userId > 0 ? s.profile.nickname : GbkText(kGuestName) + Digits(s.clientNumber);
    // A repeated start replaces the old entry, so the percentage falls back to 0 and the client
    // moves to the end of the list. The count stays as it was, since one entry goes and one comes.
    if (known)
        std::erase_if(file.participants,
                      [&](const Participant& p) { return p.clientNumber == s.clientNumber; });
    else {
        mine.insert(offer->fileId);
        ++entries_;
    }
    // Partners may be strangers to each other: each learns the other's address and ports
    // (1055) before the record that names it, or it could not reach the partner. Details a
    // partner has already had are not sent again.
    OutMsg aboutMe = ctx_.Make(MSG_START_TRANSFER, 0, 0, {}, RecordOf(offer->fileId, me).Packed());
    const uint64_t self[] = {s.id};
    for (const Participant& p : file.participants) {
        ServerSession* other = ctx_.ByClient(p.clientNumber);
        // A partner whose session is not found is still named to the newcomer by its record, but
        // gets no messages itself.
        if (other) ctx_.SendDetails(self, *other);
        ctx_.Send(s, ctx_.Make(MSG_START_TRANSFER, 0, 0, {}, RecordOf(offer->fileId, p).Packed()));
        if (!other) continue;
        const uint64_t partner[] = {other->id};
        ctx_.SendDetails(partner, s);
        ctx_.Forward(*other, aboutMe);
    }
    // Added only after the loop, so the newcomer is not sent its own record as if it were a
    // partner.
    file.participants.push_back(me);
}

void ServerTransfers::OnStopTransfer(ServerSession& s, const ServerMsgHeader& h,
                                     std::span<const uint8_t> payload) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    auto rec = TransferRecord::Unpack(payload);
    if (!ctx_.SenderIs(s, rec->clientNumber, h, "payload offset 4")) return;
    auto it = files_.find(rec->fileId);
    if (it == files_.end()) return;
    RemoveParticipant(it, s.clientNumber);
}

// The iterator must point at a live entry and must not be used afterwards, as the file may be
// gone. A client that is not in the file changes nothing and nobody is told.
void ServerTransfers::RemoveParticipant(std::map<uint32_t, SharedFile>::iterator file,
                                        uint32_t client) {
    auto& ps = file->second.participants;
    auto me = std::find_if(ps.begin(), ps.end(),
                           [&](const Participant& p) { return p.clientNumber == client; });
    if (me == ps.end()) return;
    // The partners get the server's own record of the leaver, not what a client wrote.
    OutMsg m = ctx_.Make(MSG_STOP_TRANSFER, 0, 0, {}, RecordOf(file->first, *me).Packed());
    // The record had to be packed before this, because erasing invalidates the iterator to the
    // leaver. Sending comes after it, so the leaver does not hear its own stop.
    ps.erase(me);
    --entries_;
    if (auto mine = filesOf_.find(client); mine != filesOf_.end()) {
        mine->second.erase(file->first);
        if (mine->second.empty()) filesOf_.erase(mine);
    }
    for (const Participant& p : ps) ctx_.SendTo(p.clientNumber, m);
    // Has to be last: it destroys the participant list that the loop above walks.
    if (ps.empty()) files_.erase(file);
}

void ServerTransfers::DropTransfers(ServerSession& s) {
    auto mine = filesOf_.find(s.clientNumber);
    if (mine == filesOf_.end()) return;
    // A copy, because RemoveParticipant erases ids from the original set and drops the set itself
    // once it is empty.
    const std::set<uint32_t> ids = mine->second;
    for (uint32_t id : ids)
        if (auto it = files_.find(id); it != files_.end()) RemoveParticipant(it, s.clientNumber);
    filesOf_.erase(s.clientNumber);
}

void ServerTransfers::OnTransferProgress(ServerSession& s, const ServerMsgHeader& h,
                                         std::span<const uint8_t>) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    // The id travels in a signed field; the cast restores ids above the signed range, so -1 is
    // looked up as 4294967295.
    auto it = files_.find(static_cast<uint32_t>(h.arg1));
    if (it == files_.end()) return;
    auto& ps = it->second.participants;
    auto me = std::find_if(ps.begin(), ps.end(),
                           [&](const Participant& p) { return p.clientNumber == s.clientNumber; });
    if (me == ps.end()) return;
    // Partners get the clamped value, not the reported one: 130 becomes 100 and -5 becomes 0.
    // Reaching 100 makes the file visible to searches.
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
        // One participant at 100 percent is enough. When it leaves, the file drops out of the
        // results unless another one is complete.
        bool complete = std::any_of(f.participants.begin(), f.participants.end(),
                                    [](const Participant& p) { return p.percentage >= 100; });
        if (!complete || f.name.find(req->keyword) == std::string::npos) continue;
        FriendOffer o;
        o.fileId = id;
        o.fileName = f.name;
        o.fileSize = f.size;
        ctx_.Send(s, ctx_.Make(MSG_SEARCH_FILMS, 0, 0, {}, o.Packed()));
        // Each hit is a message of its own, sent in ascending file id order, so with more than 100
        // matches the highest ids are left out.
        if (++sent == 100) break;  // one screen of results is plenty
    }
}

void ServerTransfers::OnConnectBack(ServerSession& s, const ServerMsgHeader& h,
                                    std::span<const uint8_t> payload) {
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    // A client that names itself as receiver is treated like one that names an unconnected client:
    // the request is logged and dropped.
    ServerSession* t = h.receiver == s.clientNumber ? nullptr : ctx_.ByClient(h.receiver);
    if (!t) {
        ctx_.Log("dropped " + CodeText(h.code) + " from client " + Digits(s.clientNumber) +
                 ": no other client " + Digits(h.receiver) + " is connected");
        return;
    }
    // Only the named peer hears it, and the asker is the session's client, whatever else the
    // header held.
    ServerMsgHeader out;
    out.code = MSG_CONNECT_BACK;
    out.sender = s.clientNumber;
    out.receiver = h.receiver;
    // The payload is cut to the size of the request record, so extra bytes behind it do not reach
    // the peer.
    ctx_.Forward(*t, ctx_.Make(out, payload.first(PeerConnectRequest::kSize)));
}
