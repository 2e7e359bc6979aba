#pragma once

#include <string>
#include <string_view>
#include <vector>

// Chat HTML from other members is hostile. SanitizeChatHtml keeps only:
//   text (stray '<', '>' and '&' escaped, control characters dropped but for "\n" and tab),
//   <br>, <b>, <i>, <u> without attributes,
//   <font> with color, size and face of plain values,
//   <img src="#face/img/NAME"> and <img src="#flower/img/NAME"> with NAME a plain file name,
//   <a href='#USER?n'> with n a decimal number.
// Any other tag, and an <img> or <a> whose target is not allowed, is shown as its own text; any
// other attribute is dropped; tags left open at the end are closed, so one line cannot change
// the look of the lines after it. UTF-8 in, UTF-8 out.
std::string SanitizeChatHtml(std::string_view html);

// Plain text (a nickname, a room name) made safe to put between tags.
std::string EscapeHtml(std::string_view text);

// The forbidden-word table: one word a line (UTF-8), blank lines and lines starting with '#'
// ignored. A chat line is refused when its HTML holds any word as a plain substring.
class ForbiddenWords {
public:
    bool Load(const std::string& path);
    void SetWords(std::vector<std::string> words) { words_ = std::move(words); }
    bool Contains(std::string_view html) const;
    size_t Size() const { return words_.size(); }

    // The table of the program: ForbiddenWords.txt of the profile folder, read once.
    static const ForbiddenWords& Shared();

    static constexpr const char* kFileName = "ForbiddenWords.txt";

private:
    std::vector<std::string> words_;
};
