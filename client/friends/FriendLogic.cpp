/*
 * Holds the rules of friend search, friend names and the chat's answer links, apart from any
 * window. NoticeLine turns a friend's request into a line with an accept and a reject link; a
 * click comes back as a URL that ParseAnswerLink takes apart, after which AnswerCode gives the
 * message code and AnsweredLine the text for the chat. The link formats in NoticeLine and the
 * parser must therefore change together. Only RequestTokens keeps state, behind its own lock: Make
 * issues a token and Take uses it up.
 */
#include "client/friends/FriendLogic.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "client/session/AccountRules.h"
#include "client/session/Regions.h"
#include "common/Gbk.h"
#include "protocol/ServerMsg.h"

// ---------------------------------------------------------------- search

std::string FillExactSearch(const SearchForm& form, SearchRequest& request) {
    // An empty result means success, other texts are the message to show. Both tests come before
    // the first write, so a rejected form leaves `request` untouched.
    const std::string number = TrimBlanks(form.number);
    if (!std::all_of(number.begin(), number.end(),
                     [](unsigned char c) { return std::isdigit(c); }))
        return "账号输入错误！";
    const std::string nickname = TrimBlanks(form.nickname);
    // Row 0 of a list, or a negative row for no selection, counts as no condition; at least one
    // field must be set.
    if (number.empty() && nickname.empty() && form.sexRow <= 0 && form.ageRow <= 0 &&
        form.provinceRow <= 0 && form.cityRow <= 0)
        return "请选择查询条件！";
    // The low 16 bits of the number typed, however long it is.
    uint32_t id = 0;
    // Masking at each step gives the same low bits as masking at the end, but cannot overflow:
    // 70000 becomes 4464 (70000 - 65536). An empty number gives 0.
    for (char c : number) id = (id * 10 + uint32_t(c - '0')) & 0xFFFF;
    request.mode = 1;
    request.userId = static_cast<uint16_t>(id);
    // The clamp turns a negative row, no selection, into 0 and holds a row past the end at the
    // last value.
    request.sex = static_cast<uint8_t>(std::clamp(form.sexRow, 0, 2));
    request.ageBand = static_cast<uint16_t>(std::clamp(form.ageRow, 0, 5));
    // The first row is sent as -1, so the first province, row 1, becomes 0 and row 5 becomes 4.
    request.province = static_cast<int16_t>(form.provinceRow > 0 ? form.provinceRow - 1 : -1);
    // A city counts only together with a province: city row 3 with province row 0 is sent as -1.
    request.city = static_cast<int16_t>(
        form.provinceRow > 0 && form.cityRow > 0 ? form.cityRow - 1 : -1);
    request.pagingKey = 0;
    request.nickname = CutGbk(Gbk::FromUtf8(nickname), SearchRequest::kNicknameSize);
    return {};
}

// Only these two fields are set; the exact-search fields keep whatever the caller left in them.
void FillOnlineSearch(SearchRequest& request) {
    request.mode = 0;
    request.pagingKey = 0;
}

std::optional<SearchPage> ReadSearchPage(std::span<const uint8_t> area) {
    auto results = UnpackSearchResults(area);
    // The first record speaks for the page: when its user id is not positive, the page counts as
    // empty, the same result as an area that cannot be read.
    if (!results || (*results)[0].userId <= 0) return std::nullopt;
    SearchPage page;
    page.lowest = (*results)[0].userId;
    // Both bounds start at the first id and widen with the rows: ids 30, 12 and 45 give lowest 12
    // and highest 45, whatever their order.
    page.highest = page.lowest;
    for (const SearchResult& r : *results) {
        // A blank record is passed over and does not end the page, so later rows still show.
        if (r.userId <= 0) continue;
        SearchRow row;
        row.userId = r.userId;
        row.nickname = Gbk::ToUtf8(r.nickname);
        row.marked = r.marker != 0;
        row.age = r.age;
        // Results count provinces from 1 (北京 = 1); 国外 is not shown.
        if (r.province >= 1 && r.province <= 34) row.from = ProvinceName(r.province);
        page.highest = std::max(page.highest, row.userId);
        page.lowest = std::min(page.lowest, row.userId);
        page.rows.push_back(std::move(row));
    }
    return page;
}

// An empty result lets the request go on. The missing choice is tested first, so an id of 0 is not
// compared with the user's own.
std::string AddFriendRefusal(int chosenUserId, int ownUserId, bool alreadyFriend) {
    if (chosenUserId <= 0) return "没有选择用户！";
    if (chosenUserId == ownUserId) return "不能添加自己为好友！";
    if (alreadyFriend) return "用户已经在好友列表！";
    return {};
}

std::optional<std::string> FriendEntryName(const std::string& edited) {
    const size_t first = edited.find_first_not_of(" \t\r\n");
    // Past this test there is at least one character that is not blank, so the search for the last
    // one succeeds.
    if (first == std::string::npos) return std::nullopt;
    const size_t last = edited.find_last_not_of(" \t\r\n");
    // For "  Li Na " first is 2 and last is 6, so 5 characters remain and the inner space stays.
    // The limit of 20 counts GBK bytes, which is 10 Chinese characters.
    return CutGbk(Gbk::FromUtf8(edited.substr(first, last - first + 1)), 20);
}

std::string AgreeText(int requester, const std::string& reason) {
    return std::to_string(requester) + " 要求加你为好友。\n\n理由：" + reason;
}

// ---------------------------------------------------------------- links

bool LooksLikeNumber(const std::string& text) {
    // A loose test of the characters, not of their order: "12", "-3.5" and "1e3" pass, but so do
    // "-" and "E", which NumberAfter has to catch.
    if (text.empty()) return false;
    int dots = 0;
    for (char c : text) {
        if (c == '.') ++dots;
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-' &&
            c != 'e' && c != 'E')
            return false;
    }
    return dots <= 1;
}

namespace {

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` cannot
    // loop for ever.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The trimmed text between the next '?' after `from` and the next '|' after it, read as the
// links' number; false when it is missing or not a number.
bool NumberAfter(const std::string& url, size_t from, int& number, size_t& question,
                 size_t& bar) {
    // `question` and `bar` are handed back because the caller cuts its token at one of them.
    question = url.find('?', from);
    if (question == std::string::npos) return false;
    bar = url.find('|', question);
    if (bar == std::string::npos) return false;
    std::string text = TrimBlanks(url.substr(question + 1, bar - question - 1));
    if (!LooksLikeNumber(text)) return false;
    // std::stod throws on what LooksLikeNumber lets through without a value, such as "-", and on
    // numbers too large for a double; both count as no number.
    try {
        number = static_cast<int>(std::stod(text));
    } catch (...) {
        return false;
    }
    return true;
}

std::string KeyAfterBar(const std::string& s) {
    size_t bar = s.find('|');
    return bar == std::string::npos ? std::string() : s.substr(bar + 1);
}

}  // namespace

// Finds the first known marker anywhere in the URL, so text before the '#' does no harm, and reads
// the rest by the marker's own format. nullopt means no marker, or one whose number or folder is
// missing.
std::optional<AnswerLink> ParseAnswerLink(const std::string& raw) {
    // Upper-casing lets markers match in either case and turns "%7c" into the one spelling
    // replaced below. The keys survive it because RequestTokens::Make uses capital hex digits.
    std::string url = raw;
    std::transform(url.begin(), url.end(), url.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    ReplaceAll(url, "%20", " ");
    // A link may come back with its bar escaped.
    ReplaceAll(url, "%7C", "|");

    struct Marker {
        const char* text;
        LinkAction action;
    };
    static const Marker kMarkers[] = {
        {"#AGREE_PLAY_MOVIE", LinkAction::AgreePlayMovie},
        {"#REJECT_PLAY_MOVIE", LinkAction::RejectPlayMovie},
        {"#AGREE_VIDEO", LinkAction::AgreeVideo},
        {"#REJECT_VIDEO", LinkAction::RejectVideo},
        {"#AGREE_AUDIO", LinkAction::AgreeAudio},
        {"#REJECT_AUDIO", LinkAction::RejectAudio},
        {"#AGREE_TRANS_FILE", LinkAction::AgreeTransFile},
        {"#REJECT_TRANS_FILE", LinkAction::RejectTransFile},
        {"#BROWSE_DIR", LinkAction::BrowseDir},
    };
    for (const Marker& m : kMarkers) {
        size_t at = url.find(m.text);
        if (at == std::string::npos) continue;
        AnswerLink link{m.action};
        size_t question = 0, bar = 0;
        switch (m.action) {
            case LinkAction::AgreePlayMovie:
                if (!NumberAfter(url, at, link.number, question, bar)) return std::nullopt;
                // "#AGREE_PLAY_MOVIE?7|AB" gives number 7, token "|AB" and key "AB". The reject
                // link of the same line ends in the same "|AB".
                link.token = url.substr(bar);
                break;
            case LinkAction::AgreeTransFile:
            case LinkAction::RejectTransFile:
                if (!NumberAfter(url, at, link.number, question, bar)) return std::nullopt;
                // "#REJECT_TRANS_FILE?7|AB" gives number 7 and token "?7|AB". The accept link
                // carries the same text, so either click yields the token of the one line.
                link.token = url.substr(question);
                break;
            case LinkAction::BrowseDir: {
                // The folder as written, before upper-casing.
                std::string dir = raw;
                ReplaceAll(dir, "%20", " ");
                question = dir.find('?');
                // The '?' has to follow the marker in `url`, while the cut uses the position in
                // `dir`, which kept its letter case.
                if (url.find('?', at) == std::string::npos || question == std::string::npos)
                    return std::nullopt;
                link.dir = dir.substr(question + 1);
                // Returns early, so a folder link has neither token nor key, and a '|' in the
                // folder's name is left alone.
                return link;
            }
            default:
                // These links carry no number: "#AGREE_VIDEO|AB" is kept whole as the token, and
                // the key is "AB".
                link.token = url.substr(at);
                break;
        }
        // The key is what follows the first bar of the token, or empty when the link has none.
        link.key = KeyAfterBar(link.token);
        return link;
    }
    return std::nullopt;
}

std::string RequestTokens::Make() {
    static thread_local std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string token;
    std::lock_guard guard(lock_);
    // Draws again while the token is still live, so no two open requests share one. Test and
    // insert happen under one lock, so this also holds between threads.
    do {
        token.clear();
        for (int i = 0; i < 32; ++i) token += "0123456789ABCDEF"[digit(device)];
    } while (live_.count(token));
    live_.insert(token);
    return token;
}

bool RequestTokens::Take(const std::string& token) {
    std::lock_guard guard(lock_);
    // Looking up and removing are one step: of two clicks on the same request, or on its accept
    // and reject links, only the first gets true.
    return live_.erase(token) > 0;
}

size_t RequestTokens::Live() const {
    std::lock_guard guard(lock_);
    return live_.size();
}

// ---------------------------------------------------------------- lines

namespace {

// `html` goes in as it stands, so names and other plain text must be escaped by the caller.
std::string Small(const std::string& html) { return "\n<font size=2>" + html + "</font>\n"; }

}  // namespace

bool NoticeShowsWindow(uint16_t code) {
    // Chat text, requests and the friend's file answers bring up the window. Answers to film,
    // video and audio requests do not, nor does the end of a film.
    return code == MSG_FRIEND_CHAT || code == MSG_FILE_OFFER || code == MSG_FILM_OFFER ||
           code == MSG_VIDEO_REQUEST || code == MSG_AUDIO_REQUEST || code == MSG_FILE_ACCEPTED ||
           code == MSG_FILE_REFUSED || code == MSG_FILE_FINISHED;
}

std::string NoticeLine(uint16_t code, const std::string& name, int number,
                       const std::string& text, const std::string& token, bool filmActive) {
    const std::string n = std::to_string(number);
    // Both links carry the same token, so whichever is clicked answers the same request.
    auto ask = [&](const std::string& what, const std::string& agree, const std::string& reject) {
        return Small(name + what + "<a href='" + agree + "'>接受</a>还是<a href='" + reject +
                     "'>拒绝</a>？");
    };
    switch (code) {
        case MSG_FRIEND_CHAT:
            return name + "说：\n  " + text + "\n";
        case MSG_FILE_OFFER:
            // With number 7 and token AB the accept link reads "#AGREE_TRANS_FILE?7|AB". The
            // parser needs both the '?' and the '|' around the number.
            return ask(" 要传送文件 " + text + "给你，你是", "#AGREE_TRANS_FILE?" + n + "|" + token,
                       "#REJECT_TRANS_FILE?" + n + "|" + token);
        // Only the accept link carries the number; the parser treats the film's reject link as one
        // without a number.
        case MSG_FILM_OFFER:
            return ask(" 想播放视频给你看，你是", "#AGREE_PLAY_MOVIE?" + n + "|" + token,
                       "#REJECT_PLAY_MOVIE|" + token);
        case MSG_FILM_ACCEPTED:
            return Small(name + " 接受了你的视频播放。");
        case MSG_FILM_REJECTED:
            // Without a film running there is nothing to tell, and the empty string stands for no
            // line.
            return filmActive ? Small(name + " 拒绝了你的视频播放。") : std::string();
        case MSG_VIDEO_REQUEST:
            return ask(" 申请你打开视频，你是", "#AGREE_VIDEO|" + token, "#REJECT_VIDEO|" + token);
        case MSG_AUDIO_REQUEST:
            return ask(" 申请你打开音频，你是", "#AGREE_AUDIO|" + token, "#REJECT_AUDIO|" + token);
        case MSG_VIDEO_ACCEPTED:
        case MSG_AUDIO_ACCEPTED:
            return Small(name + " 接受了你的要求。");
        case MSG_VIDEO_REJECTED:
        case MSG_AUDIO_REJECTED:
            return Small(name + " 拒绝了你的要求。");
        case MSG_FILM_STOPPED:
            return filmActive ? Small(name + " 停止了视频播放。") : std::string();
        case MSG_FILE_ACCEPTED:
            return Small(name + " 接受了文件" + text);
        case MSG_FILE_REFUSED:
            return Small(name + " 拒绝了文件" + text);
        default:
            // A finished file comes here too: its text is already the full line made by
            // FinishedLine and must not be wrapped again.
            return text;
    }
}

std::string AnsweredLine(const AnswerLink& link, const std::string& name,
                         const std::string& fileName) {
    bool agree = link.action == LinkAction::AgreePlayMovie ||
                 link.action == LinkAction::AgreeVideo || link.action == LinkAction::AgreeAudio ||
                 link.action == LinkAction::AgreeTransFile;
    std::string ending;
    switch (link.action) {
        case LinkAction::AgreePlayMovie:
        case LinkAction::RejectPlayMovie:
            ending = "播放视频。</font>\n";
            break;
        case LinkAction::AgreeTransFile:
        case LinkAction::RejectTransFile:
            ending = "的文件" + fileName + "。</font>\n";
            break;
        // Video and audio share this ending, since the line does not say which was asked for.
        default:
            ending = "的申请。</font>\n";
            break;
    }
    return std::string(agree ? "\n<font size=2>你接受了" : "\n<font size=2>你拒绝了") + name +
           ending;
}

uint16_t AnswerCode(LinkAction action) {
    switch (action) {
        case LinkAction::AgreePlayMovie: return MSG_FILM_ACCEPTED;
        case LinkAction::RejectPlayMovie: return MSG_FILM_REJECTED;
        case LinkAction::AgreeVideo: return MSG_VIDEO_ACCEPTED;
        case LinkAction::RejectVideo: return MSG_VIDEO_REJECTED;
        case LinkAction::AgreeAudio: return MSG_AUDIO_ACCEPTED;
        case LinkAction::RejectAudio: return MSG_AUDIO_REJECTED;
        case LinkAction::AgreeTransFile: return MSG_FILE_ACCEPTED;
        case LinkAction::RejectTransFile: return MSG_FILE_REFUSED;
        // Opening a folder is a local matter, so 0 stands for no message to the friend.
        case LinkAction::BrowseDir: return 0;
    }
    return 0;
}
