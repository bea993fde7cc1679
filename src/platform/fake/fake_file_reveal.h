#pragma once
// A FileReveal that remembers what it was asked to show and answers what the test set.
#include <mutex>
#include <vector>

#include "platform/file_reveal.h"

namespace parlix::platform::fake {

class FakeFileReveal final : public FileReveal {
 public:
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    std::lock_guard l(m_);
    shown_.push_back(file);
    return answer_;
  }
  void answer(std::expected<void, std::string> a) {
    std::lock_guard l(m_);
    answer_ = std::move(a);
  }
  std::vector<std::filesystem::path> shown() const {
    std::lock_guard l(m_);
    return shown_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::filesystem::path> shown_;
  std::expected<void, std::string> answer_;
};

}  // namespace parlix::platform::fake
