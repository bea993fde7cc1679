#pragma once
// The executable's own options, read before anything starts: --help and --version print and
// end the process at once (no display, no session bus); a shortcut option (--toggle-recording,
// --ptt-press, …) hands its action to the running instance; any other argument is refused with
// the usage. The application takes no arguments of its own.
#include <span>
#include <string>
#include <string_view>

#include "recording/hotkey_gestures.h"

namespace parlix::command_line {

enum class Action { run, help, version, shortcut, refuse };

// An option for the desktop's own keyboard shortcuts, and the action of the running instance
// (on its single-instance name) it hands over.
struct ShortcutOption {
  std::string_view option;  // "--toggle-recording"
  std::string_view action;  // "toggle-recording"
  hotkeys::ShortcutAction kind;
  std::string_view help;
};

inline constexpr ShortcutOption kShortcutOptions[] = {
    {"--toggle-recording", "toggle-recording", hotkeys::ShortcutAction::toggle_recording,
     "start or stop a meeting recording"},
    {"--ptt-press", "ptt-press", hotkeys::ShortcutAction::ptt_press, "start dictating (the push-to-talk key's press)"},
    {"--ptt-release", "ptt-release", hotkeys::ShortcutAction::ptt_release,
     "stop dictating and paste the text (its release)"},
    {"--toggle-dictation", "toggle-dictation", hotkeys::ShortcutAction::toggle_dictation,
     "start dictating, or stop and paste the text (one key)"},
    {"--repaste", "repaste", hotkeys::ShortcutAction::repaste, "paste the last dictated text again"},
    {"--toggle-language", "toggle-language", hotkeys::ShortcutAction::toggle_language, "switch the dictation language"},
};

struct Parsed {
  Action action = Action::run;
  std::string offending;                     // the refused argument
  const ShortcutOption* shortcut = nullptr;  // with Action::shortcut
};

// `arguments` without the program name.
Parsed parse(std::span<const std::string> arguments);

std::string usage(std::string_view program);
std::string version_line();

// What main() does with a parse: for help, version and a refusal, prints (help and version to
// standard output, a refusal with the usage to standard error) and returns the exit status
// (0, or 2 for a refusal); for run and shortcut returns -1 and prints nothing.
int handle(const Parsed& parsed, std::string_view program);

}  // namespace parlix::command_line
