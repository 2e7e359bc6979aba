// CPU of the embedded film player for a 320x240 film played in real time (pictures painted,
// sound into a WAV sink), beside the ffmpeg program decoding the same file at its own pace
// (-re) to nothing. Run by hand: player_bench [seconds, default 20].
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/media/MediaPlayer.h"
#include "client/media/SoundOut.h"

// Makes a test film with ffmpeg in a temporary directory, plays it to the end in a MediaPlayer
// driven by a hand-run event loop, then times an ffmpeg child on the same film. Both CPU costs are
// divided by the film's length and compared. A step that fails ends the run with status 1 before
// any figures are printed.
extern char** environ;

namespace {

double CpuSeconds(const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF sums all threads of this process but not its children, so making the film with
// ffmpeg is not charged to the player.
double SelfCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return CpuSeconds(r);
}

// CPU seconds of one run of the ffmpeg program; negative when it failed.
double FfmpegCpu(const std::string& film) {
    std::string a[] = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                       "-i",     film,           "-f",        "null",  "-"};
    // The extra slot stays null and ends the argument list, as posix_spawnp requires.
    char* argv[std::size(a) + 1] = {};
    for (size_t i = 0; i < std::size(a); ++i) argv[i] = a[i].data();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    rusage r{};
    // wait4 reports the usage of this one child, so the earlier film-making run does not count.
    // Death by a signal or a nonzero exit gives -1.
    if (wait4(pid, &status, 0, &r) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return CpuSeconds(r);
}

}  // namespace

int main(int argc, char** argv) {
    // The final 0 keeps a platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    // atoi gives 0 for text that is not a number, so that falls back to 20 as well.
    if (seconds <= 0) seconds = 20;

    QTemporaryDir dir;
    std::string film = dir.filePath("bench.mpg").toStdString();
    std::string make =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
        "testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t " +
        std::to_string(seconds) + " '" + film + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "cannot make the film with ffmpeg\n");
        return 1;
    }

    SoundOut sound;
    if (!sound.OpenFile(dir.filePath("bench.wav").toStdString())) return 1;
    MediaPlayer player(nullptr, &sound);
    player.resize(320, 240);
    player.show();
    player.SetSource(film);

    // Taken after setup, so building the widget and opening the sound file are left out of the
    // player's cost.
    double cpu0 = SelfCpu();
    auto wall0 = std::chrono::steady_clock::now();
    player.Play();
    // Keeps a stalled player from hanging the run: a 20 s film gets 50 s.
    auto limit = wall0 + std::chrono::seconds(seconds * 2 + 10);
    while (player.EndCount() == 0 && player.GetPlayState() != MediaPlayer::kFailed &&
           std::chrono::steady_clock::now() < limit) {
        app.processEvents(QEventLoop::AllEvents, 20);
        // Without this sleep the loop would spin, and its own CPU would be added to the player's.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double playerCpu = SelfCpu() - cpu0;
    if (player.EndCount() == 0) {
        std::fprintf(stderr, "the player did not reach the end: %s\n", player.LastError().c_str());
        return 1;
    }
    uint64_t drawn = player.PicturesDrawn(), decoded = player.PicturesDecoded();
    player.Stop();

    double ffmpegCpu = FfmpegCpu(film);
    if (ffmpegCpu < 0) {
        std::fprintf(stderr, "ffmpeg -re did not run\n");
        return 1;
    }
    std::printf("film: %d s, 320x240 at 25 pictures a second, 440 Hz tone\n", seconds);
    std::printf("player: %.1f s wall, %llu pictures decoded, %llu drawn\n", wall,
                static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(drawn));
    // For example, 0.5 CPU seconds over a 20 s film prints 25.00 ms.
    std::printf("player CPU:     %.2f ms per film second\n", playerCpu * 1000 / seconds);
    std::printf("ffmpeg -re CPU: %.2f ms per film second\n", ffmpegCpu * 1000 / seconds);
    std::printf("ratio: %.2f (goal 1.5 at most)\n", playerCpu / ffmpegCpu);
    return 0;
}
