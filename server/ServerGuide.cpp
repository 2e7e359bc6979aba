/*
 * Answers requests for the programme guide and lets privileged users change it. The constructor
 * seeds the configured stations and then registers the handlers. Handlers that change something
 * pass EditAllowed first, while the two listing handlers answer whoever asks. Films and stations
 * live in store_, and nothing is cached here, so a listing shows what the store holds at that
 * moment.
 */
#include "server/ServerGuide.h"

#include "common/Gbk.h"
#include "protocol/StationRecord.h"
#include "protocol/TransferRecords.h"
#include "server/ServerAccounts.h"
#include "server/ServerTransfers.h"

ServerGuide::ServerGuide(ServerContext& ctx, AccountStore& store, const ServerConfig& config,
                         const ServerAccounts& accounts, const ServerTransfers& transfers)
    : ctx_(ctx), store_(store), accounts_(accounts), transfers_(transfers) {
    // Converted to GBK before storing, because OnStations packs the stored text as it stands.
    for (const StationConfig& sc : config.stations)
        store_.SeedStation({sc.id, Gbk::FromUtf8(sc.name), Gbk::FromUtf8(sc.address)});
    ctx_.Handle(MSG_SET_TODAY_FILM, "ServerGuide::OnSetTodayFilm", this,
                &ServerGuide::OnSetTodayFilm);
    ctx_.Handle(MSG_DELETE_TODAY_FILM, "ServerGuide::OnDeleteTodayFilm", this,
                &ServerGuide::OnDeleteTodayFilm);
    ctx_.Handle(MSG_TODAY_FILMS, "ServerGuide::OnTodayFilms", this, &ServerGuide::OnTodayFilms);
    ctx_.Handle(MSG_ADD_STATION, "ServerGuide::OnAddStation", this, &ServerGuide::OnAddStation);
    ctx_.Handle(MSG_DELETE_STATION, "ServerGuide::OnDeleteStation", this,
                &ServerGuide::OnDeleteStation);
    ctx_.Handle(MSG_TV_STATIONS, "ServerGuide::OnStations", this, &ServerGuide::OnStations);
}
bool ServerGuide::EditAllowed(ServerSession& s, const ServerMsgHeader& h) {
    // The privilege belongs to the session, so the message must first prove to come from that
    // session's own client.
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return false;
    if (accounts_.IsPrivileged(s)) return true;
    ctx_.Log("dropped " + std::to_string(h.code) + " of client " + Digits(s.clientNumber) +
             ": not privileged");
    return false;
}

void ServerGuide::OnSetTodayFilm(ServerSession& s, const ServerMsgHeader& h,
                                 std::span<const uint8_t>) {
    if (!EditAllowed(s, h)) return;
    uint32_t fileId = static_cast<uint32_t>(h.arg1);
    // The client sends only the id; name and size come from the shared file. An unknown id is
    // ignored without an answer.
    const ServerTransfers::SharedFile* file = transfers_.FindFile(fileId);
    if (!file) return;
    store_.SetTodayFilm({fileId, file->name, file->size});
    ctx_.Log("today's film " + Digits(fileId) + " set by user " + std::to_string(s.userId));
}

void ServerGuide::OnDeleteTodayFilm(ServerSession& s, const ServerMsgHeader& h,
                                    std::span<const uint8_t>) {
    if (!EditAllowed(s, h)) return;
    // The id is not looked up in transfers_, so a film can be taken off the guide after its file
    // is gone.
    store_.RemoveTodayFilm(static_cast<uint32_t>(h.arg1));
}

void ServerGuide::OnTodayFilms(ServerSession& s, const ServerMsgHeader&, std::span<const uint8_t>) {
    // One message per film: three films give three messages, an empty guide gives none.
    for (const TodayFilmRow& f : store_.TodayFilms()) {
        FriendOffer o;
        o.fileId = f.file_id;
        o.fileName = f.name;
        o.fileSize = f.size;
        ctx_.Send(s, ctx_.Make(MSG_TODAY_FILMS, 0, 0, {}, o.Packed()));
    }
}

void ServerGuide::OnAddStation(ServerSession& s, const ServerMsgHeader& h,
                               std::span<const uint8_t> payload) {
    if (!EditAllowed(s, h)) return;
    auto st = StationRecord::Unpack(payload);
    // A station needs both texts; otherwise the request is dropped without an answer.
    if (st->name.empty() || st->address.empty()) return;
    int id = store_.AddStation(st->name, st->address);
    ctx_.Log("station " + std::to_string(id) + " added by user " + std::to_string(s.userId));
}

void ServerGuide::OnDeleteStation(ServerSession& s, const ServerMsgHeader& h,
                                  std::span<const uint8_t>) {
    if (!EditAllowed(s, h)) return;
    // The client sends the id back as a 16-bit value.
    store_.RemoveStation(static_cast<int16_t>(h.arg1 & 0xFFFF));
}

void ServerGuide::OnStations(ServerSession& s, const ServerMsgHeader&, std::span<const uint8_t>) {
    for (const StationRow& row : store_.Stations()) {
        StationRecord r;
        r.stationId = row.id;
        r.name = row.name;
        r.address = row.address;
        ctx_.Send(s, ctx_.Make(MSG_TV_STATIONS, 0, 0, {}, r.Packed()));
    }
}
