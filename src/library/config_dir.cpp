/*
 * Derives the user's configuration and cache folders from the environment, then from the home
 * folder, and at last falls back to the working directory.
 */
#include "library/config_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace parlix::config_dir {
namespace fs = std::filesystem;

namespace {

std::string home_dir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 with found still null means no such account, so both are tested. pw_dir points
  // into buf; returning a std::string copies it before buf is freed.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

fs::path user_config_dir() {
  // Relative values are invalid by the XDG rules and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  const std::string home = home_dir();
  if (home.empty()) return fs::path(".");
  return fs::path(home) / ".config";
}

fs::path user_cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  const std::string home = home_dir();
  if (home.empty()) return fs::path(".");
  return fs::path(home) / ".cache";
}

fs::path app_dir(const fs::path& config_dir) { return config_dir / "parlix"; }

}  // namespace parlix::config_dir
