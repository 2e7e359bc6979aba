/*
 * Moves integers, floats and texts between byte spans and values, lowest byte first whatever the
 * host's own order. Accesses go through Has, which tests the range and, on a miss, clears ok_ for
 * good, so a caller can run a whole series and ask ok() once at the end. The free text functions
 * hold the rules for fixed-width fields and know nothing of offsets.
 */
#include "protocol/WireCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>

bool WireReader::Has(size_t off, size_t n) {
    // Comparing n with the room left avoids off + n, which could wrap. In 10 bytes, off 8 with n 4
    // fails because 2 are left. off is tested first, or the subtraction itself would wrap.
    if (off > data_.size() || n > data_.size() - off) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t WireReader::U8(size_t off) { return Has(off, 1) ? data_[off] : 0; }

uint16_t WireReader::U16(size_t off) {
    if (!Has(off, 2)) return 0;
    return static_cast<uint16_t>(data_[off] | (data_[off + 1] << 8));
}

uint32_t WireReader::U32(size_t off) {
    if (!Has(off, 4)) return 0;
    // Each byte is widened before its shift: a top byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return static_cast<uint32_t>(data_[off]) | (static_cast<uint32_t>(data_[off + 1]) << 8) |
           (static_cast<uint32_t>(data_[off + 2]) << 16) |
           (static_cast<uint32_t>(data_[off + 3]) << 24);
}

float WireReader::F32(size_t off) { return std::bit_cast<float>(U32(off)); }

std::string WireReader::Text(size_t off, size_t width) {
    // The whole width must be present, even if the text would end sooner.
    if (!Has(off, width)) return {};
    return ReadTextField(data_.subspan(off, width));
}

std::span<const uint8_t> WireReader::Bytes(size_t off, size_t n) {
    if (!Has(off, n)) return {};
    return data_.subspan(off, n);
}

bool WireWriter::Has(size_t off, size_t n) {
    if (off > out_.size() || n > out_.size() - off) {
        ok_ = false;
        return false;
    }
    return true;
}

void WireWriter::U8(size_t off, uint8_t v) {
    if (Has(off, 1)) out_[off] = v;
}

void WireWriter::U16(size_t off, uint16_t v) {
    if (!Has(off, 2)) return;
    out_[off] = static_cast<uint8_t>(v);
    out_[off + 1] = static_cast<uint8_t>(v >> 8);
}

void WireWriter::U32(size_t off, uint32_t v) {
    if (!Has(off, 4)) return;
    for (int i = 0; i < 4; ++i) out_[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void WireWriter::F32(size_t off, float v) { U32(off, std::bit_cast<uint32_t>(v)); }

void WireWriter::Text(size_t off, size_t width, std::string_view text) {
    if (Has(off, width)) WriteTextField(out_.subspan(off, width), text);
}

void WireWriter::Bytes(size_t off, std::span<const uint8_t> bytes) {
    // The range is tested for an empty span too, so a bad offset still clears ok(); memcpy is
    // skipped because such a span may hold a null pointer.
    if (Has(off, bytes.size()) && !bytes.empty())
        std::memcpy(out_.data() + off, bytes.data(), bytes.size());
}

void WireWriter::Zero(size_t off, size_t n) {
    if (Has(off, n) && n) std::memset(out_.data() + off, 0, n);
}

std::string ReadTextField(std::span<const uint8_t> field) {
    auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string(field.begin(), end);
}

void WriteTextField(std::span<uint8_t> field, std::string_view text) {
    size_t n = std::min(text.size(), field.size());
    if (n) std::memcpy(field.data(), text.data(), n);
    if (field.size() > n) std::memset(field.data() + n, 0, field.size() - n);
}

std::string CutText(std::string_view text, size_t width) {
    return std::string(text.substr(0, std::min(text.size(), width)));
}
