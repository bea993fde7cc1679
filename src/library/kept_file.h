#pragma once
// One file's share of the session list kept with the stamp the file had when it was read, and
// the rule for using it again: only while the file still has that stamp, and only when the file
// had been left alone for a while before that read (a file rewritten within one tick of the
// file system's clock can keep all four parts of its stamp).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "library/search_text.h"
#include "library/session_listing.h"

namespace parlix::sessions {

// How long a file must have been left alone before its share is kept.
inline constexpr std::chrono::seconds kSettleTime{2};

inline Clock::wall_point changed_at(const FileStamp& stamp) {
  return Clock::wall_point(std::chrono::duration_cast<Clock::wall_point::duration>(
      std::chrono::seconds(stamp.changed.tv_sec) + std::chrono::nanoseconds(stamp.changed.tv_nsec)));
}

template <class T>
struct KeptFile {
  FileStamp stamp;
  std::shared_ptr<const T> value;
};

// One slot per listed transcript, in the listing's order.
template <class T>
using KeptSlots = std::vector<std::optional<KeptFile<T>>>;

// One listed file's share of its entry: the kept one while the file is unchanged, else made
// from a fresh read, and kept for the next call when the file had settled before this one.
// Null when the file cannot be read.
template <class T, class Make>
std::shared_ptr<const T> kept_or_read(int dir, const std::filesystem::path& folder, const std::string& name,
                                      const std::optional<KeptFile<T>>* before, Clock::wall_point settled_before,
                                      Make&& make, std::optional<KeptFile<T>>& keep) {
  if (before && *before) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) == 0 && (*before)->stamp == FileStamp::of(st)) {
      keep = *before;
      return keep->value;
    }
  }
  auto read = read_folder_file(dir, folder, name);
  if (!read) return nullptr;
  auto value = std::make_shared<const T>(make(read->bytes));
  const FileStamp stamp = FileStamp::of(read->st);
  if (changed_at(stamp) < settled_before) keep = KeptFile<T>{stamp, value};
  return value;
}

inline TranscriptFacts facts_of(const std::string& bytes) {
  return is_utf8(bytes) ? transcript_facts(bytes) : TranscriptFacts{};
}

inline std::string preview_of(const std::string& bytes) {
  return is_utf8(bytes) ? upgrade_preview(bytes) : std::string();
}

}  // namespace parlix::sessions
