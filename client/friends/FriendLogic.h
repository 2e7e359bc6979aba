#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "protocol/FriendSearch.h"

// The friend search, requests and answer links without windows. Texts are UTF-8 unless named GBK.

// ---- the search (wizard page 1)

// What page 1 shows: the texts as typed and the rows chosen in the four combo boxes (row 0 is
// "不限"; the city row counts within the chosen province's list).
struct SearchForm {
    std::string number;
    std::string nickname;
    int sexRow = 0, ageRow = 0, provinceRow = 0, cityRow = 0;
};

// Fills `request` for an exact search. Returns the message to show when the form is refused,
// else an empty text (the request then holds mode 1, the conditions and paging key 0).
std::string FillExactSearch(const SearchForm& form, SearchRequest& request);
// "看谁在线上": mode 0, paging key 0; the other fields stay as an earlier search left them.
void FillOnlineSearch(SearchRequest& request);

// ---- the result page (wizard page 2)

struct SearchRow {
    int userId = 0;
    std::string nickname;  // plain text: a list cell, never markup
    bool marked = false;   // icon 197 (else 198)
    int age = 0;
    std::string from;  // province name, empty outside 1..34
};

struct SearchPage {
    std::vector<SearchRow> rows;
    int highest = 0, lowest = 0;
};

// The rows of a 720-byte result area; nothing while its first record is still empty (the reply
// has not come).
std::optional<SearchPage> ReadSearchPage(std::span<const uint8_t> area);
// Paging keys: the page after the highest id shown, the page before the lowest.
inline int16_t NextPageKey(const SearchPage& p) { return static_cast<int16_t>(p.highest); }
inline int16_t PrevPageKey(const SearchPage& p) { return static_cast<int16_t>(-p.lowest); }

// Page 2's Next: the message when the chosen user cannot be asked (0: no row chosen), or empty.
std::string AddFriendRefusal(int chosenUserId, int ownUserId, bool alreadyFriend);

// ---- the friend entry

// The friend's name as the friend folder's label edit gives it: trimmed, GBK, cut to the 20
// bytes of the nickname field. None for a blank text (the label keeps its old one).
std::optional<std::string> FriendEntryName(const std::string& edited);

// ---- the request window

// Text 1051 of the agree window; `reason` is shown as plain text.
std::string AgreeText(int requester, const std::string& reason);

// ---- answer links inside a conversation

enum class LinkAction {
    AgreePlayMovie,
    RejectPlayMovie,
    AgreeVideo,
    RejectVideo,
    AgreeAudio,
    RejectAudio,
    AgreeTransFile,
    RejectTransFile,
    BrowseDir,
};

struct AnswerLink {
    LinkAction action;
    int number = 0;     // size mode or offer id
    std::string token;  // what names the request line in the page (upper case)
    std::string key;    // the request's own token, checked against those handed out
    std::string dir;    // BrowseDir: the folder
};

// Reads a clicked URL as the conversation's links are written: upper-cased, "%20" a space, the
// first marker found decides. Nothing for a URL without a marker or with a missing or malformed
// number.
std::optional<AnswerLink> ParseAnswerLink(const std::string& url);
// The number test of the links: digits and '.', '+', '-', 'e', 'E', at most one '.'.
bool LooksLikeNumber(const std::string& text);

// The tokens of the request lines one conversation shows. A token is 32 random hexadecimal
// digits in upper case: nobody outside can guess one, and it reads the same after the link's
// upper-casing and URL round trip. Each is answered once.
class RequestTokens {
public:
    std::string Make();
    // True once for a token this object made; the token is then spent.
    bool Take(const std::string& token);
    size_t Live() const;

private:
    mutable std::mutex lock_;
    std::set<std::string> live_;
};

// ---- the lines of a conversation (HTML, UTF-8; `name` is already escaped)

// Code 1086 .. 1218 of a notice as its line; `token` names request lines; `text` is the
// record's text made safe. Empty for a code that shows nothing (1204, 1213 without a film).
std::string NoticeLine(uint16_t code, const std::string& name, int number,
                       const std::string& text, const std::string& token, bool filmActive);
// Whether a notice shows the window first.
bool NoticeShowsWindow(uint16_t code);
// The line appended after answering a link ("你接受了" / "你拒绝了" + name + ending).
std::string AnsweredLine(const AnswerLink& link, const std::string& name,
                         const std::string& fileName = {});
// The answer code a link sends.
uint16_t AnswerCode(LinkAction action);
