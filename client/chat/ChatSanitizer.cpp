/*
 * Rebuilds chat HTML as a small permitted subset and, separately, matches text against a word
 * table. SanitizeChatHtml walks the input from left to right, hands each '<' it meets to ParseTag
 * and each '&' to EntityLength, and lets AllowedOpening write an opening tag anew from checked
 * values instead of copying it. What is not permitted goes through AppendEscaped and shows as
 * text. A stack of open elements keeps the closing tags balanced. ForbiddenWords does not call the
 * sanitizer; its caller chooses which text to test.
 */
#include "client/chat/ChatSanitizer.h"

#include <QFile>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>

#include "client/chat/ChatAssets.h"
#include "client/platform/Profile.h"

namespace {

// The value is the raw source text: entities in it are not decoded, so the checks further down
// judge it exactly as it was sent.
struct Attr {
    std::string name;  // lower case
    std::string value;
};

// A "/>" ending leaves no trace here, so "<b/>" counts as an opening <b> and gets a closing tag
// later.
struct Tag {
    bool closing = false;
    std::string name;  // lower case
    std::vector<Attr> attrs;
    size_t end = 0;  // index after '>'
};

// The cast matters: UTF-8 bytes from 0x80 up may be negative as char, and the ctype functions are
// undefined for such values.
bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A tag starting at html[at] == '<', or nothing when the text there is not a well-formed tag.
std::optional<Tag> ParseTag(std::string_view html, size_t at) {
    Tag tag;
    size_t i = at + 1;
    if (i < html.size() && html[i] == '/') {
        tag.closing = true;
        ++i;
    }
    size_t nameStart = i;
    // A letter must follow at once, so "<3" and "< b" are not tags.
    if (i >= html.size() || !IsAlpha(html[i])) return std::nullopt;
    while (i < html.size() && IsAlnum(html[i])) ++i;
    tag.name = Lower(std::string(html.substr(nameStart, i - nameStart)));
    while (true) {
        while (i < html.size() && IsSpace(html[i])) ++i;
        // The input ended before a '>', so the '<' did not start a tag.
        if (i >= html.size()) return std::nullopt;
        if (html[i] == '>') {
            tag.end = i + 1;
            return tag;
        }
        if (html[i] == '/' && i + 1 < html.size() && html[i + 1] == '>') {
            tag.end = i + 2;
            return tag;
        }
        size_t an = i;
        // A name ends at any character that has a meaning of its own inside a tag.
        while (i < html.size() && !IsSpace(html[i]) && html[i] != '=' && html[i] != '>' &&
               html[i] != '/' && html[i] != '"' && html[i] != '\'' && html[i] != '<')
            ++i;
        // Nothing was consumed, as with a stray quote, '=' or lone '/'. Giving up here also keeps
        // the loop from running forever on that character.
        if (i == an) return std::nullopt;
        Attr attr;
        attr.name = Lower(std::string(html.substr(an, i - an)));
        while (i < html.size() && IsSpace(html[i])) ++i;
        // An attribute without '=' is kept with an empty value.
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && IsSpace(html[i])) ++i;
            if (i >= html.size()) return std::nullopt;
            if (html[i] == '"' || html[i] == '\'') {
                char q = html[i++];
                // Only the same quote character ends the value, so a '>' inside quotes does not
                // end the tag.
                size_t close = html.find(q, i);
                if (close == std::string_view::npos) return std::nullopt;
                attr.value = std::string(html.substr(i, close - i));
                i = close + 1;
            } else {
                // Unlike a name, an unquoted value may contain '/', so src=#face/img/1.gif is read
                // whole.
                size_t vs = i;
                while (i < html.size() && !IsSpace(html[i]) && html[i] != '>' && html[i] != '<')
                    ++i;
                attr.value = std::string(html.substr(vs, i - vs));
            }
        }
        tag.attrs.push_back(std::move(attr));
    }
}

// Works byte by byte. Both quote characters are escaped too, so the result also fits inside a
// quoted attribute value.
void AppendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // This break leaves only the switch, which drops the control character. Without
                // the unsigned cast, UTF-8 bytes could compare as negative and be dropped as well.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') break;
                out += c;
        }
    }
}

// "&amp;", "&#39;", "&#x4e2d;": an entity kept as it is; its length, or 0.
size_t EntityLength(std::string_view html, size_t at) {
    size_t i = at + 1;
    if (i < html.size() && html[i] == '#') {
        ++i;
        bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
        if (hex) ++i;
        size_t ds = i;
        while (i < html.size() && (hex ? std::isxdigit(static_cast<unsigned char>(html[i]))
                                       : std::isdigit(static_cast<unsigned char>(html[i]))))
            ++i;
        // One to seven digits are accepted; "&#;" is not an entity.
        if (i == ds || i - ds > 7) return 0;
    } else {
        size_t ns = i;
        while (i < html.size() && IsAlpha(html[i])) ++i;
        // Only letters count, so a name with digits in it fails at the ';' test below and its '&'
        // is escaped.
        if (i == ns || i - ns > 10) return 0;
    }
    // The length includes both '&' and ';': for "&amp;" at 0, i stops at 4 and the result is 5.
    return (i < html.size() && html[i] == ';') ? i + 1 - at : 0;
}

bool AllCharsIn(std::string_view s, bool (*ok)(unsigned char)) {
    return std::all_of(s.begin(), s.end(),
                       [&](char c) { return ok(static_cast<unsigned char>(c)); });
}

// A file name with no way out of its folder and nothing that could end an attribute or turn
// into a face by the ":)" replacement shown after this.
bool PlainFileName(std::string_view name) {
    // Refusing a leading dot rules out hidden files and "." itself.
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    // The full-width signs take several bytes in UTF-8, so they are searched as strings; the byte
    // test below handles the ASCII ones.
    for (std::string_view bad : {"：", "（", "）"})
        if (name.find(bad) != std::string_view::npos) return false;
    return AllCharsIn(name, [](unsigned char c) {
        return c >= 0x20 && c != 0x7F && !std::strchr("/\\\"'<>&:() \t=`", c);
    });
}

// The folder prefix must match exactly, including case. The '#' stays in the result because
// LocalImageRefs looks for it when the page is shown.
std::optional<std::string> AllowedImageSource(std::string_view src) {
    for (std::string_view folder : {"#face/img/", "#flower/img/"}) {
        if (src.substr(0, folder.size()) == folder && PlainFileName(src.substr(folder.size())))
            return std::string(src);
    }
    return std::nullopt;
}

// Accepts the prefix in any case and writes it in capitals: "#user?42" becomes "#USER?42". One to
// ten digits must follow, and nothing else.
std::optional<std::string> AllowedUserLink(std::string_view href) {
    constexpr std::string_view prefix = "#user?";
    if (href.size() <= prefix.size() || href.size() > prefix.size() + 10) return std::nullopt;
    if (Lower(std::string(href.substr(0, prefix.size()))) != prefix) return std::nullopt;
    std::string_view n = href.substr(prefix.size());
    if (!AllCharsIn(n, [](unsigned char c) { return std::isdigit(c) != 0; })) return std::nullopt;
    return "#USER?" + std::string(n);
}

// Either '#' with three to six hex digits, such as "#fff", or a name of up to 20 letters.
bool FontColor(std::string_view v) {
    if (!v.empty() && v.front() == '#')
        return v.size() >= 4 && v.size() <= 7 &&
               AllCharsIn(v.substr(1), [](unsigned char c) { return std::isxdigit(c) != 0; });
    return !v.empty() && v.size() <= 20 &&
           AllCharsIn(v, [](unsigned char c) { return std::isalpha(c) != 0; });
}

// One optional sign and a single digit from 1 to 7: "+2" passes, "10" and a bare "-" do not.
bool FontSize(std::string_view v) {
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    return v.size() == 1 && v[0] >= '1' && v[0] <= '7';
}

// Spaces and bytes from 0x80 up are accepted, so names such as "Times New Roman" or a Chinese font
// name pass.
bool FontFace(std::string_view v) {
    return !v.empty() && v.size() <= 64 && AllCharsIn(v, [](unsigned char c) {
        return c >= 0x20 && c != 0x7F && !std::strchr("\"'<>&;:(){}\\/=`", c);
    });
}

// The allowed form of an opening tag, or nothing when the tag is shown as text.
std::optional<std::string> AllowedOpening(const Tag& tag) {
    const std::string& n = tag.name;
    if (n == "br") return std::string("<br>");
    if (n == "b" || n == "i" || n == "u") return "<" + n + ">";
    if (n == "font") {
        std::string out = "<font";
        for (const Attr& a : tag.attrs) {
            bool ok = (a.name == "color" && FontColor(a.value)) ||
                      (a.name == "size" && FontSize(a.value)) ||
                      (a.name == "face" && FontFace(a.value));
            // A failing attribute is left out but the tag stays, since the caller still expects an
            // element to close. The checks above exclude '"', so the value cannot end its quotes.
            if (ok) out += " " + a.name + "=\"" + a.value + "\"";
        }
        return out + ">";
    }
    if (n == "img") {
        // The first src decides; a second one is never looked at.
        for (const Attr& a : tag.attrs)
            if (a.name == "src") {
                auto src = AllowedImageSource(a.value);
                if (!src) return std::nullopt;
                return "<img src=\"" + *src + "\">";
            }
        return std::nullopt;
    }
    if (n == "a") {
        // As with src, only the first href counts, and the link's other attributes are lost.
        for (const Attr& a : tag.attrs)
            if (a.name == "href") {
                auto href = AllowedUserLink(a.value);
                if (!href) return std::nullopt;
                return "<a href='" + *href + "'>";
            }
        return std::nullopt;
    }
    return std::nullopt;
}

// The elements that need a closing tag. A new paired tag in AllowedOpening must be added here too,
// or it would never be closed.
bool IsContainer(const std::string& n) {
    return n == "b" || n == "i" || n == "u" || n == "font" || n == "a";
}

}  // namespace

std::string SanitizeChatHtml(std::string_view html) {
    std::string out;
    out.reserve(html.size() + 16);
    std::vector<std::string> open;  // containers opened and not yet closed
    size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            std::optional<Tag> tag = ParseTag(html, i);
            // Only the '<' itself is escaped; scanning resumes right after it, so a proper tag
            // further on is still recognised.
            if (!tag) {
                out += "&lt;";
                ++i;
                continue;
            }
            std::string_view raw = html.substr(i, tag->end - i);
            // Moved past the tag before the branches, because each of them continues the loop.
            i = tag->end;
            if (tag->closing) {
                // Searches from the innermost element outwards. A closing tag with no open
                // partner, or for an element such as br, is shown as text.
                auto it = std::find(open.rbegin(), open.rend(), tag->name);
                if (!IsContainer(tag->name) || it == open.rend()) {
                    AppendEscaped(out, raw);
                    continue;
                }
                // Close what was opened inside it, then it.
                size_t depth = size_t(it - open.rbegin()) + 1;
                // For "<b><i>x</b>" the stack is b, i and depth is 2, so "</i></b>" is written. A
                // later "</i>" then finds no partner and is shown as text.
                for (size_t k = 0; k < depth; ++k) {
                    out += "</" + open.back() + ">";
                    open.pop_back();
                }
                continue;
            }
            std::optional<std::string> allowed = AllowedOpening(*tag);
            if (!allowed) {
                AppendEscaped(out, raw);
                continue;
            }
            out += *allowed;
            if (IsContainer(tag->name)) open.push_back(tag->name);
            continue;
        }
        if (c == '&') {
            size_t len = EntityLength(html, i);
            // A recognised entity is copied whole; escaping its '&' would show the reader its
            // source.
            if (len) {
                out.append(html.substr(i, len));
                i += len;
            } else {
                out += "&amp;";
                ++i;
            }
            continue;
        }
        AppendEscaped(out, html.substr(i, 1));
        ++i;
    }
    // Innermost first, so the added tags nest correctly.
    while (!open.empty()) {
        out += "</" + open.back() + ">";
        open.pop_back();
    }
    return out;
}

// Entities are not recognised here: "&amp;" in the input becomes "&amp;amp;" and is displayed
// exactly as typed.
std::string EscapeHtml(std::string_view text) {
    std::string out;
    AppendEscaped(out, text);
    return out;
}

// Returns true for any file that opens, even one without words. Trailing spaces are trimmed;
// leading ones remain part of the word.
bool ForbiddenWords::Load(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return false;
    std::vector<std::string> words;
    while (!f.atEnd()) {
        std::string line = f.readLine().toStdString();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        // Blank lines must be skipped: an empty word is found in every string, so Contains would
        // be true for all text.
        if (line.empty() || line.front() == '#') continue;
        words.push_back(std::move(line));
    }
    // Replaced only after the whole file is read; a file that cannot be opened leaves the earlier
    // words in place.
    words_ = std::move(words);
    return true;
}

// Compares bytes, so upper and lower case differ. An empty table matches nothing.
bool ForbiddenWords::Contains(std::string_view html) const {
    return std::any_of(words_.begin(), words_.end(), [&](const std::string& w) {
        return html.find(w) != std::string_view::npos;
    });
}

const ForbiddenWords& ForbiddenWords::Shared() {
    static ForbiddenWords table;
    static std::once_flag once;
    // call_once makes concurrent first callers wait until loading is done. The copy in the asset
    // folder is read only when the profile's file cannot be opened; an empty profile file still
    // counts as loaded.
    std::call_once(once, [] {
        if (!table.Load(AppConfig::Instance().ProfilePath(kFileName)))
            table.Load(JoinPath(AssetFolder(), kFileName));
    });
    return table;
}
