#include "client/rooms/FullCinemaLogic.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "client/session/AccountRules.h"

namespace {

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    const std::string s(suffix);
    if (text.size() < s.size()) return false;
    return std::equal(s.begin(), s.end(), text.end() - long(s.size()), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

}  // namespace

std::optional<const char*> MovieNameRefusal(const std::string& path, bool opens,
                                            const std::string& nameGbk) {
    if (path.empty()) return "请选择您要播放的电影文件！";
    if (!opens) return "电影文件不存在！";
    if (nameGbk.empty()) return "电影名称不能空！";
    if (nameGbk.size() > kFilmNameMax) return "电影名称太长！";
    return std::nullopt;
}

std::string MovieNameFromPath(const std::string& pathGbk) {
    std::string name = pathGbk;
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    while (!name.empty() && name.back() == '.') name.pop_back();
    return CutGbk(name, kFilmNameMax);
}

bool PlaysExternally(const std::string& path, bool memberSide) {
    return EndsWithNoCase(path, ".asf") || (memberSide && EndsWithNoCase(path, ".wmv"));
}

int BufferPercent(int32_t prefixEnd, int32_t bufferStart) {
    // A run that has not grown since the player's last change (or not begun) is 0 %, not the
    // wrapped-around full bar an unsigned difference would give.
    if (prefixEnd <= bufferStart) return 0;
    const double percent =
        static_cast<double>(static_cast<uint32_t>(prefixEnd - bufferStart)) * 0.00019952115 * 100;
    return std::min(100, static_cast<int>(percent));
}

std::string BufferingText(int percent, int speedKbPerSecond) {
    char text[96];
    std::snprintf(text, sizeof text, "缓冲 %d%s     下载速度：%d%s", percent, "%",
                  speedKbPerSecond, "k/s");
    return text;
}

MonitorStep DecideMonitor(const MonitorInput& in) {
    MonitorStep out;
    if (!in.hasTransfer) {
        out.sleepMs = kMonitorIdleMs;
        return out;
    }
    out.sleepMs = kMonitorPassMs;
    if (in.wholeFile) {
        out.ready = true;
        return out;
    }
    out.ready = in.ready;
    if (in.complete) {
        out.ready = true;
        out.status = kTextDownloaded;
        return out;
    }
    if (!out.ready && in.prefixEnd >= kPlayablePrefixEnd) out.ready = true;
    const uint32_t last = in.haveLast ? in.lastReceived : in.received;
    const int speed = in.received > last ? static_cast<int>((in.received - last) / 5) : 0;
    if (speed != 0)
        out.status = BufferingText(BufferPercent(in.prefixEnd, in.bufferStart), speed);
    else if (!out.ready)
        out.status = kTextConnecting;
    out.remember = in.received;
    out.haveLast = true;
    return out;
}

bool RewindDue(int playRequest, bool receivingTransfer, int32_t prefixEnd, int32_t bufferStart,
               int playState) {
    return playRequest != kPlayRequestWaiting && receivingTransfer &&
           int64_t(prefixEnd) - bufferStart > kRewindPacks && (playState == 1 || playState == 2);
}

int RewindPosition(int position) { return std::max(0, position - 10); }

std::optional<bool> StatusVisibleAfter(int state) {
    if (state == 3) return false;
    if (state == 0 || state == 2 || state == 5) return true;
    return std::nullopt;
}

OfferChoice ConfirmOutcome(bool accepted, int choice) {
    if (!accepted) return OfferChoice::kIgnore;
    return choice == 1 ? OfferChoice::kKeepOld : OfferChoice::kDropOld;
}

bool OfferNeedsConfirm(bool hasTransfer, bool receiving, uint32_t transferId, uint32_t offerId) {
    return hasTransfer && receiving && transferId != offerId;
}

FullTokenOutcome DecideFullToken(const std::vector<TokenEntry>& queue, uint32_t ownClient,
                                 uint32_t previousHolder) {
    FullTokenOutcome out;
    if (queue.empty()) return out;
    out.holder = queue.front().clientNumber;
    out.selfHolds = out.holder == ownClient && ownClient != 0;
    if (out.selfHolds) {
        out.startFilm = out.holder != previousHolder;
        out.fileEnabled = out.startFilm;
    } else {
        out.askFilmOffer = previousHolder == 0;
    }
    return out;
}

