#pragma once
// The storage folder's sessions as its file names tell them, newest first: what the list's
// shape and the place of each row need, without reading a file. One compact entry per session
// (some tens of bytes), so a library of a hundred thousand sessions costs a few megabytes; a
// row's own facts are read when the row is asked for.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/session_listing.h"
#include "library/session_window.h"

namespace parlix::sessions {

struct Catalogue {
  struct Entry {
    std::uint32_t stem_at = 0;     // the raw stem in `stems`
    std::uint32_t started_at = 0;  // its started_at in `starts`
    std::uint16_t stem_size = 0;
    std::uint16_t started_size = 0;
    Companions companions;
  };
  std::string stems;
  std::string starts;
  std::vector<Entry> entries;  // newest first, as scan_sessions orders them
  std::vector<DayCount> days;  // of all entries, newest first

  std::size_t size() const { return entries.size(); }
  std::string_view raw_stem(std::size_t rank) const {
    return std::string_view(stems).substr(entries[rank].stem_at, entries[rank].stem_size);
  }
  std::string_view started(std::size_t rank) const {
    return std::string_view(starts).substr(entries[rank].started_at, entries[rank].started_size);
  }
  // The ranks [first, last) of the sessions whose day lies within the filter's bounds.
  std::pair<std::size_t, std::size_t> within(const ListFilter& filter) const;
  // Whether both list the same sessions in the same order with the same companions. The names
  // give every start but an undated session's, which is the time of its listing: two listings of
  // the same names a second apart are still the same list.
  bool same_as(const Catalogue& other) const;
  // The transcript's names as session_listing gives them.
  Listing::Transcript transcript(std::size_t rank) const;
};

// None when the folder cannot be read.
std::optional<Catalogue> catalogue_of(const std::filesystem::path& folder);

}  // namespace parlix::sessions
