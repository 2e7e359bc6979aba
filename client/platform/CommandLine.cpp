/*
 * Turns the argument list into a CommandLine, going from left to right and stopping at the first
 * error. Flags are matched first; anything else must name an option with a value, which ValueSlot
 * maps to the field to fill. The result is built in a local object and handed over only on
 * success, so a failed parse leaves the caller's object unchanged.
 */
#include "client/platform/CommandLine.h"

#include <utility>

namespace {

// The returned pointer leads into cl and is valid only as long as cl is. Flags get nullptr as
// well, so "--headless=1" ends up as an unknown option.
std::string* ValueSlot(CommandLine& cl, const std::string& name) {
    if (name == "--profile") return &cl.profile;
    if (name == "--server") return &cl.server;
    if (name == "--bind") return &cl.bind;
    if (name == "--control") return &cl.control;
    return nullptr;
}

}  // namespace

std::string CommandLineUsage() {
    return "usage: tolvane [--profile DIR] [--server HOST] [--bind ADDR] [--control PATH] "
           "[--headless] [--help] [--version]";
}

std::string CommandLineHelp() {
    return CommandLineUsage() +
           "\n"
           "  --profile DIR   folder of every file of the program (default ~/.local/share/tolvane)\n"
           "  --server HOST   the central server's address (overrides Tolvane.ini)\n"
           "  --bind ADDR     local IPv4 address of every socket\n"
           "  --control PATH  open the automation interface on the Unix socket PATH\n"
           "  --headless      run on Qt's offscreen platform\n"
           "  --help          show this text\n"
           "  --version       show the program's version";
}

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--headless") {
            cl.headless = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            cl.help = true;
            continue;
        }
        if (arg == "--version") {
            cl.version = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool inlineValue = false;
        // Splits at the first '=', so "--server=a=b" gives the value "a=b". A word without the
        // leading "--" stays whole and is then reported as unknown.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        std::string* slot = ValueSlot(cl, name);
        if (!slot) {
            error = "unknown option '" + arg + "'";
            return false;
        }
        if (!inlineValue) {
            // A following word that starts with "--" is taken as the next option, not as a value;
            // such a value has to be given as "--profile=--x". A single dash is accepted.
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
                error = "option '" + name + "' needs a value";
                return false;
            }
            // Advancing i consumes the value, so the loop does not parse it as an option.
            value = args[++i];
        }
        // Since empty values are refused, an empty slot means the option has not been seen yet,
        // which the check for repeats relies on.
        if (value.empty()) {
            error = "option '" + name + "' needs a non-empty value";
            return false;
        }
        if (!slot->empty()) {
            error = "option '" + name + "' given twice";
            return false;
        }
        *slot = std::move(value);
    }
    out = std::move(cl);
    return true;
}

bool ParseCommandLine(int argc, char** argv, CommandLine& out, std::string& error) {
    std::vector<std::string> args;
    // Starts at 1 to skip the program name.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return ParseCommandLine(args, out, error);
}
