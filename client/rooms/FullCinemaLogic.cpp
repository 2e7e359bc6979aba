/*
 * Decides, from plain arguments and without keeping state, how a film is named, where it plays,
 * what an incoming offer leads to and what a token list changes. The functions that propose and
 * check a name share the limit kFilmNameMax. For offers, OfferNeedsConfirm says whether to ask,
 * and ConfirmOutcome turns the answer into a choice.
 */
#include "client/rooms/FullCinemaLogic.h"

#include <algorithm>
#include <cctype>

#include "client/session/AccountRules.h"

namespace {

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    const std::string s(suffix);
    // Without this check a text shorter than the suffix would put the start of the comparison
    // before its first character.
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

// Only the last extension goes: "D:\films\a.b.avi" gives "a.b". A bare ".avi" leaves an empty
// name, which MovieNameRefusal turns down.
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
        // A repeated list with this client still in front, say previous holder 7 and own number 7,
        // must not start the film again.
        out.startFilm = out.holder != previousHolder;
        out.fileEnabled = out.startFilm;
    } else {
        out.askFilmOffer = previousHolder == 0;
    }
    return out;
}

