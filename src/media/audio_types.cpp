/*
 * Looks up an audio media type in a fixed table by lower-cased extension, and takes that extension
 * from a path.
 */
#include "media/audio_types.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace parlix::audio_types {
namespace {

// Every extension the import accepts, plus "aac".
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
    {"flac", "audio/flac"},
    {"mp3", "audio/mp3"},
    {"mpga", "audio/mpeg"},
    {"mpeg", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"mp4", "audio/mp4"},
    {"webm", "audio/webm"},
}};

}  // namespace

std::optional<std::string_view> for_extension(std::string_view extension) {
  // The longest key has four letters, so the limit of 8 turns away no known extension.
  if (extension.empty() || extension.size() > 8 || !text::is_valid_utf8(extension)) return std::nullopt;
  const std::string lower = text::to_lower(extension);
  for (const auto& [ext, type] : kTypes) {
    if (ext == lower) return type;
  }
  return std::nullopt;
}

std::string extension_of(const std::filesystem::path& path) {
  // "a.tar.mp3" gives "mp3"; "talk." and ".mp3" both give an empty string, the latter because a
  // leading dot starts no extension.
  std::string ext = path.filename().extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

}  // namespace parlix::audio_types
