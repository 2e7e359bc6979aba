#pragma once

#include <string>
#include <vector>

// The client's command line. Empty strings mean "not given".
struct CommandLine {
    std::string profile;  // --profile DIR
    std::string server;   // --server HOST
    std::string bind;     // --bind ADDR
    std::string control;  // --control PATH
    bool headless = false;
    bool help = false;     // --help / -h
    bool version = false;  // --version
};

// Parses the arguments after the program name. Accepts "--opt VALUE" and "--opt=VALUE".
// On an unknown, repeated-flag-with-value or incomplete option returns false and sets `error`.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);
bool ParseCommandLine(int argc, char** argv, CommandLine& out, std::string& error);

// One-line usage text for error output.
std::string CommandLineUsage();
// The usage line and one line per option, for --help.
std::string CommandLineHelp();
