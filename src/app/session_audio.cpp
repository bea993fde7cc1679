#include "app/session_audio.h"

#include <array>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "app/settings_snapshot.h"
#include "base/text.h"
#include "library/session_files.h"
#include "library/session_id.h"

namespace parlix::session_audio {

namespace fs = std::filesystem;

namespace {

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

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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
  return text::is_valid_utf8(out) ? out : std::string(encoded);
}

std::expected<fs::path, Refusal> resolve_inside(std::string_view requested, const fs::path& storage) {
  std::error_code error;
  fs::path folder = fs::canonical(storage, error);
  if (error) folder = storage;
  const fs::path asked(requested);
  if (!asked.is_absolute() || !sessions::is_valid_session_id(asked.filename().string()))
    return std::unexpected(Refusal::denied);
  fs::path file = fs::canonical(asked, error);
  if (error || !inside(file, folder)) return std::unexpected(Refusal::denied);
  return file;
}

ByteRange parse_range(std::string_view header, std::uint64_t length) {
  constexpr std::string_view kPrefix = "bytes=";
  for (const char c : header)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return {};
  if (!header.starts_with(kPrefix) || length == 0) return {};
  const std::string_view spec = header.substr(kPrefix.size());
  const std::size_t dash = spec.find('-');
  const std::string_view first = spec.substr(0, dash);
  std::optional<std::string_view> second;
  if (dash != std::string_view::npos) {
    const std::string_view rest = spec.substr(dash + 1);
    second = rest.substr(0, rest.find('-'));
  }
  ByteRange range{ByteRange::Kind::part, 0, length - 1};
  if (!first.empty()) {
    range.start = number(first).value_or(0);
    if (second) range.end = std::min(number(*second).value_or(length - 1), length - 1);
  } else {
    const std::uint64_t count = second ? number(*second).value_or(0) : 0;
    range.start = count > length ? 0 : length - count;
  }
  if (range.start > range.end) range.kind = ByteRange::Kind::unsatisfiable;
  return range;
}

}  // namespace parlix::session_audio
