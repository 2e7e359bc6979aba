/*
 * Makes the programme guide's decisions without touching a widget: which menu entries a user gets,
 * which player suits a station, whether a typed station is acceptable, and which list row an
 * arriving station belongs to. The functions work on their arguments alone. What must last between
 * passes of the download watch lies in the caller's FilmWatch, which MonitorReceive updates.
 */
#include "client/guide/GuideLogic.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Lower(std::string s) {
    // The cast matters for bytes above 127: as a negative char they would be undefined input for
    // tolower.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    // The size test comes first, as the subtraction below would wrap around for a suffix longer
    // than the text.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Trim(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    // For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2. GBK
    // trail bytes start at 0x40, so cutting these blanks cannot split a character.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::vector<MenuEntry> WithTodayFilmEntry(std::vector<MenuEntry> menu, bool privileged) {
    if (privileged) {
        // Id 0 with an empty text is the separator.
        menu.push_back({0, ""});
        menu.push_back({kCmdSetTodayMovie, "设为今日影视"});
    }
    return menu;
}

std::vector<MenuEntry> FilmPageMenu(bool privileged) {
    std::vector<MenuEntry> menu{{kCmdGuidePlay, "播放"}};
    if (privileged) menu.push_back({kCmdDelTodayMovie, "删除今日影视"});
    return menu;
}

std::vector<MenuEntry> StationPageMenu(bool privileged) {
    std::vector<MenuEntry> menu{{kCmdGuidePlay, "播放"}};
    if (privileged) {
        menu.push_back({kCmdAddStation, "添加"});
        menu.push_back({kCmdDeleteStation, "删除"});
    }
    return menu;
}

std::vector<int> MenuIds(const std::vector<MenuEntry>& menu) {
    std::vector<int> ids;
    for (const MenuEntry& e : menu) ids.push_back(e.id);
    return ids;
}

std::string ChosenText(const std::string& name) {
    return "您已经选择 " + name + " 播放，请耐心等待一会...";
}

StationPlayer ChooseStationPlayer(const std::string& address) {
    const std::string a = Lower(address);
    if (StartsWith(a, "rtsp://") || EndsWith(a, ".rm")) return StationPlayer::kRealPlayer;
    if (StartsWith(a, "[web]")) return StationPlayer::kWebPage;
    return StationPlayer::kMediaPlayer;
}

// Cuts five characters without checking that they are "[WEB]", so it is meant for addresses
// classed as kWebPage. "[WEB]abc" gives "abc"; five characters or fewer give an empty text.
std::string WebPageOf(const std::string& address) {
    return address.size() > 5 ? address.substr(5) : std::string();
}

// The name is checked first, so two blank fields report the name. On refusal the record stays
// empty.
NewStation MakeNewStation(const std::string& nameGbk, const std::string& addressGbk) {
    NewStation out;
    const std::string name = Trim(nameGbk), address = Trim(addressGbk);
    if (name.empty()) {
        out.refusal = kTextNameEmpty;
        return out;
    }
    if (address.empty()) {
        out.refusal = kTextAddressEmpty;
        return out;
    }
    StationRecord r;
    r.name = name;
    r.address = address;
    // The record as it goes out (cut to its fields), so the list shows what the server keeps.
    out.record = StationRecord::Unpack(r.Packed());
    return out;
}

int MatchingStation(const std::vector<StationRecord>& list, const StationRecord& station) {
    for (size_t i = 0; i < list.size(); ++i) {
        const StationRecord& s = list[i];
        // An id of 0 means none was given yet, so it must not match by id; two such stations would
        // otherwise count as the same.
        if (station.stationId != 0 && s.stationId == station.stationId) return int(i);
        // With rows of ids 7 and 0, an arriving station 9 that has the second row's name and
        // address returns 1.
        if (s.stationId == 0 && s.name == station.name && s.address == station.address)
            return int(i);
    }
    return -1;
}

bool HasFilm(const std::vector<FriendOffer>& list, uint32_t fileId) {
    for (const FriendOffer& f : list)
        if (f.fileId == fileId) return true;
    return false;
}

bool PlaysExternally(const std::string& path) {
    const std::string p = Lower(path);
    return EndsWith(p, ".asf") || EndsWith(p, ".wmv");
}

std::string MonitorReceive(const FilmJobView& job, FilmWatch& watch) {
    const DownloadWatchStep step = WatchDownload({job.wholeFile, job.complete, watch.ready,
                                                  job.prefixEnd, watch.startCount, job.received,
                                                  watch.lastReceived});
    watch.ready = step.ready;
    // Moves only when the step asks for it, so the next pass may compare with an older count than
    // that of the previous pass.
    if (step.remember) watch.lastReceived = job.received;
    return step.status.value_or(std::string());
}

ServerMsgHeader GuideHeader(uint16_t code, uint32_t self, int32_t arg1) {
    return MakeServerMsgHeader(code, arg1, 0, {}, self);
}
