#include "app/system/startup.h"

#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "library/config_dir.h"

namespace parlix::startup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntryName = "com.parlix.app.desktop";

}  // namespace

std::optional<fs::path> autostart_entry_path() {
  const fs::path config = config_dir::user_config_dir();
  if (config == fs::path(".")) return std::nullopt;
  return config / "autostart" / kEntryName;
}

bool is_auto_start_enabled() {
  const auto path = autostart_entry_path();
  if (!path) return false;
  std::error_code ec;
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
      case '$': out += "\\\\"; out += c; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> autostart_entry(std::string_view executable) {
  const auto exec = quote_exec_argument(executable);
  if (!exec) return std::nullopt;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Parlix\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec);
}

std::expected<void, std::string> set_auto_start(bool enabled, platform::ProcessControl& process) {
  const auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::string("Cannot resolve home directory"));
  std::error_code ec;
  if (!enabled) {
    if (!fs::exists(fs::symlink_status(*path, ec))) return {};
    if (!fs::remove(*path, ec) && ec) return std::unexpected(fmt::format("Remove autostart entry: {}", ec.message()));
    return {};
  }
  const auto executable = process.executable();
  if (!executable) return std::unexpected(std::string("Cannot resolve executable path"));
  const auto content = autostart_entry(executable->string());
  if (!content) return std::unexpected(std::string("Cannot resolve executable path"));
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Create autostart folder: {}", ec.message()));
  if (auto written = files::write_atomic(*path, *content, "desktop.tmp"); !written)
    return std::unexpected(fmt::format("Write autostart entry: {}", written.error().message()));
  log::line("STARTUP", "autostart entry written: {}", path->string());
  return {};
}

}  // namespace parlix::startup
