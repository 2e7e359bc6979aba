#include <gtest/gtest.h>

#include <random>

#include "tests/protocol/WireUnpackAll.h"

// Random buffers of every length around the record sizes, through every Unpack. Also built with
// address and undefined-behaviour sanitizers, where a read outside the buffer stops the test.
TEST(WireUnpackRandom, EveryUnpackRefusesShortAndRepacksStably) {
    std::mt19937 rng(20240315);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t len = 0; len <= 1010; ++len) {
        for (int round = 0; round < 3; ++round) {
            // Exact-size heap buffers so that the sanitizer sees any byte read past the end.
            std::vector<uint8_t> data(len);
            for (auto& b : data) b = static_cast<uint8_t>(round == 2 ? 0xFF : byte(rng));
            const char* failed = wire_check::UnpackEverything(data);
            ASSERT_EQ(failed, nullptr) << "record " << failed << " at length " << len;
        }
    }
}
