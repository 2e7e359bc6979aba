#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/TransferRecords.h"
#include "protocol/WireRecords.h"

// What the downloads list, the shared-file list and the search window show and decide, without
// their widgets. Texts are UTF-8.

// Row icons of both lists (one image list, five images).
enum TransferIcon : int {
    kIconStopped = 0,  // a stopped download; every share
    kIconRunning = 1,
    kIconForbidden = 3,  // the server or a peer forbade the transfer
    kIconFinished = 4,
};
inline constexpr int kTransferIconCount = 5;

// ---- texts

// The downloads list's progress column while a download runs: "%0.2f%", but never "100.00%"
// before the job is complete ("99.99%").
std::string PercentText(float percent);
// The progress column of a row made when the saved jobs are loaded: "%0.2f".
std::string LoadedPercentText(float percent);
// The rate column from the packs received in the last 2 s (a pack is 1 kilobyte): "%0.0f k/s".
std::string RateText(uint32_t packsSinceLastRefresh);
// The search list's size column: megabytes as "%0.2fMB".
std::string SizeText(uint32_t bytes);
// A file id as "%d" (the id read as a signed 32-bit number, as the old lists printed it).
std::string FileIdText(uint32_t fileId);

inline constexpr const char* kTextFinishedPercent = "100%";
inline constexpr const char* kTextNoRate = "0 k/s";
inline constexpr const char* kTextStartPercent = "0%";

// The tool tip over a row: the local path, "连接数：" with the number of partners, then one line
// per partner with its client number and percentage ("%0.0f%").
std::string TransferTipText(const std::string& localPath,
                            const std::vector<TransferRecord>& partners);

// ---- the refresh of the downloads list (every 2000 ms)

// One row as the refresh sees it.
struct DownRowState {
    uint32_t fileId = 0;
    bool complete = false;
    uint32_t received = 0;  // present packs
    float percent = 0;
    int icon = kIconStopped;
};

// What the refresh changes on one row; empty texts are left as they are.
struct DownRowUpdate {
    std::optional<int> icon;  // redraw with this icon
    std::string percent;
    std::string rate;
    bool sendFinished = false;  // the job's progress report (1127) goes out
};

// The rate table: file id -> received count at the last refresh.
class DownRateTable {
public:
    // A row made by the loading of saved jobs: its count is known from the start.
    void Seed(uint32_t fileId, uint32_t received) { last_[fileId] = received; }
    void Forget(uint32_t fileId) { last_.erase(fileId); }
    bool Has(uint32_t fileId) const { return last_.count(fileId) != 0; }

    // The refresh of one row: a complete job is shown finished once (and reports its 100 once);
    // the first refresh of a running one only notes its count; later ones show the rate and
    // the percentage.
    DownRowUpdate Refresh(const DownRowState& row);

private:
    std::map<uint32_t, uint32_t> last_;
};

// ---- menus

// One menu entry; id 0 is a separator.
struct MenuEntry {
    int id = 0;
    const char* text = "";
    // By the text, not its address: equal literals need not share one.
    bool operator==(const MenuEntry& o) const {
        return id == o.id && std::string_view(text) == std::string_view(o.text);
    }
};

inline constexpr int kCmdStartTrans = 102;
inline constexpr int kCmdStopTrans = 103;
inline constexpr int kCmdDelTrans = 104;
inline constexpr int kCmdDownLoad = 105;
inline constexpr int kCmdOpenFolder = 106;
inline constexpr int kCmdPlay = 124;
inline constexpr int kCmdFilmSearch = 32802;
inline constexpr int kCmdFilmShare = 32803;

// The downloads list's right-click menu: with no row hit only the search.
std::vector<MenuEntry> DownListMenu(bool rowHit);
std::vector<MenuEntry> ShareListMenu();
// The search list's menu: "下载" when a row is selected, else none.
std::vector<MenuEntry> SearchListMenu(bool rowSelected);

// ---- refusals (message box texts)

inline constexpr const char* kTextChooseFile = "请选择文件！";
inline constexpr const char* kTextAlreadyListed = "文件已经在下载列表！";
inline constexpr const char* kTextAlreadyShared = "该文件已经共享!";
inline constexpr const char* kTextForbiddenWords = "有不文明或受禁止文字！";
inline constexpr const char* kTextCannotOpen = "文件无法打开,可能文件不存在或正在使用！";
inline constexpr const char* kTextTooLarge = "文件太大(4GB或以上),无法共享！";
inline constexpr const char* kCaptionWarning = "警告";
inline constexpr const char* kCaptionConfirm = "确认";
inline constexpr const char* kAskDeleteDownload =
    "删除下载？下载完成的文件保留，未完成的文件将被删除！";
inline constexpr const char* kAskDeleteShareFiles = "是否删除磁盘文件？点“是”删除，点“否”不删除！";

// The folder of a path up to and with its last '/', "" when it has none ("浏览目录").
std::string FolderOfPath(const std::string& path);

// ---- the search window's results

// The film records received since the last search, one per file id, in arrival order.
class FilmSearchResults {
public:
    // False (and nothing kept) when a result with the same file id is already there.
    bool Add(const FriendOffer& film);
    void Clear() { films_.clear(); }
    const std::vector<FriendOffer>& Films() const { return films_; }
    const FriendOffer* Find(uint32_t fileId) const;

private:
    std::vector<FriendOffer> films_;
};

// The search record of a keyword (GBK): cut to 31 bytes, never in the middle of a character.
FilmSearchRecord MakeFilmSearch(const std::string& keywordGbk);
