/*
 * Writes PCM samples to a WAV file that can be read while it grows, and loads such a file back
 * into memory. Open lays down a 44-byte header with a data size of 0; each Write appends samples,
 * then patches the two size fields. ReadWav walks the chunks instead of assuming that layout, so
 * files with additional chunks load too.
 */
#include "client/media/WavFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// The RIFF size field holds 36 header bytes plus the data, and that sum has to fit in 32 bits.
constexpr uint32_t kMaxDataBytes = 0xFFFFFFFFu - 36;

void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}
uint32_t Get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (Get16(p + 2) << 16); }

}  // namespace

bool WavWriter::Open(const std::string& path, const WavFormat& f, std::string& error) {
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t h[44] = {};
    // Bytes of one sample across the channels: 1 * 16 / 8 = 2, which at 8000 Hz makes a byte rate
    // of 16000.
    uint32_t blockAlign = static_cast<uint32_t>(f.channels * f.bitsPerSample / 8);
    std::memcpy(h, "RIFF", 4);
    Put32(h + 4, 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, static_cast<uint32_t>(f.channels));
    Put32(h + 24, static_cast<uint32_t>(f.sampleRate));
    Put32(h + 28, static_cast<uint32_t>(f.sampleRate) * blockAlign);
    Put16(h + 32, blockAlign);
    Put16(h + 34, static_cast<uint32_t>(f.bitsPerSample));
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, 0);
    dataBytes_ = 0;
    if (std::fwrite(h, 1, sizeof h, file_) != sizeof h || std::fflush(file_) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

bool WavWriter::Write(std::span<const uint8_t> pcm) {
    if (!file_) return false;
    if (dataBytes_ + pcm.size() > kMaxDataBytes) return false;
    // The previous call left the position at byte 44, after the patched size; without this seek
    // new samples would overwrite the first ones.
    if (std::fseek(file_, 0, SEEK_END) != 0) return false;
    if (std::fwrite(pcm.data(), 1, pcm.size(), file_) != pcm.size()) return false;
    dataBytes_ += pcm.size();
    uint8_t size[4];
    Put32(size, static_cast<uint32_t>(36 + dataBytes_));
    if (std::fseek(file_, 4, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file_) != 4) return false;
    Put32(size, static_cast<uint32_t>(dataBytes_));
    if (std::fseek(file_, 40, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file_) != 4) return false;
    // Flushing hands samples and sizes to the system, where another reader of the file can see
    // them.
    return std::fflush(file_) == 0;
}

// Leaves dataBytes_ alone, so DataBytes still answers after closing; Open resets it once the new
// file is created.
void WavWriter::Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

bool ReadWav(const std::string& path, WavFormat& format, std::vector<uint8_t>& pcm,
             std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        error = path + " is not a WAV file";
        return false;
    }
    bool haveFormat = false;
    size_t pos = 12;
    // Eight bytes are the chunk's id and size; a shorter rest ends the search.
    while (pos + 8 <= file.size()) {
        const uint8_t* chunk = file.data() + pos;
        uint32_t size = Get32(chunk + 4);
        size_t body = pos + 8;
        size_t available = file.size() - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields read below reach up to byte 16 of the body.
            if (size < 16 || available < 16) break;
            if (Get16(chunk + 8) != 1) {
                error = path + " is not PCM";
                return false;
            }
            format.channels = static_cast<int>(Get16(chunk + 10));
            format.sampleRate = static_cast<int>(Get32(chunk + 12));
            format.bitsPerSample = static_cast<int>(Get16(chunk + 22));
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The format has to come before the data.
            if (!haveFormat) break;
            // A writer that stopped before fixing the size leaves it short or 0: take what is
            // there when the size overstates it.
            size_t n = size <= available ? size : available;
            pcm.assign(file.begin() + static_cast<std::ptrdiff_t>(body),
                       file.begin() + static_cast<std::ptrdiff_t>(body + n));
            return true;
        }
        if (size > available) break;
        // Chunks are padded to an even length: a body of 5 bytes is followed by one pad byte.
        pos = body + size + (size & 1);
    }
    error = path + " has no PCM format and data";
    return false;
}
