/*
 * Turns filter strings of alternating texts and patterns into Qt name filters, and derives the
 * name of the target from that of the source. Both are plain string work and never touch the file
 * system.
 */
#include "converter/FileChoice.h"

const char* const kSourceFilter =
    "视频 (*.avi; *.qt; *.mov; *.mpg; *.mpeg; *.m1v;*.rmvb;*.rm;)| *.avi; *.qt; *.mov; *.mpg; "
    "*.mpeg; *.m1v; *.rmvb; *.rm|音频 (*.wav; *.mpa; *.mp2; *.mp3; *.au; *.aif; *.aiff; "
    "*.snd)|*.wav; *.mpa; *.mp2; *.mp3; *.au; *.aif; *.aiff; *.snd|MIDI (*.mid, *.midi, "
    "*.rmi)|*.mid; *.midi; *.rmi|图像 (*.jpg, *.bmp, *.gif, *.tga)|*.jpg; *.bmp; *.gif; "
    "*.tga|全部 (*.*)|*.*;|";
const char* const kTargetFilter = "(*.wmv;*.asf;*.wma)|*.wmv;*.asf;*.wma|";

namespace {

// Empty parts are kept, so n separators always give n + 1 parts and texts stay paired with their
// patterns.
std::vector<std::string> Split(const std::string& text, const std::string& separators) {
    std::vector<std::string> parts;
    std::string part;
    for (char ch : text) {
        if (separators.find(ch) != std::string::npos) {
            parts.push_back(part);
            part.clear();
        } else {
            part += ch;
        }
    }
    parts.push_back(part);
    return parts;
}

// Strips spaces only; a string of nothing but spaces becomes empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

std::vector<std::string> NameFilters(const std::string& filter) {
    std::vector<std::string> fields = Split(filter, "|");
    std::vector<std::string> out;
    // Takes fields in pairs; the empty field after the closing bar has no partner and is left out.
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        // Without a bracket find gives npos and the whole text is kept.
        std::string text = Trim(fields[i].substr(0, fields[i].find('(')));
        std::string patterns;
        for (const std::string& raw : Split(fields[i + 1], ";")) {
            std::string p = Trim(raw);
            if (p.empty()) continue;
            // As a Qt wildcard "*.*" would demand a dot in the name. The entry "全部 (*.*)|*.*;|"
            // thus becomes "全部 (*)".
            if (p == "*.*") p = "*";
            patterns += (patterns.empty() ? "" : " ") + p;
        }
        if (patterns.empty()) continue;
        out.push_back((text.empty() ? "" : text + " ") + "(" + patterns + ")");
    }
    return out;
}

// In "/a.b/film" the last dot, at 2, lies before the name, which begins at 5, so the result is
// "/a.b/film.asf"; "film.tar.avi" gives "film.tar.asf".
std::string WithAsfExtension(const std::string& name) {
    size_t base = name.find_last_of('/');
    base = base == std::string::npos ? 0 : base + 1;
    size_t dot = name.find_last_of('.');
    // Only a dot of the file name itself starts an extension (not ".hidden" alone).
    if (dot == std::string::npos || dot <= base) return name + ".asf";
    return name.substr(0, dot) + ".asf";
}
