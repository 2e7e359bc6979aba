/*
 * Turns transfer numbers and row states into the texts, menus and row changes that the lists
 * display, without touching a widget. Percentages, rates and sizes share one printf helper. State
 * lives in two places only: the rate table keeps one received count per file id between refreshes,
 * and the search results keep films in arrival order. The other functions depend on their
 * arguments alone.
 */
#include "client/transfer/TransferListLogic.h"

#include <cstdio>

namespace {

std::string Format(const char* fmt, double value) {
    char buf[64];
    // `fmt` must consume exactly one double. A result longer than 63 characters is cut, not
    // written past the buffer.
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

}  // namespace

std::string PercentText(float percent) {
    std::string text = Format("%0.2f", percent) + "%";
    // Rounding can print 100 before the last pack is in; only a complete job shows 100 %.
    if (text == "100.00%") text = "99.99%";
    return text;
}

std::string LoadedPercentText(float percent) { return Format("%0.2f", percent); }

// Halved because the count spans two seconds: 300 packs give "150 k/s".
std::string RateText(uint32_t packs) { return Format("%0.0f", packs * 0.5) + " k/s"; }

std::string SizeText(uint32_t bytes) { return Format("%0.2f", bytes / 1048576.0) + "MB"; }

// Ids from 0x80000000 up print as negative numbers: 4294967295 becomes "-1".
std::string FileIdText(uint32_t fileId) { return std::to_string(static_cast<int32_t>(fileId)); }

std::string TransferTipText(const std::string& localPath,
                            const std::vector<TransferRecord>& partners) {
    std::string text = localPath;
    text += "\n连接数：" + std::to_string(partners.size());
    for (const TransferRecord& p : partners)
        text += "\n" + std::to_string(p.clientNumber) + ": " + Format("%0.0f", p.percentage) + "%";
    return text;
}

DownRowUpdate DownRateTable::Refresh(const DownRowState& row) {
    DownRowUpdate out;
    if (row.complete) {
        // The icon is what makes the finish happen once: the caller has to store the returned icon
        // in the row, or the next refresh would ask for the report again.
        if (row.icon != kIconFinished) {
            out.icon = kIconFinished;
            out.percent = kTextFinishedPercent;
            out.rate = kTextNoRate;
            out.sendFinished = true;
        }
        return out;
    }
    auto it = last_.find(row.fileId);
    // With no earlier count, a difference from zero would show everything received so far as one
    // burst.
    if (it == last_.end()) {
        last_[row.fileId] = row.received;
        return out;
    }
    // A count that went down (a job made again) shows no rate rather than a huge one.
    uint32_t packs = row.received >= it->second ? row.received - it->second : 0;
    out.rate = RateText(packs);
    // Stored even after a drop, so the next rate starts from the lower count: 100, then 30, gives
    // "0 k/s", and a following 50 gives "10 k/s".
    it->second = row.received;
    out.percent = PercentText(row.percent);
    return out;
}

std::vector<MenuEntry> DownListMenu(bool rowHit) {
    if (!rowHit) return {{kCmdFilmSearch, "电影搜索"}};
    return {{kCmdStartTrans, "开始下载"}, {kCmdStopTrans, "停止下载"},
            {kCmdDelTrans, "删除下载"},   {0, ""},
            {kCmdFilmSearch, "电影搜索"}, {kCmdPlay, "电影播放"},
            {kCmdOpenFolder, "浏览目录"}};
}

std::vector<MenuEntry> ShareListMenu() {
    return {{kCmdDelTrans, "删除共享"}, {kCmdFilmShare, "添加共享"}};
}

std::vector<MenuEntry> SearchListMenu(bool rowSelected) {
    if (!rowSelected) return {};
    return {{kCmdDownLoad, "下载"}};
}

std::string FolderOfPath(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool FilmSearchResults::Add(const FriendOffer& film) {
    if (Find(film.fileId)) return false;
    films_.push_back(film);
    return true;
}

// The pointer refers into `films_`, so a later Add or Clear can invalidate it.
const FriendOffer* FilmSearchResults::Find(uint32_t fileId) const {
    for (const FriendOffer& f : films_)
        if (f.fileId == fileId) return &f;
    return nullptr;
}

FilmSearchRecord MakeFilmSearch(const std::string& keywordGbk) {
    constexpr size_t kMax = FilmSearchRecord::kKeywordSize - 1;
    size_t end = 0;
    // A GBK character is one byte below 0x81, else two: stop before one that does not fit.
    while (end < keywordGbk.size()) {
        size_t width = static_cast<unsigned char>(keywordGbk[end]) >= 0x81 ? 2 : 1;
        // After 30 ASCII bytes a two-byte character would end at 32, so the keyword stays at 30.
        // The second test drops a lead byte whose partner is missing at the end.
        if (end + width > kMax || end + width > keywordGbk.size()) break;
        end += width;
    }
    FilmSearchRecord record;
    record.keyword = keywordGbk.substr(0, end);
    return record;
}
