#pragma once
// The session library's index on disk, and its saved catalogue of names: what each transcript of one storage folder,
// and its upgrade document, gave the list, with the stamp the file had when it was read, so a start after the first
// reads only the files that changed since. It lives in the user's cache folder, never beside the sessions. It is a copy
// of what the files say and is trusted no further: one that cannot be read, is damaged, of another version or of
// another folder counts as none, and an entry counts only while its file still has the stamp it was read with.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "library/session_catalogue.h"
#include "library/session_listing.h"

namespace parlix::sessions {

struct SessionIndex {
  struct Upgrade {
    FileStamp stamp;
    std::string preview;
  };
  struct Entry {
    std::string file_name;  // the transcript's name in the folder, raw bytes
    FileStamp stamp;
    TranscriptFacts facts;
    std::optional<Upgrade> upgrade;
  };
  std::string folder;  // the storage folder, as the library was asked for it
  std::vector<Entry> entries;
};

// The folder's names as a start may use them without listing the folder: the catalogue made
// when the folder had the stamp `stamp` and had been left alone for a while. It counts only
// while the folder still has that stamp (its entries change it).
struct SavedCatalogue {
  std::string folder;  // the storage folder, as the library was asked for it
  FileStamp stamp;
  Catalogue catalogue;
};

std::string encode_index(const SessionIndex& index);
// None for bytes that are no index of this version, or damaged.
std::optional<SessionIndex> decode_index(std::string_view bytes);

// Where the index of `folder` lives below the cache folder: one file per storage folder.
std::filesystem::path index_path(const std::filesystem::path& cache_dir, const std::filesystem::path& folder);

// The index of `folder`; none when there is none, it cannot be read, or it is not that folder's.
std::optional<SessionIndex> load_index(const std::filesystem::path& cache_dir, const std::filesystem::path& folder);
// Writes it whole or not at all, making the cache folder (only its owner may enter it).
std::expected<void, IoError> save_index(const std::filesystem::path& cache_dir, const SessionIndex& index);

// The same for the saved catalogue, in a file of its own beside the index.
std::string encode_catalogue(std::string_view folder, const FileStamp& stamp, const Catalogue& catalogue);
std::optional<SavedCatalogue> decode_catalogue(std::string_view bytes);
std::optional<SavedCatalogue> load_catalogue(const std::filesystem::path& cache_dir,
                                             const std::filesystem::path& folder);
std::expected<void, IoError> save_catalogue(const std::filesystem::path& cache_dir, const std::filesystem::path& folder,
                                            const FileStamp& stamp, const Catalogue& catalogue);

}  // namespace parlix::sessions
