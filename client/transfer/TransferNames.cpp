#include "client/transfer/TransferNames.h"

#include <strings.h>

namespace {

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// `name` cut to at most `limit` bytes without splitting a character.
std::string CutUtf8(const std::string& name, size_t limit) {
    size_t end = 0;
    while (end < name.size()) {
        const size_t n = SequenceLength(static_cast<unsigned char>(name[end]));
        if (end + n > limit) break;
        end += n;
    }
    return name.substr(0, std::min(end, name.size()));
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Where the extension of a plain file name starts (its last '.'), npos when it has none.
size_t ExtensionStart(const std::string& name) { return name.rfind('.'); }

}  // namespace

std::string SafeFileName(std::string_view name) {
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) continue;
        out.push_back(c);
    }
    // Leading dots hide a file (and "." and ".." name folders); leading blanks hide the dots.
    const size_t first = out.find_first_not_of(". ");
    out = first == std::string::npos ? std::string() : out.substr(first);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.empty()) out = "download";
    out = CutUtf8(out, kMaxFileNameBytes);
    // A name with the progress file's extension would be its own progress file.
    const size_t dot = ExtensionStart(out);
    if (dot != std::string::npos && EqualNoCase(std::string_view(out).substr(dot), kProgressExtension))
        out.push_back('_');
    return out;
}

std::string ProgressFilePath(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < nameStart) return path + kProgressExtension;
    return path.substr(0, dot) + kProgressExtension;
}

std::string NumberedFileName(const std::string& name, int n) {
    const std::string number = "(" + std::to_string(n) + ")";
    const size_t dot = ExtensionStart(name);
    if (dot == std::string::npos) return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

std::string FreeDownloadPath(const std::string& folder, const std::string& name,
                             const std::function<bool(const std::string&)>& taken) {
    constexpr int kMaxNumber = 9999;
    for (int n = 0; n <= kMaxNumber; ++n) {
        const std::string path = folder + (n == 0 ? name : NumberedFileName(name, n));
        const std::string progress = ProgressFilePath(path);
        if (progress == path) continue;
        if (!taken(path) && !taken(progress)) return path;
    }
    return {};
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
