/*
 * Turns the argument list into one action, then prints and picks an exit status for it. parse
 * reads kShortcutOptions to recognise shortcuts and usage reads the same table to list them, so a
 * new row shows up in both. handle returns -1 when the caller should carry on instead of exiting.
 */
#include "app/command_line.h"

#include <cstdio>

#include <fmt/format.h>

namespace parlix::command_line {

Parsed parse(std::span<const std::string> arguments) {
  if (arguments.empty()) return {};
  const std::string& argument = arguments.front();
  // Help and version look only at the first argument; whatever follows them is ignored.
  if (argument == "-h" || argument == "--help") return {Action::help, {}};
  if (argument == "--version") return {Action::version, {}};
  for (const ShortcutOption& o : kShortcutOptions) {
    if (argument != o.option) continue;
    // One action per call: a second argument would be done or dropped unseen.
    if (arguments.size() > 1) return {Action::refuse, arguments[1]};
    return {Action::shortcut, {}, &o};
  }
  return {Action::refuse, argument};
}

std::string usage(std::string_view program) {
  std::string shortcuts;
  // Six blanks plus a 20-wide column start the help text after 26 characters, in line with the
  // fixed options below.
  for (const ShortcutOption& o : kShortcutOptions) shortcuts += fmt::format("      {:<20}{}\n", o.option, o.help);
  return fmt::format(
      "Usage: {} [OPTION]\n"
      "Dictation at the cursor and meeting transcripts, from the tray.\n"
      "\n"
      "  -h, --help              show this help and exit\n"
      "      --version           show the version and exit\n"
      "\n"
      "For the desktop's keyboard shortcuts: each does what its hotkey does, in the running\n"
      "Parlix (started first when none runs), and exits.\n"
      "{}",
      program, shortcuts);
}

std::string version_line() { return fmt::format("Parlix {}\n", PARLIX_VERSION); }

int handle(const Parsed& parsed, std::string_view program) {
  switch (parsed.action) {
    case Action::run:
    case Action::shortcut: return -1;
    case Action::help: std::fputs(usage(program).c_str(), stdout); return 0;
    case Action::version: std::fputs(version_line().c_str(), stdout); return 0;
    case Action::refuse:
      // "-x" is reported as an unknown option, "x" as an unexpected argument.
      std::fputs(fmt::format("{}: {} '{}'\n{}", program,
                             parsed.offending.starts_with('-') ? "unknown option" : "unexpected argument",
                             parsed.offending, usage(program))
                     .c_str(),
                 stderr);
      return 2;
  }
  // Reached only by a value outside the enum, which gets the refusal's status without a message.
  return 2;
}

}  // namespace parlix::command_line
