#pragma once
// Reads and saves of the storage folder's own lists (dictionary.json, checklists.json), whole
// documents the page writes back after every change. A file that exists but cannot be read,
// parsed or taken for the list is the user's to mend: a read names it instead of passing it off
// as an empty list, and a save never replaces it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/json.h"

namespace parlix::list_file {

// The lists' names in the storage folder.
inline constexpr std::string_view kDictionaryName = "dictionary.json";
inline constexpr std::string_view kChecklistsName = "checklists.json";

// The largest list read or written. The page writes a few kilobytes (the dictionary becomes one
// prompt of the speech-to-text requests); a mebibyte leaves hundreds of times that while each
// read at a dictation's start stays within milliseconds. A larger file is refused unread, named
// with its size, and left as it is.
inline constexpr std::uint64_t kMaxListBytes = 1024 * 1024;

// Why a document is not the list the file holds ("invalid type: map, expected a sequence"), or
// nothing when it is.
using ShapeCheck = std::function<std::expected<void, std::string>(const json::Json&)>;

// The list in `path`: an empty array when no file has that name. When the file exists and cannot
// be read or parsed, is larger than kMaxListBytes, or holds what `check` refuses, the error names
// it and says it was kept: "<path> could not be read and was left as it is: <why>".
std::expected<json::Json, std::string> load(const std::filesystem::path& path, const ShapeCheck& check);

// The text of the list in `path`, read only when it has at most kMaxListBytes; the readers that
// take any trouble for an empty list use it.
std::expected<std::string, IoError> read_text(const std::filesystem::path& path);

// Writes `text` over `path` (through a temporary sibling, under the file's lock). When the file
// exists and cannot be read or parsed, is larger than kMaxListBytes, or holds what `check`
// refuses, nothing is written and the error names it: "<path> was not replaced: <why>"; so does
// a read-only file. A write that fails, or a text larger than kMaxListBytes, names the file too:
// "<path> was not saved: <why>".
std::expected<void, std::string> save(const std::filesystem::path& path, std::string_view text,
                                      const ShapeCheck& check);

// Removes the temporary siblings of both lists in `storage_folder` that a save cut short (a kill)
// left behind; the lists themselves are whole either way.
void remove_leftover_saves(const std::filesystem::path& storage_folder);

}  // namespace parlix::list_file
