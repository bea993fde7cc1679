#pragma once
// What a key watch reported, as words the tests compare: "down 49 co" (a press of key 49 with
// Super and Alt held), "up 49 ", "down 49 k repeat", "mods cs" (the held modifiers changed to
// Super and Shift). Modifier letters: c Super, s Shift, k Ctrl, o Alt.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/global_keys.h"
#include "support/eventually.h"

namespace parlix::testing {

class KeyRecorder {
 public:
  platform::KeyHandler handler() {
    return {[this](std::uint16_t key, const platform::KeyModifiers& held, bool down, bool repeat) {
              add(fmt::format("{} {} {}{}", down ? "down" : "up", key, mods(held), repeat ? " repeat" : ""));
            },
            [this](const platform::KeyModifiers& held) { add("mods " + mods(held)); }};
  }

  // Waits up to `limit` for a word starting with `prefix` after those answered before; answers
  // the words before it (nullopt when it did not come).
  std::optional<std::vector<std::string>> until(const std::string& prefix,
                                                std::chrono::milliseconds limit = kWaitBound) {
    std::unique_lock lock(mutex_);
    std::vector<std::string> before;
    const bool came = changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = seen_; i < words_.size(); ++i)
        if (words_[i].starts_with(prefix)) {
          before.assign(words_.begin() + seen_, words_.begin() + i);
          seen_ = i + 1;
          return true;
        }
      return false;
    });
    if (!came) return std::nullopt;
    return before;
  }

  // Waits up to `limit` until `word` itself has come, wherever it stands among the others.
  bool came(const std::string& word, std::chrono::milliseconds limit = kWaitBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::ranges::find(words_, word) != words_.end(); });
  }

  // How often `word` has come so far.
  std::size_t count(const std::string& word) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(words_, word));
  }

  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return words_;
  }

 private:
  static std::string mods(const platform::KeyModifiers& m) {
    return std::string(m.cmd ? "c" : "") + (m.shift ? "s" : "") + (m.ctrl ? "k" : "") + (m.option ? "o" : "");
  }
  void add(std::string word) {
    std::lock_guard lock(mutex_);
    words_.push_back(std::move(word));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> words_;
  std::size_t seen_ = 0;
};

}  // namespace parlix::testing
