#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// The command line for scripts: --convert SRC DST [--profile N], --list-profiles, --help,
// --version. Answers the exit status, or nothing when `args` (without the program name) ask for
// the dialog. Progress lines and failures go to `err`, lists to `out`.
std::optional<int> RunScriptCommand(const std::vector<std::string>& args, std::ostream& out,
                                    std::ostream& err);

// The usage text of --help.
std::string UsageText();
