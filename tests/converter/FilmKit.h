#pragma once

// Films made with the ffmpeg command and read back with ffprobe, for the converter's tests.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "converter/Conversion.h"

namespace filmkit {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string Run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int s = pclose(p);
    if (status) *status = s;
    return out;
}

// A 25 fps test picture of `size` and/or a 440 Hz tone, `seconds` long, into `path`.
inline bool MakeFilm(const std::string& path, int seconds, bool video = true, bool sound = true,
                     const std::string& size = "320x240") {
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y";
    if (video) cmd += " -f lavfi -i testsrc=size=" + size + ":rate=25";
    if (sound) cmd += " -f lavfi -i sine=frequency=440:sample_rate=44100";
    cmd += " -t " + std::to_string(seconds);
    if (video) cmd += " -c:v mpeg4 -q:v 5";
    if (sound) cmd += " -c:a aac";
    cmd += " '" + path + "' 2>&1";
    int status = -1;
    Run(cmd, &status);
    return status == 0 && fs::exists(path);
}

// ffprobe's view of a file: "format" and "streams".
inline json Probe(const std::string& path) {
    std::string out = Run("ffprobe -v error -print_format json -show_format -show_streams '" +
                          path + "' 2>/dev/null");
    return json::parse(out, nullptr, false);
}

inline json StreamOf(const json& probe, const std::string& type) {
    if (probe.is_discarded() || !probe.contains("streams")) return nullptr;
    for (const json& s : probe["streams"])
        if (s.value("codec_type", "") == type) return s;
    return nullptr;
}

inline double Number(const json& j, const char* key) {
    if (!j.is_object() || !j.contains(key)) return -1;
    return std::stod(j[key].get<std::string>());
}

// The pictures of the file that decode without error (-1 when the decoder complains).
inline int DecodedFrames(const std::string& path) {
    int status = -1;
    std::string out = Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=nb_read_frames -of csv=p=0 '" + path + "' 2>&1", &status);
    if (status != 0) return -1;
    try {
        return std::stoi(out);
    } catch (const std::exception&) {
        return -1;
    }
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The ASF simple index object, which players use to seek.
inline bool HasSeekIndex(const std::string& path) {
    static const unsigned char guid[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                           0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
    return ReadBytes(path).find(std::string(reinterpret_cast<const char*>(guid), 16)) !=
           std::string::npos;
}

// The time of the first packet read after a seek to `seconds` (-1 when none).
inline double SeekLandsAt(const std::string& path, double seconds) {
    std::string out = Run("ffprobe -v error -read_intervals " + std::to_string(seconds) +
                          "%+#1 -show_entries packet=pts_time -of csv=p=0 '" + path + "' 2>&1");
    try {
        return std::stod(out);
    } catch (const std::exception&) {
        return -1;
    }
}

// Converts to the end; false with the reason when it did not get there.
inline bool ConvertToEnd(Conversion& c, const std::string& src, const std::string& dst,
                         int profile, std::string& why) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Conversion::Callbacks callbacks;
    callbacks.done = [&] {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    };
    ConvertMessages messages;
    if (!c.Start(src, dst, profile, callbacks, messages)) {
        why = messages.empty() ? "no message" : messages[0];
        return false;
    }
    std::unique_lock<std::mutex> lock(m);
    bool ended = cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
    lock.unlock();
    c.Stop();
    if (!ended) why = "no end within 120 s";
    else if (!c.Failure().empty()) why = c.Failure()[0];
    return ended && c.Failure().empty();
}

// A fresh folder under the temporary folder, removed with the object.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("plovern_test." + std::to_string(getpid()) + "." + std::to_string(counter()++));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

}  // namespace filmkit
