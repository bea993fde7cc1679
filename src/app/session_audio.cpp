/*
 * Covers what serving a session's audio file needs: making its URL, decoding the path again,
 * confining it to the storage folder, naming its media type and reading a Range header. The
 * functions share no state. resolve_inside expects a path already decoded by decode_path, and
 * parse_range needs the file's length. A refused path comes back as a Refusal, while a range is
 * answered with a ByteRange whose kind says whether to use it.
 */
#include "app/session_audio.h"

#include <array>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "app/settings_snapshot.h"
#include "base/log.h"
#include "base/text.h"
#include "library/session_files.h"
#include "library/session_id.h"

namespace parlix::session_audio {

namespace fs = std::filesystem;

namespace {

// The endings are in lower case because content_type compares them with a lowered path.
constexpr std::array kTypes{
    std::pair{std::string_view(".mp3"), std::string_view("audio/mpeg")},
    std::pair{std::string_view(".mpga"), std::string_view("audio/mpeg")},
    std::pair{std::string_view(".mpeg"), std::string_view("audio/mpeg")},
    std::pair{std::string_view(".wav"), std::string_view("audio/wav")},
    std::pair{std::string_view(".m4a"), std::string_view("audio/mp4")},
    std::pair{std::string_view(".mp4"), std::string_view("audio/mp4")},
    std::pair{std::string_view(".aac"), std::string_view("audio/mp4")},
    std::pair{std::string_view(".ogg"), std::string_view("audio/ogg")},
    std::pair{std::string_view(".oga"), std::string_view("audio/ogg")},
    std::pair{std::string_view(".flac"), std::string_view("audio/flac")},
    std::pair{std::string_view(".webm"), std::string_view("audio/webm")},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares whole path components, so "/a/b" holds "/a/b/c.mp3" but not "/a/bc/d.mp3", which a
// plain text prefix would let through. The folder itself does not count as inside. Links and ".."
// are not resolved here; the caller does that first.
bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // the trailing "" of "/a/b/"
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

}  // namespace

fs::path storage_dir_from_settings(const fs::path& settings_file) {
  return session_files::get_storage_dir(app::settings_snapshot(settings_file).storage_path);
}

std::string file_url(std::string_view base_url, std::string_view path) {
  return std::string(base_url) + text::percent_encode(path);
}

std::string_view content_type(std::string_view path) {
  const std::string lower = text::to_lower(path);
  for (const auto& [ending, type] : kTypes)
    if (lower.ends_with(ending)) return type;
  return "application/octet-stream";
}

std::string decode_path(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Only a full escape with two hex digits is decoded: "%41" gives "A", while "%4" and "%zz"
    // stay as they are. A "+" is not turned into a space.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(encoded[i]);
  }
  // When the decoded bytes are not valid UTF-8, the input is returned whole and still encoded:
  // "%FF" stays "%FF".
  return text::is_valid_utf8(out) ? out : std::string(encoded);
}

std::expected<fs::path, Refusal> resolve_inside(std::string_view requested, const fs::path& storage) {
  std::error_code error;
  fs::path folder = fs::canonical(storage, error);
  // A folder that cannot be resolved, for example because it does not exist, is compared as given.
  if (error) folder = storage;
  const fs::path asked(requested);
  const auto blocked = [&] {
    log::line("audiostream", "Blocked access outside storage: {}", text::debug_quoted(requested));
    return std::unexpected(Refusal::denied);
  };
  // Checked before the file system is asked about the path. The name tested is the requested one,
  // not that of a link's target.
  if (!asked.is_absolute() || !sessions::is_valid_file_name(asked.filename().string())) return blocked();
  // Follows links and "..", so a link within the storage folder that leads out of it is judged by
  // its target. It fails when the file does not exist; the caller gets the same refusal as for a
  // path outside, and only the log tells them apart.
  fs::path file = fs::canonical(asked, error);
  if (error) {
    log::line("audiostream", "Cannot canonicalize '{}': {}", requested, error.message());
    return std::unexpected(Refusal::denied);
  }
  log::line("audiostream", "storage={}, file={}", folder.string(), file.string());
  if (!inside(file, folder)) return blocked();
  return file;
}

namespace {

// Digits only; a value too large for 64 bits saturates (it lies past any file).
std::optional<std::uint64_t> position(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The test is made before multiplying, so the product cannot wrap. Once saturated, the value
    // stays at UINT64_MAX through the remaining digits.
    value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
  }
  return value;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One range-spec: "first-", "first-last" or "-suffix". None when it is not valid syntax.
std::optional<ByteRange> one_range(std::string_view spec, std::uint64_t length) {
  // `length` must be above 0, since length - 1 would wrap; parse_range returns earlier for an
  // empty file.
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = spec.substr(0, dash);
  const std::string_view last = spec.substr(dash + 1);
  if (first.empty()) {
    const auto suffix = position(last);
    if (!suffix) return std::nullopt;
    if (*suffix == 0) return ByteRange{ByteRange::Kind::unsatisfiable};
    // The last bytes of the file: with length 1000, "-200" gives 800 to 999, and "-5000" gives the
    // whole file, 0 to 999.
    return ByteRange{ByteRange::Kind::part, *suffix >= length ? 0 : length - *suffix, length - 1};
  }
  const auto start = position(first);
  if (!start) return std::nullopt;
  std::uint64_t end = length - 1;
  if (!last.empty()) {
    const auto given = position(last);
    if (!given || *given < *start) return std::nullopt;
    // The end is inclusive and cut to the file: with length 1000, "500-5000" gives 500 to 999. An
    // end before the start, as in "900-100", is invalid syntax instead.
    end = std::min(*given, length - 1);
  }
  // Tested after the end has been checked, so with length 1000 "2000-1" is invalid and voids the
  // header, while "2000-" is valid but unsatisfiable.
  if (*start >= length) return ByteRange{ByteRange::Kind::unsatisfiable};
  return ByteRange{ByteRange::Kind::part, *start, end};
}

}  // namespace

// Picks one range out of the header. A default ByteRange means the header is to be ignored;
// unsatisfiable means it was understood but no part can be served, or that it exceeds the limits
// on size or number of ranges.
ByteRange parse_range(std::string_view header, std::uint64_t length) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.size() > kMaxRangeHeaderBytes) return {ByteRange::Kind::unsatisfiable};
  for (const char c : header)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return {};
  if (length == 0 || header.size() < kPrefix.size() || text::to_lower(header.substr(0, kPrefix.size())) != kPrefix)
    return {};
  std::string_view set = header.substr(kPrefix.size());
  std::optional<ByteRange> chosen;
  bool any = false;
  std::size_t count = 0;
  while (true) {
    const std::size_t comma = set.find(',');
    const std::string_view spec = trim_ows(set.substr(0, comma));
    // Empty list elements are skipped and not counted, so "bytes=,0-9" reads like "bytes=0-9".
    if (!spec.empty()) {
      if (++count > kMaxRanges) return {ByteRange::Kind::unsatisfiable};
      // One invalid spec makes the whole header invalid: it is then ignored.
      const auto range = one_range(spec, length);
      if (!range) return {};
      any = true;
      // The first satisfiable range wins, but the loop goes on, since a later invalid spec still
      // voids the header. With length 1000, "bytes=2000-, 0-99, 200-299" gives 0 to 99.
      if (!chosen && range->kind == ByteRange::Kind::part) chosen = range;
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!any) return {};
  // Reached without a choice when each spec was valid but none touched the file.
  return chosen.value_or(ByteRange{ByteRange::Kind::unsatisfiable});
}

}  // namespace parlix::session_audio
