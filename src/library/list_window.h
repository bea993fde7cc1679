#pragma once
// The answers to a page that shows a window of the session list: the filtered list's shape, a
// range of its rows and one session's row. It keeps the folder's catalogue (names only, one
// compact entry per session), listed again once the folder's own stamp changes, and reads a
// row's files when the row is asked for, keeping each file's share by the library's rule
// (kept_file.h) for the rows asked for again. A search goes through the sessions newest first
// and answers the rows asked for as soon as it has found them; the rest of it runs on in the
// background for the count, until a search for another text starts (a count asked for then ends
// as superseded, and is taken up where it was when asked again). With a cache folder, the
// words of the library's texts are indexed there in the background once a screen was answered
// (word_index.h), so a search reads only the sessions that may hold its text. Thread-safe; no
// lock is held while files are read.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/task_pool.h"
#include "library/folder_watch.h"
#include "library/kept_file.h"
#include "library/session_catalogue.h"
#include "library/session_window.h"
#include "library/word_index.h"

namespace parlix::sessions {

struct SearchGate;

class ListWindow {
 public:
  // `pool` runs the searches' background parts and the helpers of a call; it must outlive
  // the window (the background parts hold nothing of the window's own). With `index_dir`, a
  // settled folder's catalogue is saved there (session_index.h) and a new window starts from
  // it while the folder's stamp is the one it was saved with, without listing the folder; the
  // word index is kept there too.
  ListWindow(Clock& clock, TaskPool& pool, std::size_t helpers, std::filesystem::path index_dir = {});
  ~ListWindow();
  ListWindow(const ListWindow&) = delete;
  ListWindow& operator=(const ListWindow&) = delete;

  ListShape shape(const std::filesystem::path& folder, const ListFilter& filter);
  ListRows rows(const std::filesystem::path& folder, const ListFilter& filter, std::size_t offset, std::size_t limit);
  // Read from the session's own files, without listing the folder.
  std::optional<SessionSummary> row(const std::filesystem::path& folder, std::string_view id);

  // How many rows a screen shows at most, as prepare reads them ahead.
  static constexpr std::size_t kFirstRows = 100;

  // Until the word index of the folder's current catalogue is made (or the index could not be
  // made): for tests and benches that measure a search with it.
  void wait_for_index(const std::filesystem::path& folder);

 private:
  struct Listed {
    std::string folder;
    std::shared_ptr<const Catalogue> catalogue;
    FileStamp stamp;
    bool settled = false;
    // The watch of the folder from before it was listed, and its mark then: while it reports
    // nothing, the listing holds even for a folder that had not settled.
    std::shared_ptr<FolderWatch> watch;
    std::optional<std::uint64_t> mark;
  };
  struct Search;
  // Which entries of an index the last build found with the files they were made from, and
  // the watch of the folder from before that build: an entry stays true to its session's files
  // until the watch reports one of them.
  struct IndexTrust {
    std::shared_ptr<const WordIndex> words;
    std::vector<std::uint8_t> seen;              // WordIndex::Built::seen
    std::shared_ptr<const Catalogue> catalogue;  // built from
    std::vector<std::uint32_t> entry_of_rank;    // of that catalogue
    std::shared_ptr<FolderWatch> watch;
    std::uint64_t since = 0;
  };
  template <class T>
  struct Seen {
    std::optional<KeptFile<T>> kept;
    std::shared_ptr<const T> last;
  };

  std::shared_ptr<const Listed> listed(const std::filesystem::path& folder, int dir);
  std::shared_ptr<const Listed> saved_listing(const std::filesystem::path& folder, const FileStamp& stamp);
  void save_later(const Listed& listed);
  std::shared_ptr<Search> search_for(const std::filesystem::path& folder, const std::shared_ptr<const Catalogue>& c,
                                     std::string needle, std::pair<std::size_t, std::size_t> ranks);
  void run_on(const std::shared_ptr<Search>& search);
  SessionSummary read_row(int dir, const std::filesystem::path& folder, const Listing::Transcript& t,
                          const Companions& companions, Clock::wall_point settled_before);
  // Asks the indexer to bring the word index up to the catalogue, after a screen was answered.
  void index_later(const std::filesystem::path& folder, const std::shared_ptr<const Catalogue>& catalogue, bool stale);
  void run_indexer(std::stop_token stop);
  // The watch of the folder (made when there is none, or `renew` and it is broken); none when
  // the folder cannot be watched.
  std::shared_ptr<FolderWatch> watch_of(const std::filesystem::path& folder, bool renew = false);
  template <class T, class Make>
  std::shared_ptr<const T> share(std::map<std::string, Seen<T>, std::less<>>& seen, int dir,
                                 const std::filesystem::path& folder, const std::string& name,
                                 Clock::wall_point settled_before, Make&& make);

  Clock& clock_;
  TaskPool& pool_;
  std::size_t helpers_;
  std::filesystem::path index_dir_;
  std::shared_ptr<SearchGate> gate_;  // shared with the searches, which may outlive the window
  // The newest save asked for; a save still waiting when a newer one is asked for is left out.
  std::shared_ptr<std::atomic<std::uint64_t>> saves_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> generation_{0};
  std::mutex listing_;  // held through a look at the folder and its listing
  std::mutex mutex_;    // guards what follows
  std::shared_ptr<const Listed> listed_;
  bool looked_for_saved_ = false;
  std::shared_ptr<const Catalogue> saved_;         // the catalogue saved last (or started from)
  std::vector<std::shared_ptr<Search>> searches_;  // the newest last
  std::map<std::string, Seen<TranscriptFacts>, std::less<>> transcripts_;
  std::map<std::string, Seen<std::string>, std::less<>> upgrades_;

  // The word index and its indexer: the newest catalogue asked for, the one indexed last.
  struct Indexing {
    std::mutex mutex;
    std::condition_variable_any asked;
    std::condition_variable done;
    std::string folder;
    std::shared_ptr<const Catalogue> wanted;
    std::shared_ptr<const Catalogue> indexed;
    std::uint64_t asks = 0;
    std::uint64_t answered = 0;
    Clock::steady_point last_build{};
    std::shared_ptr<const WordIndex> words;
    std::string words_of;  // the folder `words` and `trust` are of
    std::string watch_of;  // the folder `watch` is of
    std::shared_ptr<FolderWatch> watch;
    std::shared_ptr<const IndexTrust> trust;
  };
  Indexing indexing_;
  std::atomic<bool> stop_indexing_{false};
  std::jthread indexer_;  // last: it ends before what it uses
};

}  // namespace parlix::sessions
