#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

// The archive format of the local data files: fields one after another, no header.
//   i32 / u32 / u16  little-endian
//   flag             one byte, 0 or 1; read back as true when not 0
//   string           GBK bytes after a length prefix: one byte below 255; 0xFF and a u16 below
//                    0xFFFE; otherwise 0xFF, 0xFFFF and a u32. The reader also takes the wide
//                    form (0xFF, 0xFFFE, then the prefix again counting UTF-16LE characters)
//                    and converts it to GBK.

// Thrown by ArchiveReader when a read runs past the end or a length is malformed. Callers read
// inside the catch guard (Guarded), which logs it; what was read before stays in effect.
class ArchiveError : public std::exception {
public:
    explicit ArchiveError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class ArchiveWriter {
public:
    void WriteI32(std::int32_t value);
    void WriteU32(std::uint32_t value);
    void WriteU16(std::uint16_t value);
    void WriteByte(std::uint8_t value);
    void WriteFlag(bool value) { WriteByte(value ? 1 : 0); }
    void WriteString(std::string_view gbk);

    const std::string& Bytes() const { return bytes_; }
    // Creates or truncates the file and writes every byte; false when that fails.
    bool SaveToFile(const std::string& path) const;

private:
    std::string bytes_;
};

class ArchiveReader {
public:
    explicit ArchiveReader(std::string bytes) : bytes_(std::move(bytes)) {}
    // The whole file; nothing when it cannot be opened or read.
    static std::optional<ArchiveReader> FromFile(const std::string& path);

    bool Empty() const { return bytes_.empty(); }
    bool AtEnd() const { return pos_ == bytes_.size(); }
    std::size_t Remaining() const { return bytes_.size() - pos_; }

    std::int32_t ReadI32();
    std::uint32_t ReadU32();
    std::uint16_t ReadU16();
    std::uint8_t ReadByte();
    bool ReadFlag() { return ReadByte() != 0; }
    std::string ReadString();

private:
    const unsigned char* Take(std::size_t n);
    std::uint32_t ReadLength(bool allowWide, bool* wide);

    std::string bytes_;
    std::size_t pos_ = 0;
};
