#pragma once
// Whole-file reads and atomic rewrites.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace parlix::files {

// Reads a whole regular file. FIFOs, devices and folders are refused without blocking.
std::expected<std::string, IoError> read_bytes(const std::filesystem::path& path);

// As read_bytes, and refuses content that is not valid UTF-8
// ("stream did not contain valid UTF-8").
std::expected<std::string, IoError> read_text(const std::filesystem::path& path);

// As read_bytes, up to the first `max_bytes` only (a file's opening marker, without reading
// the rest of it).
std::expected<std::string, IoError> read_head(const std::filesystem::path& path, std::size_t max_bytes);

// As read_text, for a file that may hold at most `max_bytes`: a larger one is refused before
// any of it is read (EFBIG, "it holds N bytes, more than the M it may have"), and so is one
// that grows past the bound while it is read.
std::expected<std::string, IoError> read_text_at_most(const std::filesystem::path& path, std::uint64_t max_bytes);

// As read_bytes and read_text, for a file that must lie inside `folder` once every link is
// followed: a file reached through a link out of it is refused ("outside the folder") unread.
std::expected<std::string, IoError> read_bytes_within(const std::filesystem::path& folder,
                                                      const std::filesystem::path& path);
std::expected<std::string, IoError> read_text_within(const std::filesystem::path& folder,
                                                     const std::filesystem::path& path);

// True when `path` is `folder` itself or lies below it, compared component by component.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The temporary sibling used by write_atomic: the extension replaced by tmp_extension
// ("x.md" with "md.tmp" -> "x.md.tmp").
std::filesystem::path temp_sibling(const std::filesystem::path& path, std::string_view tmp_extension);

// Who may read a file written anew: what the umask leaves (a file replaced keeps its own
// bits), or its owner alone (0600, whatever the file had), for what is private to the user.
enum class FileAccess { as_before, owner_only };

// Writes bytes to the temporary sibling, flushes it to disk and renames it over path, under
// path_lock(path), so a reader sees the old or the new content and two writers never mix.
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                          std::string_view tmp_extension, FileAccess access = FileAccess::as_before);

// One process-wide lock per file, for read-modify-write sequences; write_atomic takes it too.
std::recursive_mutex& path_lock(const std::filesystem::path& path);

}  // namespace parlix::files
