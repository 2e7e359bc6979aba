#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/media/DownloadPlayback.h"
#include "client/transfer/TransferListLogic.h"
#include "protocol/ServerMsg.h"
#include "protocol/StationRecord.h"
#include "protocol/WireRecords.h"

// What the programme guide decides without its widgets: the pages' menus, the choice of player
// for a station, the film page's buffering watch (over DownloadPlayback.h), and the server messages
// of the guide. Texts are UTF-8.

// ---- commands
inline constexpr int kCmdSetTodayMovie = 123;  // "设为今日影视" of the transfer lists
inline constexpr int kCmdGuidePlay = 124;      // "播放"
inline constexpr int kCmdAddStation = 125;     // "添加"
inline constexpr int kCmdDeleteStation = 126;  // "删除"
inline constexpr int kCmdDelTodayMovie = 127;  // "删除今日影视"
inline constexpr int kCmdFullScreen = 1067;    // "全屏"

// A transfer list's menu with, for privileged users, a separator and "设为今日影视" at its end.
std::vector<MenuEntry> WithTodayFilmEntry(std::vector<MenuEntry> menu, bool privileged);
// What a transfer list needs for 123: whether the user may use it, and the guide's
// SetTodayMovie (1128, then the list asked again).
struct TodayFilmCommand {
    std::function<bool()> privileged;
    std::function<void(uint32_t fileId)> set;
    bool Offered() const { return privileged && privileged() && set; }
};

// The pages' pop-up menus: only "播放" for other users.
std::vector<MenuEntry> FilmPageMenu(bool privileged);
std::vector<MenuEntry> StationPageMenu(bool privileged);
// The command ids of a menu (separators as 0).
std::vector<int> MenuIds(const std::vector<MenuEntry>& menu);

// A privileged user administers every room (the own profile's administered room is -1).
inline bool IsPrivilegedUser(const UserInfo& own) { return own.adminRoom == -1; }

// ---- texts
inline constexpr const char* kTextNoFilmChosen = "您还没有选择电影播放，请双击选择要播放的电影。";
inline constexpr const char* kTextNoStationChosen = "您还没有选择电台，请点击选择要播放的电台。";
inline constexpr const char* kTextChooseStation = "请选择电台！";
inline constexpr const char* kTextNameEmpty = "名称不能空！";
inline constexpr const char* kTextAddressEmpty = "地址不能空！";
// "您已经选择 <name> 播放，请耐心等待一会..."
std::string ChosenText(const std::string& name);

// ---- stations
enum class StationPlayer {
    kRealPlayer,   // "rtsp://" addresses and ".rm" files: the embedded player 1142
    kWebPage,      // "[WEB]" + address: a web page
    kMediaPlayer,  // everything else: the second embedded player 1147
};
StationPlayer ChooseStationPlayer(const std::string& address);
// The page of a "[WEB]" address (without its first 5 characters).
std::string WebPageOf(const std::string& address);

// The new station of dialog 228 from what was typed (trimmed); the refusal text when a field is
// empty.
struct NewStation {
    std::optional<StationRecord> record;
    const char* refusal = nullptr;
};
NewStation MakeNewStation(const std::string& nameGbk, const std::string& addressGbk);

// The row a station arriving from the server stands for: the one with its id, or the one added
// here and shown at once (id 0) with its name and address; -1 when it is new. Refreshes that
// overlap would otherwise list a station twice.
int MatchingStation(const std::vector<StationRecord>& list, const StationRecord& station);

// ---- today's films
// Whether the list holds the film already (refreshes may overlap).
bool HasFilm(const std::vector<FriendOffer>& list, uint32_t fileId);
// A film file the desktop's external player takes instead of the embedded one (.asf, .wmv).
bool PlaysExternally(const std::string& path);


// The current job as the status watch reads it.
struct FilmJobView {
    bool wholeFile = false;  // the whole file was at hand when it was chosen
    bool complete = false;
    int32_t prefixEnd = -1;  // index of the last pack of the unbroken run from the start
    uint32_t received = 0;   // packs received
};

// The film page's state that the watch, the start step and the timer share.
struct FilmWatch {
    bool ready = false;
    int32_t startCount = 0;     // the job's prefix end when the film was chosen
    uint32_t lastReceived = 0;  // packs received at the last report
};

// One pass of the status watch (every 5 s, WatchDownload counting the buffer from the start
// count): sets ready, returns the message line's new text (empty: leave it).
std::string MonitorReceive(const FilmJobView& job, FilmWatch& watch);
// The page's play states.
inline constexpr int kFilmWaiting = 3, kFilmPlaying = 2;

// ---- server messages, with the own client number at offset 32
ServerMsgHeader GuideHeader(uint16_t code, uint32_t self, int32_t arg1 = 0);
