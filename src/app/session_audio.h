#pragma once
// The rules of the session-audio server, free of any HTTP library: which file a request names,
// whether it may be served, its content type and the byte range asked for.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace parlix::session_audio {

// The storage folder the settings file names: read only (nothing is migrated or written), and
// the default folder when the file is missing or cannot be read or parsed.
std::filesystem::path storage_dir_from_settings(const std::filesystem::path& settings_file);

// The URL under which the server at base_url ("http://127.0.0.1:PORT/TOKEN/") serves the file at
// the absolute `path`: the path as one percent-encoded component.
std::string file_url(std::string_view base_url, std::string_view path);

// "audio/mpeg" for ".mp3", ...; "application/octet-stream" for anything unknown.
std::string_view content_type(std::string_view path);

// The requested path: %XX decoded to bytes ("+" stays); the undecoded text when the decoded
// bytes are not UTF-8.
std::string decode_path(std::string_view encoded);

enum class Refusal {
  denied,  // cannot be resolved, a bad file name, or outside the storage folder (403)
};

// The canonical file the requested absolute path names, when it lies inside the storage folder
// (compared component by component) and its file name passes the file-name guard.
std::expected<std::filesystem::path, Refusal> resolve_inside(std::string_view requested,
                                                             const std::filesystem::path& storage);

struct ByteRange {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// A Range header longer than this, or naming more ranges, is refused (416) unread: no player
// asks for more than a few.
inline constexpr std::size_t kMaxRangeHeaderBytes = 1024;
inline constexpr std::size_t kMaxRanges = 16;

// The answer to a Range header over a file of `length` bytes. A header that is not a valid byte
// range ("bytes=abc", "bytes=", "items=0-1", "bytes=5-3", invisible characters) is ignored: the
// whole file. Of a valid list the first satisfiable range is served, an end past the file
// clamped; none satisfiable (a first byte past the last, "-0") is unsatisfiable, and so are too
// many ranges or too long a header.
ByteRange parse_range(std::string_view header, std::uint64_t length);

}  // namespace parlix::session_audio
