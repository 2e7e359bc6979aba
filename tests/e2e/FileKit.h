#pragma once

// The files of the transfer tests: random films and their digests.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace e2e {

// The SHA-256 of a file in hex; empty when it cannot be read.
inline std::string Sha256(const std::string& path) {
    std::string out;
    if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
        char buf[128];
        if (std::fgets(buf, sizeof buf, p)) out = std::string(buf).substr(0, 64);
        ::pclose(p);
    }
    return out;
}

// `bytes` random bytes from `seed`, so a run can be repeated.
inline void WriteRandomFile(const std::string& path, size_t bytes, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> words(bytes / 8 + 1);
    for (auto& w : words) w = gen();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), std::streamsize(bytes));
}

// A film file that no demuxer takes: random bytes with the high bit set, so there is no start
// code to follow.
inline void WriteDamagedFilm(const std::string& path, size_t bytes = 256 * 1024) {
    std::ofstream out(path, std::ios::binary);
    uint32_t x = 2463534242u;  // xorshift
    for (size_t i = 0; i < bytes; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        out.put(char(x | 0x80));
    }
}

}  // namespace e2e
