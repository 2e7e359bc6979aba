#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "client/media/ImageCodec.h"

// A test picture: smooth colour gradients with a few soft-edged shapes, moved by `phase`. Packed
// BGR rows, bottom-up, `width * 3` bytes apart.
inline std::vector<uint8_t> TestPicture(int width, int height, int phase = 0) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 3];
            double fx = static_cast<double>(x + phase) / width,
                   fy = static_cast<double>(y) / height;
            double ring = std::sin(std::hypot(x - width / 2.0, y - height / 3.0) / 9.0);
            p[0] = static_cast<uint8_t>(40 + 170 * fx);                // blue
            p[1] = static_cast<uint8_t>(40 + 170 * fy);                // green
            p[2] = static_cast<uint8_t>(128 + 100 * ring * (1 - fy));  // red
        }
    }
    return px;
}

// PSNR of a decoded picture (padded rows) against packed source rows of the same size.
inline double Psnr(const std::vector<uint8_t>& source, const Picture& decoded) {
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < decoded.height; ++y) {
        const uint8_t* a = &source[static_cast<size_t>(y) * decoded.width * 3];
        const uint8_t* b = &decoded.pixels[static_cast<size_t>(y) * decoded.stride];
        for (int i = 0; i < decoded.width * 3; ++i, ++n) {
            double d = static_cast<double>(a[i]) - b[i];
            sum += d * d;
        }
    }
    double mse = sum / static_cast<double>(n);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The strongest tone between 200 and 1000 Hz of 8000 Hz 16-bit mono samples (Goertzel, 5 Hz steps).
inline double DominantFrequency(const std::vector<uint8_t>& pcm) {
    size_t n = pcm.size() / 2;
    double best = 0, bestHz = 0;
    for (double hz = 200; hz <= 1000; hz += 5) {
        double w = 2 * std::numbers::pi * hz / 8000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            double s = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)) + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > best) best = power, bestHz = hz;
    }
    return bestHz;
}
