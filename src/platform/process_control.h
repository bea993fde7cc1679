#pragma once
// The running process as the autostart entry and a restart need it.
//
// Contract:
// - executable is the absolute path of the running executable, or nullopt when the system does
//   not tell it.
// - replace starts `executable` with `arguments` (arguments[0] first) in place of this process,
//   keeping its environment and open standard streams. It returns only when that failed, with
//   the system's error text; the caller must have finished everything it wanted done first.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlix::platform {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual std::optional<std::filesystem::path> executable() = 0;
  virtual std::string replace(const std::filesystem::path& executable, const std::vector<std::string>& arguments) = 0;
};

}  // namespace parlix::platform
