/*
 * Lays out the user search request and its results at fixed byte offsets, and packs results into
 * the fixed-size reply block. Write and Read of a record mirror each other, so an offset or width
 * changed in one must change in the other.
 */
#include "protocol/FriendSearch.h"

#include <algorithm>

void SearchRequest::Write(WireWriter& w) const {
    w.U8(0, mode);
    w.U16(1, userId);
    w.Text(4, kNicknameSize, nickname);
    w.U8(24, sex);
    w.U16(25, ageBand);
    w.I16(28, province);
    w.I16(30, city);
    w.I16(32, pagingKey);
}

void SearchRequest::Read(WireReader& r) {
    mode = r.U8(0);
    userId = r.U16(1);
    nickname = r.Text(4, kNicknameSize);
    sex = r.U8(24);
    ageBand = r.U16(25);
    province = r.I16(28);
    city = r.I16(30);
    pagingKey = r.I16(32);
}

void SearchResult::Write(WireWriter& w) const {
    w.I16(0, userId);
    // The field is one byte shorter than the one Read takes, so Write leaves byte 23 alone.
    w.Text(4, kNicknameSize - 1, nickname);
    w.U8(24, marker);
    w.I16(28, age);
    w.I16(30, province);
}

void SearchResult::Read(WireReader& r) {
    userId = r.I16(0);
    nickname = r.Text(4, kNicknameSize);
    marker = r.U8(24);
    age = r.I16(28);
    province = r.I16(30);
}

std::vector<uint8_t> PackSearchResults(std::span<const SearchResult> results) {
    std::vector<uint8_t> out(kSearchResultsSize, 0);
    size_t n = std::min(results.size(), kSearchResultCount);
    // Result i starts at i * 36, the third at 72. Slots beyond n stay zero, and user id 0 marks
    // them as empty.
    for (size_t i = 0; i < n; ++i)
        results[i].Pack(std::span<uint8_t>(out).subspan(i * SearchResult::kSize));
    return out;
}

std::optional<std::array<SearchResult, kSearchResultCount>> UnpackSearchResults(
    std::span<const uint8_t> in) {
    if (in.size() < kSearchResultsSize) return std::nullopt;
    std::array<SearchResult, kSearchResultCount> out{};
    // The length check above is what allows the dereference: the last slot starts at 684 and still
    // has 36 bytes.
    for (size_t i = 0; i < kSearchResultCount; ++i)
        out[i] = *SearchResult::Unpack(in.subspan(i * SearchResult::kSize));
    return out;
}
