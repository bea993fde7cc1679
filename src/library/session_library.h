#pragma once
// The session library as the running app uses it: the same list and search answers as
// scan_sessions and search_session_ids, with the files read in parallel and each listed file's
// share of its entry kept between calls. A kept share is used again only while the file's
// inode, size, modification and change times are what they were when it was read, and only
// when the file had been left alone for a while before that read: a file rewritten within one
// tick of the file system's clock can keep all four, so a fresh one is read again each time.
// With an index folder, what was kept is written there and a new library starts from it.
// Thread-safe; no lock is held while files are read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/task_pool.h"
#include "library/list_window.h"
#include "library/session_records.h"
#include "library/session_window.h"

namespace parlix::sessions {

struct FileStamp;
struct SessionIndex;

class SessionLibrary {
 public:
  // `clock` gives the wall time that decides whether a file has been left alone long enough;
  // `helpers`: the pool threads a call may use beside the caller's own; `index_dir`: the cache
  // folder where each storage folder's index is kept between runs (session_index.h), none when
  // empty.
  explicit SessionLibrary(Clock& clock = real_clock(), std::size_t helpers = spare_cores(),
                          std::filesystem::path index_dir = {});
  ~SessionLibrary();
  SessionLibrary(const SessionLibrary&) = delete;
  SessionLibrary& operator=(const SessionLibrary&) = delete;

  // What scan_sessions gives for the folder; shared, as an unchanged folder gives the same answer.
  using Answer = std::shared_ptr<const std::vector<SessionSummary>>;
  Answer scan(const std::filesystem::path& folder);

  // The scan's answer with the whole list's JSON text: each record's compact text (to_json), in
  // its order, joined as json::LinesArray joins them. A record equal to one of the call before
  // has that one's text copied, so an unchanged library is not written out again.
  struct Texts {
    Answer records;
    std::string joined;
    // Where each record's text lies in `joined`: its offset and length.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t written = 0;  // records written anew by this call
    std::string folder;       // the folder listed
    std::string_view json(std::size_t i) const {
      return std::string_view(joined).substr(spans[i].first, spans[i].second);
    }
  };
  // One call at a time: a call that comes while another makes the list waits for it and gets
  // that list while nothing changed since (so the app can make it ahead of the page's ask).
  std::shared_ptr<const Texts> scan_texts(const std::filesystem::path& folder);
  // The list scan_texts made last for the folder, without looking at the folder again; none
  // when its last call was for another folder, or there was none.
  std::shared_ptr<const Texts> last_texts(const std::filesystem::path& folder) const;

  // What search_session_ids gives for the folder and the query.
  std::vector<std::string> search(const std::filesystem::path& folder, std::string_view query);

  // The list seen through a window (list_window.h): the filtered list's shape, a range of its
  // rows, and one session's row (none when the folder holds no such session). These keep no
  // whole list: they answer from the folder's names and the files of the rows asked for.
  ListShape shape(const std::filesystem::path& folder, const ListFilter& filter);
  ListRows rows(const std::filesystem::path& folder, const ListFilter& filter, std::size_t offset, std::size_t limit);
  std::optional<SessionSummary> row(const std::filesystem::path& folder, std::string_view id);
  // Until the window's word index is made for the folder as it is (ListWindow::wait_for_index).
  void wait_for_index(const std::filesystem::path& folder) { window_.wait_for_index(folder); }

  // How long a file must have been left alone before its share is kept.
  static constexpr std::chrono::seconds kSettleTime = sessions::kSettleTime;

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

  struct Scanned;
  // The index's writes: the newest asked for is the one written.
  struct Saves {
    std::mutex mutex;
    std::atomic<std::uint64_t> asked{0};
  };

  std::shared_ptr<const Kept> kept_for(const std::filesystem::path& folder) const;
  std::shared_ptr<const Kept> kept_from_index(const std::filesystem::path& folder);
  static std::vector<std::int64_t> places_before(const FolderListing& found);
  void read_entries(const std::filesystem::path& folder, int dir, const FolderListing& found,
                    Clock::wall_point settled_before, Scanned& scanned);
  Answer keep(const std::filesystem::path& folder, FolderListing found, Scanned& scanned);
  static SessionIndex index_of(const Kept& kept);
  void save_later(std::shared_ptr<const Kept> kept);
  // Whether every listed file still has its kept stamp.
  bool unchanged(int dir, const Kept& kept);
  // The folder's entries: the kept listing while the folder is unchanged, else a fresh one.
  FolderListing listing_of(const std::filesystem::path& folder, int dir, Clock::wall_point settled_before);

  Clock& clock_;
  std::size_t helpers_;
  std::filesystem::path index_dir_;
  std::shared_ptr<Saves> saves_;
  TaskPool pool_;
  ListWindow window_;         // after the pool, which runs its searches' background parts
  std::mutex texts_call_;     // held through a scan_texts call
  mutable std::mutex mutex_;  // guards kept_ and texts_ (the pointers, not what they point to)
  std::shared_ptr<const Kept> kept_;
  std::shared_ptr<const Texts> texts_;
};

}  // namespace parlix::sessions
