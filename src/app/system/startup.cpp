/*
 * Turns start at login on and off by writing or removing one desktop entry. set_auto_start takes
 * the program from an installed launcher, else from the running process; exec_command shortens it
 * to a bare name where the PATH leads to the same file, and autostart_entry builds the text that
 * is then written atomically. quote_exec_argument and exec_program apply and undo the same layers
 * of escaping, so a change to one needs its counterpart in the other. Nothing is cached: the
 * environment and the disk are read again at each call.
 */
#include "app/system/startup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "library/config_dir.h"
#include "library/session_files.h"

namespace parlix::startup {
namespace {

namespace fs = std::filesystem;

// Serves twice: as the launcher read under "applications" and as the entry written under
// "autostart".
constexpr std::string_view kEntryName = "com.parlix.app.desktop";
constexpr std::size_t kMaxLauncherBytes = 64 * 1024;

// A file that cannot be opened gives an empty string, which installed_executable treats like a
// missing launcher. A longer file is cut at the cap, so a key past the first 65536 bytes is not
// seen.
std::string read_capped(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes(kMaxLauncherBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The raw value of `key` in the [Desktop Entry] group.
std::optional<std::string_view> entry_value(std::string_view file, std::string_view key) {
  // Other groups, such as desktop actions, may have an Exec of their own, so a key counts only
  // until the next line that opens with "[".
  bool in_entry = false;
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t end = std::min(file.find('\n', start), file.size());
    const std::string_view line = file.substr(start, end - start);
    start = end + 1;
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || !line.starts_with(key)) continue;
    // Only blanks may stand between the key and "=": "Exec = /a" gives "/a", while "ExecX=/a"
    // leaves "X=/a" and is passed over.
    std::string_view rest = text::trim_start(line.substr(key.size()));
    if (!rest.starts_with('=')) continue;
    return text::trim(rest.substr(1));
  }
  return std::nullopt;
}

// The string escapes of a desktop-entry value: \s \n \t \r \\.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (const char c = value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      // This also turns a doubled backslash into one; an unknown escape just loses its backslash.
      default: out += c;
    }
  }
  return out;
}

// A plain string value written so that unescape_value gives it back: a backslash doubled, a
// blank at either end (which a reader trims) as \s.
std::string escape_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  if (out.ends_with(' ')) out.replace(out.size() - 1, 1, "\\s");
  if (out.starts_with(' ')) out.replace(0, 1, "\\s");
  return out;
}

std::vector<fs::path> launcher_folders() {
  std::vector<fs::path> folders;
  // A relative XDG_DATA_HOME is ignored as if it were unset. The user's folder goes in first, so a
  // launcher there is tried before the system ones.
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home == '/')
    folders.emplace_back(home);
  else if (const auto user = session_files::home_folder())
    folders.push_back(*user / ".local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // A variable that is set but empty counts as unset and gives the default list.
  const std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string_view folder = list.substr(start, end - start);
    if (folder.starts_with('/')) folders.emplace_back(std::string(folder));
    start = end + 1;
  }
  for (auto& folder : folders) folder /= "applications";
  return folders;
}

constexpr std::string_view kProgramName = "parlix";

// The first "parlix" the PATH finds, as a login session would run it by name.
std::optional<fs::path> parlix_on_path() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  const std::string_view list = path;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string_view folder = list.substr(start, end - start);
    start = end + 1;
    // What an empty or relative PATH element means depends on the current directory, which a login
    // session need not share.
    if (!folder.starts_with('/')) continue;
    const fs::path candidate = fs::path(std::string(folder)) / kProgramName;
    std::error_code ec;
    // The execute bit on a folder means that it can be entered, so access alone would also accept
    // a folder named "parlix".
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string exec_command(const fs::path& executable) {
  if (const auto found = parlix_on_path()) {
    std::error_code ec;
    // The files themselves are compared, with links followed, so a link on the PATH to this
    // executable also counts. An error gives false, and the full path is used.
    if (fs::equivalent(*found, executable, ec)) return std::string(kProgramName);
  }
  return executable.string();
}

std::optional<std::string> exec_program(std::string_view exec_value) {
  // The layers come off in the reverse order of quote_exec_argument: string escapes first, then
  // the quotes with their backslashes, then "%%". The value "/a\\\\b%%" in quotes, with four
  // backslashes, becomes two after this line, one after the quote loop, and the program ends in a
  // single "%".
  const std::string value = unescape_value(exec_value);
  std::string program;
  std::size_t i = 0;
  if (value.starts_with('"')) {
    for (i = 1;; ++i) {
      if (i == value.size()) return std::nullopt;
      if (value[i] == '"') break;
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      program += value[i];
    }
  } else {
    program = value.substr(0, value.find(' '));
  }
  std::string out;
  for (std::size_t j = 0; j < program.size(); ++j) {
    out += program[j];
    if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%') ++j;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<fs::path> installed_executable() {
  for (const auto& folder : launcher_folders()) {
    const std::string launcher = read_capped(folder / kEntryName);
    if (launcher.empty()) continue;
    const auto exec = entry_value(launcher, "Exec");
    const auto program = exec ? exec_program(*exec) : std::nullopt;
    // A bare name would need a PATH search, so only an absolute program is accepted. A launcher
    // that fails here or below does not end the search; the next folder is tried.
    if (!program || !program->starts_with('/')) continue;
    std::error_code ec;
    if (fs::is_regular_file(*program, ec) && ::access(program->c_str(), X_OK) == 0) return fs::path(*program);
  }
  return std::nullopt;
}

std::optional<fs::path> autostart_entry_path() {
  const fs::path config = config_dir::user_config_dir();
  // A config folder of "." stands for no home folder; going on would put the entry under the
  // current directory.
  if (config == fs::path(".")) return std::nullopt;
  return config / "autostart" / kEntryName;
}

bool is_auto_start_enabled() {
  const auto path = autostart_entry_path();
  if (!path) return false;
  std::error_code ec;
  // symlink_status looks at the link itself, so an entry that is a dangling link still counts as
  // on and can be turned off.
  return fs::exists(fs::symlink_status(*path, ec));
}

std::optional<std::string> quote_exec_argument(std::string_view argument) {
  if (!text::is_valid_utf8(argument)) return std::nullopt;
  // Two layers: the quoting of the Exec key (a backslash before " ` $ \ inside the quotes), then
  // the escaping of every string value (a backslash written as two), and "%" as "%%", which
  // would otherwise start a field code.
  std::string out = "\"";
  for (const char c : argument) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      // One backslash becomes four: the quoting makes it two, and the string escaping doubles each
      // of those.
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> autostart_entry(std::string_view executable) {
  // The bare name needs no quotes. Any other path must pass quote_exec_argument, so one with
  // invalid UTF-8 or a control character yields no entry at all.
  const auto exec =
      executable == kProgramName ? std::optional<std::string>(executable) : quote_exec_argument(executable);
  if (!exec) return std::nullopt;
  // TryExec: once the program is gone (the package removed), the desktop skips the entry instead
  // of failing to start it at every login.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Parlix\n"
      "Exec={}\n"
      "TryExec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec, escape_value(executable));
}

std::expected<void, std::string> set_auto_start(bool enabled, platform::ProcessControl& process) {
  const auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::string("Cannot resolve home directory"));
  std::error_code ec;
  if (!enabled) {
    if (!fs::exists(fs::symlink_status(*path, ec))) return {};
    // remove returns false without an error when the entry vanished after the check above; that
    // still counts as turned off.
    if (!fs::remove(*path, ec) && ec) return std::unexpected(fmt::format("Remove autostart entry: {}", ec.message()));
    return {};
  }
  // Start at login is for the installed application, not a build that happened to run.
  auto executable = installed_executable();
  if (!executable) executable = process.executable();
  if (!executable) return std::unexpected(std::string("Cannot resolve executable path"));
  const auto content = autostart_entry(exec_command(*executable));
  if (!content) return std::unexpected(std::string("Cannot resolve executable path"));
  // On a fresh account the autostart folder may not exist yet; one that is already there is no
  // error.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Create autostart folder: {}", ec.message()));
  if (auto written = files::write_atomic(*path, *content, "desktop.tmp"); !written)
    return std::unexpected(fmt::format("Write autostart entry: {}", written.error().message()));
  log::line("STARTUP", "autostart entry written: {}", path->string());
  return {};
}

}  // namespace parlix::startup
