// End-to-end rate of the room broadcast against its pace bound, and the holder's CPU time per
// broadcast second. A holder plays a generated film to two members wired back to back in this
// process (no socket pause); a second run has the holder alone, its datagrams only counted.
//
// usage: broadcast_bench [SECONDS [SIZE_MODE]]   (default 10 s, size mode 0 = 176x144)

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/media/BroadcastTestKit.h"

namespace {

// Adds user and system time of the whole process, all threads together. In the run with members
// their work is in the sum too, so main takes the holder's cost from the second run.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// seconds and cpu cover the stretch from the started threads to the end of the film; the two stats
// are read later, after the threads have joined.
struct Run {
    double seconds = 0, cpu = 0;
    BroadcastStats holder, member;
};

// Plays the film once through a fresh room and blocks until it has ended. Both members are built
// in either case, but without withMembers they are neither attached to the net nor given a thread.
// A film that cannot be opened ends the whole program.
Run Broadcast(const std::string& film, int sizeMode, bool withMembers) {
    SharedRoom shared;
    LoopbackNet net;
    for (uint32_t c : {100u, 200u, 300u}) shared.members.push_back(Member(c));
    shared.holder = 100;
    FakeRoom hr(shared, 100), r1(shared, 200), r2(shared, 300);
    CinemaBroadcast holder(hr, net, nullptr, nullptr), m1(r1, net, nullptr, nullptr),
        m2(r2, net, nullptr, nullptr);
    holder.SetSizeMode(sizeMode);
    net.Attach(100, &holder);
    if (withMembers) {
        net.Attach(200, &m1);
        net.Attach(300, &m2);
    }
    // Atomic because this thread polls it while the broadcast threads run.
    std::atomic<bool> ended{false};
    holder.SetFilmCompleteHandler([&] { ended = true; });
    std::string error;
    if (!holder.OpenFilm(film, error)) {
        std::fprintf(stderr, "broadcast_bench: %s\n", error.c_str());
        std::exit(1);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { holder.CaptureMovieThrd(stop); });
    threads.emplace_back([&] { holder.SendVideoThrd(stop); });
    if (withMembers)
        for (CinemaBroadcast* m : {&m1, &m2})
            threads.emplace_back([&stop, m] { m->ProcessRemoteVideoThrd(stop); });
    const double t0 = Now(), c0 = CpuSeconds();
    while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Run r;
    // Both readings come before the pause below, so that wait is not counted. The 20 ms poll above
    // can add up to one interval.
    r.seconds = Now() - t0;
    r.cpu = CpuSeconds() - c0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last frame's pieces
    // The threads hold references to stop and to the objects above, so they must be joined before
    // this function returns. The stats are read after that, when these threads no longer count.
    stop = true;
    for (auto& t : threads) t.join();
    holder.StopSoundCapture();
    r.holder = holder.Stats();
    r.member = m1.Stats();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int sizeMode = argc > 2 ? std::atoi(argv[2]) : 0;
    const std::string film = "/tmp/broadcast_bench_film.mpg";
    const std::string make = std::string("sh '") + TOLVANE_SOURCE_DIR +
                             "/tools/make-start-mpg.sh' '" + film + "' " + std::to_string(seconds);
    if (std::system(make.c_str()) != 0) return 1;

    Run e2e = Broadcast(film, sizeMode, true);
    // Pieces the member received for each frame it drew; 0 when it drew none, which avoids a
    // division by zero.
    const double ppf = e2e.member.framesDrawn
                           ? double(e2e.member.piecesReceived) / double(e2e.member.framesDrawn)
                           : 0;
    const double fps = double(e2e.member.framesDrawn) / e2e.seconds;
    // A frame costs 125 ms plus 15 ms for each piece. With 3 pieces that is 170 ms, so the bound
    // is 1000 / 170 = 5.88 fps.
    const double bound = 1000.0 / (125.0 + 15.0 * ppf);
    std::printf("picture %s, film %d s\n", sizeMode == 1 ? "320x240" : "176x144", seconds);
    std::printf("end to end: %llu frames sent, %llu drawn by a member in %.2f s = %.2f fps\n",
                (unsigned long long)e2e.holder.framesSent,
                (unsigned long long)e2e.member.framesDrawn, e2e.seconds, fps);
    std::printf("pieces per frame %.2f, pace bound 1000/(125+15*%.2f) = %.2f fps (%.0f%% of it)\n",
                ppf, ppf, bound, bound > 0 ? 100 * fps / bound : 0);

    Run alone = Broadcast(film, sizeMode, false);
    std::printf("holder alone: %.3f s CPU in %.2f s = %.1f ms CPU per broadcast second\n",
                alone.cpu, alone.seconds, 1000 * alone.cpu / alone.seconds);
    return 0;
}
