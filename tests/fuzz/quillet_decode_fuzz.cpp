// libFuzzer target: Quillet's Decode and Decode1 on any key and hexadecimal text, and the
// round trip: whatever Encode makes of a text (a C string: no NUL inside), Decode gives back. The first byte is the key's
// length (at most 12, so keys past the 8 used bytes are tried), then the key, then the text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher/Quillet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t keyLength = std::min<size_t>(data[0] % 13, size - 1);
    const std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
    const std::string text(reinterpret_cast<const char*>(data + 1 + keyLength),
                           size - 1 - keyLength);

    std::string plain;
    Decode(key, text, &plain);
    const std::string cText(text.c_str());  // up to the first NUL, as a C string goes
    if (cText.size() <= 3999) {
        static char out[2000];
        Decode1(key.c_str(), cText.c_str(), out);
        if (std::memchr(out, 0, sizeof out) == nullptr) std::abort();
    }

    std::string hex;
    Encode(key, cText, &hex);
    if (cText.size() <= 1988) {
        std::string back;
        Decode(key, hex, &back);
        if (back != cText) std::abort();
    } else if (!hex.empty()) {
        std::abort();  // too long to encipher: refused
    }
    return 0;
}
