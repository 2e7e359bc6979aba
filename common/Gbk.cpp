#include "common/Gbk.h"

#include <errno.h>
#include <iconv.h>

namespace {

// One converter per direction and thread: iconv_t keeps shift state and is not shareable.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // `skip` tells how many input bytes an unconvertible sequence at `p` spans.
    template <class Skip>
    std::string Run(std::string_view in, std::string_view replacement, Skip skip) {
        std::string out;
        if (in.empty()) return out;
        if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::string(in);
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        char buf[1024];
        while (srcLeft > 0) {
            char* dst = buf;
            size_t dstLeft = sizeof buf;
            size_t rc = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            out.append(buf, static_cast<size_t>(dst - buf));
            if (rc != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (cut short at the end): replace the sequence and go on.
            out.append(replacement);
            size_t n = skip(reinterpret_cast<const unsigned char*>(src), srcLeft);
            src += n;
            srcLeft -= n;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t cd_;
};

// Length of the UTF-8 sequence that starts at p, so a character GBK lacks becomes one '?'.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
    size_t n = 1;
    if (p[0] >= 0xF0 && p[0] <= 0xF4)
        n = 4;
    else if (p[0] >= 0xE0)
        n = 3;
    else if (p[0] >= 0xC2 && p[0] < 0xE0)
        n = 2;
    size_t have = n > left ? left : n;  // a sequence cut short at the end is one character
    for (size_t i = 1; i < have; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 1;
    }
    return have;
}

// A GBK lead byte with a valid trail is one unknown character; anything else one bad byte.
size_t GbkSequenceLength(const unsigned char* p, size_t left) {
    if (left >= 2 && p[0] >= 0x81 && p[0] <= 0xFE && p[1] >= 0x40 && p[1] <= 0xFE && p[1] != 0x7F)
        return 2;
    return 1;
}

}  // namespace

namespace Gbk {

std::string FromUtf8(std::string_view utf8) {
    thread_local Converter conv("GBK", "UTF-8");
    return conv.Run(utf8, "?", Utf8SequenceLength);
}

std::string ToUtf8(std::string_view gbk) {
    thread_local Converter conv("UTF-8", "GBK");
    return conv.Run(gbk, "\xEF\xBF\xBD", GbkSequenceLength);
}

}  // namespace Gbk
