#pragma once
// The pieces of the session library that its one-thread readers and the cached, parallel
// SessionLibrary share: what a session's names and its transcript's front matter say, one
// listing of the folder, what a transcript's and an upgrade document's bytes give the list,
// and the search test of one session.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/session_records.h"

namespace parlix::sessions {

// The parsed front-matter block of a transcript.
struct Frontmatter {
  std::uint32_t duration = 0;
  std::string source;
  std::string title_source;
  std::optional<ChecklistResult> checklist;
  std::string body;  // the text after the block; the whole text when there is none
};

Frontmatter parse_frontmatter(std::string_view text);

// The texts of the first non-empty pieces, joined by a blank, until 600 bytes are reached; the
// piece that crosses the limit stays whole.
std::string first_chunks_text(std::string_view body);

// The part after the second "_", or the whole stem.
std::string parse_title_from_stem(std::string_view stem);

// "<date>T<h>:<m>:<s>" from the stem's date and time parts; the current local time for a stem
// without one.
std::string parse_filename_datetime(std::string_view stem);

// What tells one version of a file from another without reading it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// What else the folder holds for a stem, gathered from one listing so the scan and the search
// need no file-system call per candidate name.
struct Companions {
  int audio = -1;  // index into kAudioExtensions of the first audio file
  bool upgrade = false;
  bool summary = false;
};

struct Listing {
  struct Transcript {
    std::string file_name;  // raw bytes of the entry's name
    std::string raw_stem;
    std::string stem;  // decoded, invalid bytes replaced
  };
  std::vector<Transcript> transcripts;
  std::unordered_map<std::string, Companions> companions;

  Companions of(const Transcript& t) const {
    const auto it = companions.find(t.raw_stem);
    return it == companions.end() ? Companions{} : it->second;
  }
};

// None when the folder cannot be read.
std::optional<Listing> list_folder(const std::filesystem::path& folder);

// What a folder entry's name makes it to the session named by `stem`: its audio (an index into
// kAudioExtensions), its upgrade document or its summary; none for any other name.
struct Companion {
  std::string_view stem;
  int audio = -1;
  bool upgrade = false;
  bool summary = false;
};
std::optional<Companion> companion_of(std::string_view name);

// The raw stem of a name that names a transcript when it is a regular file; none for any other
// name (no ".md", a hidden or lock file, an upgrade document or a summary).
std::optional<std::string_view> transcript_stem(std::string_view name);

// Whether the folder's entry is a regular file, or a link to one.
bool is_regular_entry(const std::filesystem::path& folder, const struct dirent& entry);

// One open file descriptor, closed with its owner.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file of the folder, read whole, with its stat taken from the open file.
struct FolderFile {
  std::string bytes;
  struct stat st {};
};

// The regular file `name` of the folder, opened relative to `dir` (a descriptor of the folder,
// or AT_FDCWD with `name` the whole path). A link is followed only to a file inside the folder,
// as files::read_bytes_within does; a file that is no link lies in the folder and is read without
// asking where it is. None when it cannot be read.
std::optional<FolderFile> read_folder_file(int dir, const std::filesystem::path& folder, const std::string& name);

// The whole file of the folder as text; none when it is unreadable, not UTF-8, or a link out of
// its folder.
std::optional<std::string> read_utf8(const std::filesystem::path& path);

// What a transcript's own bytes give its list entry.
struct TranscriptFacts {
  std::uint32_t duration_seconds = 0;
  bool has_checklist = false;
  std::string source;
  std::string text;
  bool operator==(const TranscriptFacts&) const = default;
};
TranscriptFacts transcript_facts(std::string_view text);

// The upgrade document's preview: the first 600 characters of its body, empty without one.
std::string upgrade_preview(std::string_view upgrade_text);

// The entry's fields that come from file names alone.
SessionSummary summary_from_names(const Listing::Transcript& t, const Companions& companions);
void add_facts(SessionSummary& summary, const TranscriptFacts& facts);
void sort_newest_first(std::vector<SessionSummary>& list);

// The started_at of the transcript's entry; none when its stem has no date, as such an entry
// lists under the time of the call.
std::optional<std::string> dated_started_at(const Listing::Transcript& t);

// The places of entries with these started_at values in the order sort_newest_first gives them
// (ties keep their places' order).
std::vector<std::uint32_t> newest_first_order(const std::vector<std::string>& started_at);

// Whether the session's title or one of its files holds the lower-cased needle. The files are
// opened relative to `dir`, a descriptor of the folder, or by their whole path with AT_FDCWD.
bool session_matches(int dir, const std::filesystem::path& folder, const Listing& listing, const Listing::Transcript& t,
                     std::string_view needle, std::string& scratch);
bool session_matches(int dir, const std::filesystem::path& folder, const Listing::Transcript& t,
                     const Companions& companions, std::string_view needle, std::string& scratch);

// The ids of the transcripts marked in `hit` (one mark per listed transcript), newest first.
std::vector<std::string> ids_newest_first(const Listing& listing, const std::vector<char>& hit);

}  // namespace parlix::sessions
