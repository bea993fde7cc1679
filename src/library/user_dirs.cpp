/*
 * Finds the user's documents folder by reading a small shell-style assignment file. The home
 * folder is settled first, since without one nothing is returned, even if the file holds an
 * absolute path. The file's text then goes through the line scan, which unquotes each matching
 * value and resolves it against home; if nothing usable comes out, "Documents" below home is the
 * answer.
 */
#include "library/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/text.h"
#include "library/config_dir.h"

namespace parlix::user_dirs {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The text between the double quotes, with the shell's backslash escapes undone; none when the
// value is not one quoted string.
std::optional<std::string> unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') return text::trim(value.substr(i + 1)).empty() ? std::optional(out) : std::nullopt;
    // An escaped quote is taken here as text, so it cannot end the value.
    if (c == '\\' && i + 1 < value.size()) {
      out += value[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> lookup(std::string_view file_text, std::string_view key, const fs::path& home) {
  std::optional<fs::path> found;
  for (const std::string_view raw : text::split_lines(file_text)) {
    const std::string_view line = text::trim(raw);
    // The "=" check rejects longer names that merely begin with the key; a line holding just the
    // key yields an empty piece, not an out-of-range read.
    if (line.starts_with('#') || !line.starts_with(key) || line.substr(key.size()).substr(0, 1) != "=") continue;
    const auto value = unquote(line.substr(key.size() + 1));
    if (!value) continue;
    if (value->starts_with("$HOME/") || *value == "$HOME") {
      // "$HOME/Dokumente" leaves "Dokumente"; bare "$HOME" has five characters, so the min keeps
      // the cut in range and leaves nothing, meaning home itself.
      const std::string_view rest = std::string_view(*value).substr(std::min<std::size_t>(6, value->size()));
      found = rest.empty() ? home : home / fs::path(std::string(rest));
    } else if (value->starts_with('/')) {
      found = fs::path(*value);
    }
  }
  return found;
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // A missing entry also returns 0, with a null result. The strings point into buf, so the path is
  // copied out before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return fs::path(result->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> documents_dir(const fs::path& config_dir) {
  const auto home = home_folder();
  if (!home) return std::nullopt;
  std::ifstream in(config_dir / "user-dirs.dirs", std::ios::binary);
  std::string file_text;
  if (in) {
    file_text.resize(kMaxFileBytes);
    in.read(file_text.data(), static_cast<std::streamsize>(file_text.size()));
    // A short file ends the read early; gcount drops the unused padding.
    file_text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (auto documents = lookup(file_text, "XDG_DOCUMENTS_DIR", *home)) return documents;
  return *home / "Documents";
}

std::optional<fs::path> documents_dir() { return documents_dir(config_dir::user_config_dir()); }

}  // namespace parlix::user_dirs
