#pragma once

// Sound for the end-to-end tests: tone files for the capture, and what a WAV sink holds.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace e2e {

inline constexpr int kSampleRate = 8000;

// A mono 16-bit 8000 Hz WAV file of a steady tone.
inline void WriteToneWav(const std::string& path, double hz, double seconds) {
    const uint32_t n = uint32_t(seconds * kSampleRate);
    std::vector<int16_t> s(n);
    for (uint32_t i = 0; i < n; ++i)
        s[i] = int16_t(8000 * std::sin(2 * std::numbers::pi * hz * i / kSampleRate));
    auto u32 = [](std::ofstream& o, uint32_t v) { o.write(reinterpret_cast<char*>(&v), 4); };
    auto u16 = [](std::ofstream& o, uint16_t v) { o.write(reinterpret_cast<char*>(&v), 2); };
    std::ofstream o(path, std::ios::binary);
    o.write("RIFF", 4);
    u32(o, 36 + 2 * n);
    o.write("WAVEfmt ", 8);
    u32(o, 16);
    u16(o, 1);
    u16(o, 1);
    u32(o, kSampleRate);
    u32(o, 2 * kSampleRate);
    u16(o, 2);
    u16(o, 16);
    o.write("data", 4);
    u32(o, 2 * n);
    o.write(reinterpret_cast<const char*>(s.data()), std::streamsize(2 * n));
}

// The samples of the WAV sink (its 44-byte header skipped).
inline std::vector<int16_t> ReadSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> out;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        out.push_back(int16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    return out;
}

// The strongest frequency of a window, 100 … 2000 Hz in 2 Hz steps (Hann window).
inline double DominantHz(const int16_t* s, size_t n) {
    double best = 0, bestHz = 0;
    for (double hz = 100; hz <= 2000; hz += 2) {
        const double w = 2 * std::numbers::pi * hz / kSampleRate, c = 2 * std::cos(w);
        double q1 = 0, q2 = 0;
        for (size_t i = 0; i < n; ++i) {
            double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1));
            double q0 = c * q1 - q2 + hann * s[i];
            q2 = q1;
            q1 = q0;
        }
        double power = q1 * q1 + q2 * q2 - c * q1 * q2;
        if (power > best) best = power, bestHz = hz;
    }
    return bestHz;
}

struct ToneShare {
    double seconds = 0;  // sound in the segment
    double share = 0;    // of its quarter-second windows, those whose peak is the tone
};

inline ToneShare Tone(const std::vector<int16_t>& s, size_t from, size_t to, double hz) {
    constexpr size_t kWindow = kSampleRate / 4;
    ToneShare out;
    to = std::min(to, s.size());
    if (to <= from) return out;
    out.seconds = double(to - from) / kSampleRate;
    int windows = 0, hits = 0;
    for (size_t i = from; i + kWindow <= to; i += kWindow, ++windows)
        if (std::abs(DominantHz(&s[i], kWindow) - hz) <= 10) ++hits;
    out.share = windows ? double(hits) / windows : 0;
    return out;
}

}  // namespace e2e
