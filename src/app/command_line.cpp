#include "app/command_line.h"

#include <cstdio>

#include <fmt/format.h>

namespace parlix::command_line {

Parsed parse(std::span<const std::string> arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "-h" || argument == "--help") return {Action::help, {}};
    if (argument == "--version") return {Action::version, {}};
    return {Action::refuse, argument};
  }
  return {};
}

std::string usage(std::string_view program) {
  return fmt::format(
      "Usage: {} [OPTION]\n"
      "Dictation at the cursor and meeting transcripts, from the tray.\n"
      "\n"
      "  -h, --help     show this help and exit\n"
      "      --version  show the version and exit\n",
      program);
}

std::string version_line() { return fmt::format("Parlix {}\n", PARLIX_VERSION); }

int handle(const Parsed& parsed, std::string_view program) {
  switch (parsed.action) {
    case Action::run: return -1;
    case Action::help: std::fputs(usage(program).c_str(), stdout); return 0;
    case Action::version: std::fputs(version_line().c_str(), stdout); return 0;
    case Action::refuse:
      std::fputs(fmt::format("{}: {} '{}'\n{}", program,
                             parsed.offending.starts_with('-') ? "unknown option" : "unexpected argument",
                             parsed.offending, usage(program))
                     .c_str(),
                 stderr);
      return 2;
  }
  return 2;
}

}  // namespace parlix::command_line
