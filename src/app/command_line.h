#pragma once
// The executable's own options, read before anything starts: --help and --version print and
// end the process at once (no display, no session bus); any other argument is refused with the
// usage. The application takes no arguments of its own.
#include <span>
#include <string>
#include <string_view>

namespace parlix::command_line {

enum class Action { run, help, version, refuse };

struct Parsed {
  Action action = Action::run;
  std::string offending;  // the refused argument
};

// `arguments` without the program name.
Parsed parse(std::span<const std::string> arguments);

std::string usage(std::string_view program);
std::string version_line();

// What main() does with a parse: for every action but run, prints (help and version to
// standard output, a refusal with the usage to standard error) and returns the exit status
// (0, or 2 for a refusal); for run returns -1 and prints nothing.
int handle(const Parsed& parsed, std::string_view program);

}  // namespace parlix::command_line
