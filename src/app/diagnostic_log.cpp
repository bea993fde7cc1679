#include "app/diagnostic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "base/state_folder.h"

namespace parlix::app {
namespace fs = std::filesystem;

fs::path diagnostic_log_folder() { return files::state_folder(); }

std::optional<fs::path> open_diagnostic_log(int target_fd) {
  const fs::path folder = diagnostic_log_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the open below
  const fs::path file = folder / "debug.log";
  // The run before stays readable as debug.log.1 (a crash is read after the restart); only the
  // one before that is lost.
  fs::rename(file, folder / "debug.log.1", ec);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  const bool moved = fd == target_fd || ::dup2(fd, target_fd) >= 0;
  if (fd != target_fd) ::close(fd);
  if (!moved) return std::nullopt;
  const std::string first = fmt::format("[LOG] Logging to: {}\n", file.string());
  [[maybe_unused]] const auto written = ::write(target_fd, first.data(), first.size());
  return file;
}

}  // namespace parlix::app
