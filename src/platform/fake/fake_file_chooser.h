#pragma once
// A chooser that answers at once with what the test set, and remembers what it was asked.
#include <mutex>
#include <vector>

#include "platform/file_chooser.h"

namespace parlix::platform::fake {

class FakeFileChooser final : public FileChooser {
 public:
  // The answer of every following call (default: cancelled).
  void answer(ChooserResult result) {
    std::lock_guard l(m_);
    answer_ = std::move(result);
  }
  ChooserResult choose_folder(const FolderChoice& choice) override {
    std::lock_guard l(m_);
    folders_.push_back(choice);
    return answer_;
  }
  ChooserResult choose_file(const FileChoice& choice) override {
    std::lock_guard l(m_);
    files_.push_back(choice);
    return answer_;
  }
  std::vector<FolderChoice> folder_requests() const {
    std::lock_guard l(m_);
    return folders_;
  }
  std::vector<FileChoice> file_requests() const {
    std::lock_guard l(m_);
    return files_;
  }

 private:
  mutable std::mutex m_;
  ChooserResult answer_{std::nullopt};
  std::vector<FolderChoice> folders_;
  std::vector<FileChoice> files_;
};

}  // namespace parlix::platform::fake
