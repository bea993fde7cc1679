#pragma once
// A fresh folder per test, with HOME and the XDG folders (but not XDG_RUNTIME_DIR, which the
// test services live in) pointed inside it, restored afterwards: the user's folders, the shared
// configuration folders (empty), and the shared data folders seen without their launchers (the
// rest of what is installed there stays in view). XDG_CURRENT_DESKTOP and XDG_SESSION_TYPE are
// unset. So nothing the machine has installed, nor the desktop the tests started from, changes
// a result. The folder and the variables exist from construction on, so members of a derived
// fixture may already use them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace parlix::testing {

class TempHome : public ::testing::Test {
 protected:
  TempHome();
  ~TempHome() override;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config_dir() const { return root_ / "home/.config"; }
  // Writes a file below root(), making its folders.
  std::filesystem::path write_file(const std::filesystem::path& relative, std::string_view bytes) const;
  // testing::read_file, for the fixtures' own calls.
  static std::string read_file(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// True when scripts/test has started the real services; integration tests call
// require_services() and fail (not skip) when PARLIX_REQUIRE_SERVICES=1 but a service is missing.
bool services_required();

}  // namespace parlix::testing

// Skips the test when the services are not running and not required; fails when required.
#define PARLIX_REQUIRE_SERVICE(available, what)                                    \
  do {                                                                             \
    if (!(available)) {                                                            \
      if (::parlix::testing::services_required()) FAIL() << what << " is missing"; \
      GTEST_SKIP() << what << " is not running";                                   \
    }                                                                              \
  } while (0)
