#pragma once

#include <string>
#include <string_view>

// GBK (code page 936) is the text of every file and wire record; the program itself works in
// UTF-8. Conversion never fails: what the other side cannot hold becomes '?' in GBK and U+FFFD
// in UTF-8, and the rest of the text is kept. Safe to call from any thread.
namespace Gbk {

std::string FromUtf8(std::string_view utf8);
std::string ToUtf8(std::string_view gbk);

}  // namespace Gbk
