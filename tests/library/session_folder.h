/*
 * Serves as the base fixture for tests that need session files on disk. SetUp needs the temporary
 * home first, as the folder lies inside it, and TearDown restores the zone before the home is
 * taken down.
 */
#pragma once
// A storage folder inside a TempHome, with local time pinned to UTC so headings and ids are
// fixed bytes.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace parlix::testing {

class SessionFolder : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied, since a later setenv may invalidate the pointer from getenv. An empty optional means
    // TZ was unset, so TearDown removes it again.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::filesystem::create_directories(folder());
  }
  void TearDown() override {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    TempHome::TearDown();
  }

  std::filesystem::path folder() const { return root() / "store"; }
  std::filesystem::path put(const std::string& name, std::string_view bytes) const {
    return write_file(std::filesystem::path("store") / name, bytes);
  }
  std::string get(const std::string& name) const { return read_file(folder() / name); }
  bool has(const std::string& name) const { return std::filesystem::exists(folder() / name); }

  FakeClock clock;  // 2026-03-14 09:00:00 UTC

 private:
  std::optional<std::string> saved_tz_;
};

}  // namespace parlix::testing
