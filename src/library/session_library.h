#pragma once
// The session library as the running app uses it: the same list and search answers as
// scan_sessions and search_session_ids, with the files read in parallel and each listed file's
// share of its entry kept between calls. A kept share is used again only while the file's
// inode, size, modification and change times are what they were when it was read, and only
// when the file had been left alone for a while before that read: a file rewritten within one
// tick of the file system's clock can keep all four, so a fresh one is read again each time.
// Thread-safe; no lock is held while files are read.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/task_pool.h"
#include "library/session_records.h"

namespace parlix::sessions {

struct FileStamp;

class SessionLibrary {
 public:
  // `clock` gives the wall time that decides whether a file has been left alone long enough;
  // `helpers`: the pool threads a call may use beside the caller's own.
  explicit SessionLibrary(Clock& clock = real_clock(), std::size_t helpers = spare_cores());
  ~SessionLibrary();
  SessionLibrary(const SessionLibrary&) = delete;
  SessionLibrary& operator=(const SessionLibrary&) = delete;

  // What scan_sessions gives for the folder; shared, as an unchanged folder gives the same answer.
  using Answer = std::shared_ptr<const std::vector<SessionSummary>>;
  Answer scan(const std::filesystem::path& folder);

  // What search_session_ids gives for the folder and the query.
  std::vector<std::string> search(const std::filesystem::path& folder, std::string_view query);

  // How long a file must have been left alone before its share is kept.
  static constexpr std::chrono::seconds kSettleTime{2};

 private:
  struct Listed;
  struct Kept;
  struct FolderListing {
    std::shared_ptr<const Kept> kept;
    std::shared_ptr<const Listed> listed;
    std::shared_ptr<const FileStamp> stamp;
    bool settled = false;
    bool same_listing = false;  // the kept listing, the folder being unchanged
  };

  std::shared_ptr<const Kept> kept_for(const std::filesystem::path& folder) const;
  // Whether every listed file still has its kept stamp.
  bool unchanged(int dir, const Kept& kept);
  // The folder's entries: the kept listing while the folder is unchanged, else a fresh one.
  FolderListing listing_of(const std::filesystem::path& folder, int dir, Clock::wall_point settled_before);

  Clock& clock_;
  std::size_t helpers_;
  TaskPool pool_;
  mutable std::mutex mutex_;  // guards kept_ (the pointer, not what it points to)
  std::shared_ptr<const Kept> kept_;
};

}  // namespace parlix::sessions
