#pragma once
// ProcessControl with an executable path of the test's choice; replace only records the call
// and fails, so the test process goes on.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_control.h"

namespace parlix::platform::fake {

struct Replacement {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};

class FakeProcessControl final : public ProcessControl {
 public:
  std::optional<std::filesystem::path> executable() override {
    std::lock_guard lock(mutex_);
    return executable_;
  }
  std::string replace(const std::filesystem::path& executable, const std::vector<std::string>& arguments) override {
    std::lock_guard lock(mutex_);
    replacements_.push_back({executable, arguments});
    return "the fake process cannot be replaced";
  }

  void set_executable(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    executable_ = std::move(path);
  }
  std::vector<Replacement> replacements() const {
    std::lock_guard lock(mutex_);
    return replacements_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> executable_ = std::filesystem::path("/opt/parlix/bin/parlix");
  std::vector<Replacement> replacements_;
};

}  // namespace parlix::platform::fake
