#pragma once
// Start at login through the XDG autostart entry <config>/autostart/com.parlix.app.desktop
// ($XDG_CONFIG_HOME, else ~/.config). The entry's existence is the only record of the choice;
// it takes effect at the next login.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_control.h"

namespace parlix::startup {

// The entry's path, or none without a home folder. Read afresh from the environment.
std::optional<std::filesystem::path> autostart_entry_path();

// Whether the entry exists, whatever it holds.
bool is_auto_start_enabled();

// On: writes the entry for the installed executable when there is one (installed_executable),
// else for the running one (through a temporary sibling and a rename), by name when the PATH
// finds it as "parlix"; again while on, it is rewritten with the current path (every start
// does, so the entry follows the binary in use). Off: removes it; nothing to do when it is
// missing. The errors are the texts the page shows.
std::expected<void, std::string> set_auto_start(bool enabled, platform::ProcessControl& process);

// One argument of an Exec line, quoted so that a desktop-entry reader gives back exactly
// `argument`; none when it holds a control character, which an Exec line cannot carry.
std::optional<std::string> quote_exec_argument(std::string_view argument);

// The program of an Exec value (its first argument), with the quoting and escaping undone;
// none when the value is empty or a quote is not closed.
std::optional<std::string> exec_program(std::string_view exec_value);

// The executable that the installed launcher com.parlix.app.desktop starts, looked for in
// $XDG_DATA_HOME/applications, then in each folder of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share); the first launcher whose program is an executable file wins.
// None when no launcher is installed. Read afresh at each call.
std::optional<std::filesystem::path> installed_executable();

// What the entry's Exec line runs for `executable`: "parlix" when the first "parlix" on the
// PATH is that very file, else its path.
std::string exec_command(const std::filesystem::path& executable);

// The entry that starts `executable` (a path, or the bare name "parlix") without arguments.
std::optional<std::string> autostart_entry(std::string_view executable);

}  // namespace parlix::startup
