// libFuzzer target: the chat allow-list. Whatever a member sends, the result holds no tag but the
// allowed ones, and sanitising it again changes nothing.
#include <cstdlib>
#include <set>
#include <string>

#include "client/chat/ChatSanitizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const std::string once = SanitizeChatHtml(html);
    if (SanitizeChatHtml(once) != once) std::abort();
    // Every '<' left opens one of the allowed tags.
    static const std::set<std::string_view> allowed = {"br", "b", "i", "u", "font", "img", "a"};
    for (size_t lt = once.find('<'); lt != std::string::npos; lt = once.find('<', lt + 1)) {
        size_t p = lt + 1;
        if (p < once.size() && once[p] == '/') ++p;
        const size_t e = once.find_first_of(" />", p);
        if (e == std::string::npos || !allowed.count(std::string_view(once).substr(p, e - p)))
            std::abort();
    }
    (void)EscapeHtml(html);
    return 0;
}
