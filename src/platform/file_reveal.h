#pragma once
// Shows a file in the desktop's file manager, its folder open and the file selected.
//
// Contract:
// - Returns once the request is handed over; it never waits for the file manager.
// - Fails only when nothing could be asked to show the file; the error is a display text.
#include <expected>
#include <filesystem>
#include <string>

namespace parlix::platform {

class FileReveal {
 public:
  virtual ~FileReveal() = default;
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& file) = 0;
};

}  // namespace parlix::platform
