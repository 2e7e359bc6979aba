/*
 * Turns values into a flat run of bytes and back, with low bytes first and no field tags, so a
 * reader must ask for fields in the order the writer added them. Writing gathers everything in
 * memory, and the disk is touched only when the finished buffer is saved. Reading loads the whole
 * file first and then moves one position forward through it. All reads go through Take, which is
 * the one place where bounds are checked and the position advances.
 */
#include "client/platform/Archive.h"

#include <QString>
#include <cstdio>
#include <limits>

#include "client/platform/QtGbk.h"

void ArchiveWriter::WriteU32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void ArchiveWriter::WriteI32(std::int32_t value) { WriteU32(static_cast<std::uint32_t>(value)); }

void ArchiveWriter::WriteU16(std::uint16_t value) {
    bytes_.push_back(static_cast<char>(value & 0xFF));
    bytes_.push_back(static_cast<char>(value >> 8));
}

void ArchiveWriter::WriteByte(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }

void ArchiveWriter::WriteString(std::string_view gbk) {
    const std::size_t n = gbk.size();
    // The longest prefix holds a u32, so a larger size could not be expressed.
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw ArchiveError("string too long for the archive");
    if (n < 0xFF) {
        WriteByte(static_cast<std::uint8_t>(n));
    } else {
        WriteByte(0xFF);
        // 0xFFFE is left out because the reader takes that u16 as the wide marker. Lengths 254,
        // 255 and 65534 get the prefixes FE, FF FF 00 and FF FF FF FE FF 00 00.
        if (n < 0xFFFE) {
            WriteU16(static_cast<std::uint16_t>(n));
        } else {
            WriteU16(0xFFFF);
            WriteU32(static_cast<std::uint32_t>(n));
        }
    }
    bytes_.append(gbk);
}

bool ArchiveWriter::SaveToFile(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes_.empty() || std::fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size();
    // Buffered bytes may reach the disk only in fclose, so a full disk can show up here after a
    // successful fwrite.
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

std::optional<ArchiveReader> ArchiveReader::FromFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string bytes;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart, and
    // must be asked before the file is closed.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return ArchiveReader(std::move(bytes));
}

const unsigned char* ArchiveReader::Take(std::size_t n) {
    // Comparing with the remaining count avoids computing pos_ + n, which could wrap for a huge n.
    // A failed call leaves pos_ where it was.
    if (n > Remaining()) throw ArchiveError("attempt to read past the end of the archive");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + pos_;
    pos_ += n;
    return p;
}

std::uint32_t ArchiveReader::ReadU32() {
    const unsigned char* p = Take(4);
    // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::int32_t ArchiveReader::ReadI32() { return static_cast<std::int32_t>(ReadU32()); }

std::uint16_t ArchiveReader::ReadU16() {
    const unsigned char* p = Take(2);
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint8_t ArchiveReader::ReadByte() { return *Take(1); }

std::uint32_t ArchiveReader::ReadLength(bool allowWide, bool* wide) {
    std::uint8_t b = ReadByte();
    if (b < 0xFF) return b;
    std::uint16_t w = ReadU16();
    if (w == 0xFFFE) {
        // The wide marker comes once, in front of the real length.
        if (!allowWide) throw ArchiveError("malformed string length in the archive");
        *wide = true;
        // Reads the prefix again with the marker now forbidden, so the recursion is one level
        // deep. The bytes FF FE FF 03 give length 3 with wide set.
        return ReadLength(false, wide);
    }
    if (w < 0xFFFF) return w;
    return ReadU32();
}

std::string ArchiveReader::ReadString() {
    bool wide = false;
    std::uint32_t n = ReadLength(true, &wide);
    if (!wide) {
        const unsigned char* p = Take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    // Here n counts 16-bit units, hence twice as many bytes. Taking them before the allocation
    // makes a damaged length throw before any memory is reserved for it.
    const unsigned char* p = Take(std::size_t(n) * 2);
    std::u16string units(n, u'\0');
    for (std::uint32_t i = 0; i < n; ++i)
        units[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    return Gbk::FromQString(QString::fromUtf16(units.data(), static_cast<qsizetype>(n)));
}
