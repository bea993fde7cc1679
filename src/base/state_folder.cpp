/*
 * Picks the folder from environment variables, read afresh on each call.
 */
#include "base/state_folder.h"

#include <cstdlib>

namespace parlix::files {
namespace fs = std::filesystem;

std::optional<fs::path> user_state_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative value is passed over, so "state" leads on to HOME instead of a folder under the
  // working directory.
  if (state && *state && fs::path(state).is_absolute()) return fs::path(state) / "Parlix";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "state" / "Parlix";
  return std::nullopt;
}

fs::path state_folder() {
  if (auto folder = user_state_folder()) return *folder;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

}  // namespace parlix::files
