#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// PCM WAV files: the sound sink and source that stand in for a device (tests, machines without
// sound).
struct WavFormat {
    int sampleRate = 8000;
    int channels = 1;
    int bitsPerSample = 16;
    bool operator==(const WavFormat&) const = default;
};

// Writes a PCM WAV file. The header's sizes are brought up to date after every write, so the
// file is valid while it grows.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { Close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::string& path, const WavFormat& format, std::string& error);
    bool Write(std::span<const uint8_t> pcm);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }
    uint64_t DataBytes() const { return dataBytes_; }

private:
    std::FILE* file_ = nullptr;
    uint64_t dataBytes_ = 0;
};

// Reads a whole PCM WAV file (format tag 1): its format and sample bytes. False with a reason
// for a missing, malformed or compressed file.
bool ReadWav(const std::string& path, WavFormat& format, std::vector<uint8_t>& pcm,
             std::string& error);
