#pragma once
// At start, the sessions of recordings that never finished (the process was killed or lost its
// power mid-recording) are finished. Such a session is an MP3 whose transcript has no front
// matter, or has no transcript at all (killed before its first piece's text came). It gets its
// front matter with the length of its MP3 as decoded. The audio after its last line, whose
// pieces died with the process and its temporary folder, is cut again from the session's MP3
// (its frames stand alone) into pieces kept in the owed-pieces store, each with its
// still-being-transcribed line, so they are sent as kept pieces are; where no piece can be cut,
// the failed-segment marker takes the tail's place, so an upgrade can fill it. Only sessions
// whose MP3 already exists when the folder is listed are touched, so a recording started
// meanwhile is never taken for a dead one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace parlix::recording {

// The storage folder's names as a start finds them, before anything of this run can write a
// session there: its MP3s, and which of them have a transcript. Listed once; what a dead run
// left is then found among these names only, so a recording or an import this run starts
// meanwhile is never taken for one.
class SalvageScan {
 public:
  // None when the folder cannot be listed. `now`: the wall time, which tells whether the folder
  // had been left alone long enough for its stamp to stand for these names.
  static std::optional<SalvageScan> take(const std::filesystem::path& folder, Clock::wall_point now = {});

  // A kill during a rename (which moves the transcript first) can leave the transcript under the
  // new id and the MP3 under the old one. Such an MP3 follows its transcript: the one transcript
  // of the same date and time that has no audio. The number of MP3s moved.
  std::size_t rejoin_renamed_audio();

  // The sessions listed whose transcript is missing or has no front matter, sorted; none when a
  // stop came first. Only their transcripts' first bytes are read; a transcript gone since the
  // listing is left alone (renamed or deleted since, so no dead run's).
  std::optional<std::vector<std::string>> unfinished(std::stop_token stop = {}) const;

  // Notes in `record` that nothing in the folder was unfinished at the listing, when the folder
  // had been left alone before it (a change within one tick of the file system's clock can keep
  // the folder's stamp).
  void note_all_finished(const std::filesystem::path& record) const;

 private:
  // Names side by side in one buffer, sorted once listed: a large library holds a hundred
  // thousand MP3s, and a string each would cost more than the names.
  class Names {
   public:
    void add(std::string_view name);
    void sort();
    std::size_t size() const { return spans_.size(); }
    std::string_view operator[](std::size_t i) const {
      return std::string_view(bytes_).substr(spans_[i].first, spans_[i].second);
    }
    bool contains(std::string_view name) const;
    // The names that begin with `prefix`.
    std::vector<std::string_view> starting_with(std::string_view prefix) const;

   private:
    std::string bytes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
  };

  std::filesystem::path folder_;
  Names audio_;        // the MP3s' stems
  Names transcripts_;  // the transcripts' stems
  std::optional<std::string> settled_stamp_;
};

// Whether `record` says nothing in the folder was unfinished at the stamp the folder has now: a
// dead run's recording made or changed its files there since, which changes the folder's stamp.
bool found_finished_unchanged(const std::filesystem::path& record, const std::filesystem::path& folder);

// SalvageScan's answers for the folder as it is now.
std::vector<std::string> find_unfinished_sessions(const std::filesystem::path& storage_folder);
std::size_t rejoin_renamed_audio(const std::filesystem::path& storage_folder);

struct SalvagedSession {
  std::string id;
  std::uint32_t duration_seconds = 0;
};

// The audio's length in seconds; none when it cannot be decoded.
using MeasureAudio = std::function<std::optional<double>(const std::filesystem::path&)>;
MeasureAudio decoded_length();

// Finishes the sessions found unfinished (one that gained front matter since
// is left alone). Failures are logged and skip the session; a stop ends the work between two
// sessions.
std::vector<SalvagedSession> salvage_sessions(const std::filesystem::path& storage_folder,
                                              const std::vector<std::string>& ids, std::string_view language,
                                              const MeasureAudio& measure, const Clock& clock,
                                              std::stop_token stop = {});

}  // namespace parlix::recording
