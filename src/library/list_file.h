#pragma once
// Reads and saves of the storage folder's own lists (dictionary.json, checklists.json), whole
// documents the page writes back after every change. A file that exists but cannot be read,
// parsed or taken for the list is the user's to mend: a read names it instead of passing it off
// as an empty list, and a save never replaces it.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace parlix::list_file {

// Why a document is not the list the file holds ("invalid type: map, expected a sequence"), or
// nothing when it is.
using ShapeCheck = std::function<std::expected<void, std::string>(const json::Json&)>;

// The list in `path`: an empty array when no file has that name. When the file exists and cannot
// be read or parsed, or holds what `check` refuses, the error names it and says it was kept:
// "<path> could not be read and was left as it is: <why>".
std::expected<json::Json, std::string> load(const std::filesystem::path& path, const ShapeCheck& check);

// Writes `text` over `path` (through a temporary sibling, under the file's lock). When the file
// exists and cannot be read or parsed, or holds what `check` refuses, nothing is written and the
// error names it: "<path> was not replaced: <why>"; so does a read-only file. A write that
// fails names the file too: "<path> was not saved: <why>".
std::expected<void, std::string> save(const std::filesystem::path& path, std::string_view text,
                                      const ShapeCheck& check);

}  // namespace parlix::list_file
