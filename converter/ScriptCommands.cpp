/*
 * Answers the command line without any window. Arguments are read from left to right; the listing
 * options answer on the spot, while a conversion is only noted and runs after the last argument
 * has been accepted. It then runs on the worker of Conversion while this thread polls it, prints
 * progress and passes on an interrupt. Signal handler and polling loop share a single atomic flag.
 */
#include "converter/ScriptCommands.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <thread>

#include "converter/Conversion.h"
#include "converter/Profiles.h"
#include "converter/Version.h"

namespace {

std::atomic<bool> g_interrupted{false};

// Only sets the flag, since a signal handler may do very little; the loop in Convert acts on it.
extern "C" void OnInterrupt(int) { g_interrupted = true; }

// The whole text must be a number: "14" passes, but for "14x" stoi uses 2 of 3 characters and the
// answer is false. Text without a number or beyond int makes stoi throw, which is false as well.
// The range of the profile list is not looked at here.
bool ParseIndex(const std::string& text, int& value) {
    try {
        size_t used = 0;
        value = std::stoi(text, &used);
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

// 45 s of 180 s gives "25.0 %"; a duration of 0, not known yet, gives "0.0 %".
std::string Percent(double position, double duration) {
    char text[32];
    double p = duration > 0 ? std::min(100.0, position * 100.0 / duration) : 0.0;
    std::snprintf(text, sizeof text, "%0.1f %%", p);
    return text;
}

// Returns the exit status: 0 only for a run that reached its end, 1 for a failure or an interrupt,
// even though an interrupted target is kept. No callbacks are passed, as the loop asks for the
// state itself.
int Convert(const std::string& source, const std::string& target, int profile,
            std::ostream& err) {
    Conversion conversion;
    ConvertMessages messages;
    if (!conversion.Start(source, target, profile, {}, messages)) {
        for (const std::string& m : messages) err << m << (m.ends_with('\n') ? "" : "\n");
        return 1;
    }
    // Ctrl-C ends the conversion as 停止 does: the target keeps what was written.
    g_interrupted = false;
    auto oldInt = std::signal(SIGINT, OnInterrupt);
    auto oldTerm = std::signal(SIGTERM, OnInterrupt);
    auto last = std::chrono::steady_clock::now();
    while (!conversion.Finished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Repeated on each pass until the worker has ended; the loop goes on waiting for
        // Finished().
        if (g_interrupted) conversion.RequestStop();
        auto now = std::chrono::steady_clock::now();
        // The 50 ms sleep keeps the reaction to an interrupt quick, while progress appears about
        // once a second.
        if (now - last >= std::chrono::seconds(1)) {
            last = now;
            err << "progress " << Percent(conversion.Position(), conversion.Duration())
                << std::endl;
        }
    }
    // The worker is waited for before the old handlers return, so an interrupt while it closes the
    // target still only sets the flag.
    conversion.Stop();
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
    ConvertMessages failure = conversion.Failure();
    if (!failure.empty()) {
        for (const std::string& m : failure) err << m;
        return 1;
    }
    // Printed after the loop too, so a run shorter than a second also reports its position.
    err << "progress " << Percent(conversion.Position(), conversion.Duration()) << std::endl;
    if (g_interrupted) {
        err << "stopped at " << conversion.Position() << " s\n";
        return 1;
    }
    return 0;
}

}  // namespace

// The default number is computed from the table, so the text stays in step with it.
std::string UsageText() {
    return "usage: plovern [--headless] [--control PATH]\n"
           "       plovern --convert SOURCE TARGET [--profile N]\n"
           "       plovern --list-profiles | --help | --version\n"
           "Converts a film or sound file into ASF (Windows Media video 8 and audio 2).\n"
           "  --convert SOURCE TARGET  convert without the dialog; progress on stderr\n"
           "  --profile N              the profile of --list-profiles (default " +
           std::to_string(DefaultProfileIndex(int(ConvertProfiles().size()))) +
           ")\n"
           "  --list-profiles          the profiles: index, name, description\n"
           "  --control PATH           automation interface on the Unix socket PATH\n"
           "  --headless               no window on screen (offscreen)\n";
}

std::optional<int> RunScriptCommand(const std::vector<std::string>& args, std::ostream& out,
                                    std::ostream& err) {
    std::string source, target;
    bool convert = false;
    int profile = DefaultProfileIndex(int(ConvertProfiles().size()));
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            out << UsageText();
            return 0;
        }
        if (a == "--version") {
            out << kPlovernVersion << "\n";
            return 0;
        }
        if (a == "--list-profiles") {
            const auto& list = ConvertProfiles();
            for (size_t n = 0; n < list.size(); ++n)
                out << n << "\t" << list[n].name << "\t" << list[n].description << "\n";
            return 0;
        }
        if (a == "--convert") {
            // Both words must follow: with one missing, i + 2 equals the size. They are taken as
            // they are, even if they begin with dashes.
            if (i + 2 >= args.size()) {
                err << "--convert needs SOURCE and TARGET\n" << UsageText();
                return 1;
            }
            source = args[++i];
            target = args[++i];
            convert = true;
        } else if (a == "--profile") {
            if (i + 1 >= args.size() || !ParseIndex(args[i + 1], profile)) {
                err << "--profile needs a number\n";
                return 1;
            }
            ++i;
        } else if (a == "--control") {
            ++i;  // the dialog's
        } else if (a != "--headless") {
            err << "unknown argument " << a << "\n" << UsageText();
            return 1;
        }
    }
    // Running only now lets --profile stand before or after --convert; of repeated options the
    // last one counts.
    if (!convert) return std::nullopt;
    return Convert(source, target, profile, err);
}
