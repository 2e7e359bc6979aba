#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "client/platform/WindowMessage.h"
#include "protocol/WireRecords.h"

// The number of every window message, defined once in WindowMessages.def so that a clash of two
// numbers fails the build.

// The session's reading of 1006 (client/session/SessionSink.h).
struct Advertisement;

inline constexpr unsigned WM_USER = 0x0400;

#define WINDOW_MSG(name, number) inline constexpr unsigned name = number;
#define WINDOW_RECORD(name, record, number) inline constexpr WindowMsg<record> name{number};
#include "client/platform/WindowMessages.def"
#undef WINDOW_MSG
#undef WINDOW_RECORD

inline constexpr unsigned kWindowMessageNumbers[] = {
#define WINDOW_MSG(name, number) name,
#define WINDOW_RECORD(name, record, number) name.id,
#include "client/platform/WindowMessages.def"
#undef WINDOW_MSG
#undef WINDOW_RECORD
};

constexpr bool WindowMessageNumbersDistinct(std::span<const unsigned> numbers) {
    for (std::size_t i = 0; i < numbers.size(); ++i)
        for (std::size_t j = i + 1; j < numbers.size(); ++j)
            if (numbers[i] == numbers[j]) return false;
    return true;
}
static_assert(WindowMessageNumbersDistinct(kWindowMessageNumbers),
              "two window messages share a number");
