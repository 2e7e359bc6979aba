// Conversion speed of Plovern beside the ffmpeg command with the same codecs, sizes and bit
// rates, on one generated film, in the same run. Run by hand:
//   convert_bench [SECONDS] [SIZE]     (defaults: 60 s, 640x480)
// Prints, per profile, the speed of each as a multiple of real time and their ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "converter/Conversion.h"
#include "converter/Profiles.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// True only for exit status 0; a command that could not be started counts as failed too.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Returns the seconds from Start to the end of Stop, or -1 when Start refuses the job. The poll
// sleeps 2 ms at a time, so the end is noticed slightly late.
double TimeOurs(const std::string& src, const std::string& dst, int profile) {
    Conversion c;
    ConvertMessages messages;
    auto t0 = Clock::now();
    if (!c.Start(src, dst, profile, {}, messages)) {
        std::fprintf(stderr, "%s\n", messages.empty() ? "failed" : messages[0].c_str());
        return -1;
    }
    while (!c.Finished()) usleep(2000);
    c.Stop();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Builds one command from the fields of the same profile and times it, including the start of the
// ffmpeg process. Returns -1 when the command fails.
double TimeFfmpeg(const std::string& src, const std::string& dst, const ConvertProfile& p) {
    // -y overwrites the output of the earlier run, which has the same name, and -nostdin keeps
    // ffmpeg from reading the terminal.
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + src + "'";
    if (p.HasVideo())
        cmd += " -c:v wmv2 -b:v " + std::to_string(p.videoBitRate) + " -s " +
               std::to_string(p.width) + "x" + std::to_string(p.height) + " -r " +
               std::to_string(p.frameRate);
    else
        cmd += " -vn";
    cmd += " -c:a wmav2 -b:a " + std::to_string(p.audioBitRate) + " -ar " +
           std::to_string(p.sampleRate) + " -ac " + std::to_string(p.channels) + " '" + dst + "'";
    auto t0 = Clock::now();
    if (!Shell(cmd)) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::string size = argc > 2 ? argv[2] : "640x480";
    // The process id in the name keeps two benchmarks running at once out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("convert_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string src = (dir / "source.mp4").string();
    std::printf("source: %d s testsrc2 %s at 25 fps (h264) with a 440 Hz tone (aac)\n", seconds,
                size.c_str());
    if (!Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
               size + ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
               std::to_string(seconds) + " -c:v libx264 -preset veryfast -c:a aac '" + src +
               "'")) {
        std::fprintf(stderr, "cannot make the source film\n");
        return 1;
    }
    std::printf("%-48s %10s %10s %8s\n", "profile", "plovern x", "ffmpeg x", "ratio");
    const auto& profiles = ConvertProfiles();
    // Indexes into the profile list, read without a bounds check, so the list must hold at least
    // 17 entries.
    for (int index : {3, 7, 11, 14, 16}) {
        const ConvertProfile& p = profiles[size_t(index)];
        // Best of two runs each, alternating, so both see the same machine.
        double ours = 1e9, theirs = 1e9;
        for (int run = 0; run < 2; ++run) {
            double a = TimeOurs(src, (dir / "ours.asf").string(), index);
            double b = TimeFfmpeg(src, (dir / "ffmpeg.asf").string(), p);
            // The -1 has to be caught before std::min, where it would win as the best time.
            if (a < 0 || b < 0) return 1;
            ours = std::min(ours, a);
            theirs = std::min(theirs, b);
        }
        // Speeds are film length over time taken. A 60 s film done in 4 s here and 5 s by ffmpeg
        // prints 15.0, 12.0 and a ratio of 5 / 4 = 1.25, so above 1 means Plovern was faster.
        std::printf("%2d %-45s %10.1f %10.1f %8.2f\n", index, p.name.c_str(), seconds / ours,
                    seconds / theirs, theirs / ours);
    }
    fs::remove_all(dir);
    return 0;
}
