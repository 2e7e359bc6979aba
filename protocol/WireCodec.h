#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Little-endian access to fixed-layout records at given offsets. Every access is checked against
// the span: a read past the end yields 0 (or an empty text) and a write past the end is dropped;
// either clears ok() so a caller can refuse the whole record.
class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> data) : data_(data) {}

    size_t size() const { return data_.size(); }
    bool ok() const { return ok_; }

    uint8_t U8(size_t off);
    uint16_t U16(size_t off);
    int16_t I16(size_t off) { return static_cast<int16_t>(U16(off)); }
    uint32_t U32(size_t off);
    int32_t I32(size_t off) { return static_cast<int32_t>(U32(off)); }
    float F32(size_t off);
    // A zero-terminated text inside a field of `width` bytes; stops at the field's end.
    std::string Text(size_t off, size_t width);
    // The raw bytes of a field; empty (and !ok()) when the field is not all there.
    std::span<const uint8_t> Bytes(size_t off, size_t n);

private:
    bool Has(size_t off, size_t n);
    std::span<const uint8_t> data_;
    bool ok_ = true;
};

class WireWriter {
public:
    explicit WireWriter(std::span<uint8_t> out) : out_(out) {}

    size_t size() const { return out_.size(); }
    bool ok() const { return ok_; }

    void U8(size_t off, uint8_t v);
    void U16(size_t off, uint16_t v);
    void I16(size_t off, int16_t v) { U16(off, static_cast<uint16_t>(v)); }
    void U32(size_t off, uint32_t v);
    void I32(size_t off, int32_t v) { U32(off, static_cast<uint32_t>(v)); }
    void F32(size_t off, float v);
    // Writes `text` into a field of `width` bytes: cut to the width, the rest zero-filled; a text
    // that fills the field has no terminator.
    void Text(size_t off, size_t width, std::string_view text);
    void Bytes(size_t off, std::span<const uint8_t> bytes);
    void Zero(size_t off, size_t n);

private:
    bool Has(size_t off, size_t n);
    std::span<uint8_t> out_;
    bool ok_ = true;
};

// The text of one fixed-width field: the bytes up to the first zero or the field's end.
std::string ReadTextField(std::span<const uint8_t> field);
// Fills a fixed-width field with `text`, cut to the field, zero-padded, no terminator when full.
void WriteTextField(std::span<uint8_t> field, std::string_view text);
// `text` cut to at most `width` bytes at the byte count (as the wire does; a double-byte
// character may be split).
std::string CutText(std::string_view text, size_t width);
