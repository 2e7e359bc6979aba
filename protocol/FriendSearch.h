#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/WireRecords.h"

// Conditions of a user search (36 bytes, payload of 1164 to the server).
struct SearchRequest : WireRecord<SearchRequest, 36> {
    uint8_t mode = 0;       // 1 exact search, 0 users online
    uint16_t userId = 0;    // 1: 0 any
    std::string nickname;   // 20 bytes at 4, empty any
    uint8_t sex = 0;        // 24: 0 any, 1 male, 2 female
    uint16_t ageBand = 0;   // 25: 0 any, 1 "0-15", 2 "16-22", 3 "23-30", 4 "31-40", 5 "41+"
    int16_t province = -1;  // 28: counted from 0; -1 any
    int16_t city = -1;      // 30: counted from 0; -1 any
    int16_t pagingKey = 0;  // 32: 0 first page; k > 0 the page after id k; -k the page before

    static constexpr size_t kNicknameSize = 20;

    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// One found user (36 bytes, 20 per reply).
struct SearchResult : WireRecord<SearchResult, 36> {
    int16_t userId = 0;    // 0 or less: empty slot
    std::string nickname;  // 20 bytes at 4
    uint8_t marker = 0;    // 24: non-zero shows the online icon
    int16_t age = 0;       // 28
    int16_t province = 0;  // 30: counted from 1

    static constexpr size_t kNicknameSize = 20;

    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// The 1164 reply: 20 results, padded with empty slots or cut to 20.
inline constexpr size_t kSearchResultCount = 20;
inline constexpr size_t kSearchResultsSize = kSearchResultCount * SearchResult::kSize;  // 720
std::vector<uint8_t> PackSearchResults(std::span<const SearchResult> results);
std::optional<std::array<SearchResult, kSearchResultCount>> UnpackSearchResults(
    std::span<const uint8_t> in);
