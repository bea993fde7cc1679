#pragma once
// The kernel's reports of changes to the files of one folder (inotify), by the session each
// file name belongs to, so that a session whose files were looked at once and not reported
// since is known to be unchanged without looking at its files again. Each report gets the next
// number of a sequence; a caller notes the number before it looks at the files and later asks
// whether a session was reported at or after it. Only for folders on a local file system, where
// every write through the file system is reported; a watch that may have lost a report (the
// kernel's queue overflowed, the folder moved or went away) answers "broken" for good.
// Thread-safe.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace parlix::sessions {

class FolderWatch {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

 public:
  using Stems = std::unordered_set<std::string, Hash, std::equal_to<>>;

  // None when the folder is not on a local file system or cannot be watched.
  static std::unique_ptr<FolderWatch> create(const std::filesystem::path& folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Takes in the reports so far and answers the number the next report will get; none once
  // the watch is broken.
  std::optional<std::uint64_t> mark();
  // The sessions (by raw stem) with a file reported at or after `since`, taking in the reports
  // so far; none once the watch is broken.
  std::optional<Stems> reported_since(std::uint64_t since);
  // Whether any session's file was reported at or after `since` (taking in the reports so far).
  bool any_reported_since(std::uint64_t since);

 private:
  FolderWatch() = default;
  void take_reports();  // under mutex_

  int fd_ = -1;
  mutable std::mutex mutex_;
  bool broken_ = false;
  std::uint64_t next_ = 1;
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> last_report_;  // by raw stem
};

}  // namespace parlix::sessions
