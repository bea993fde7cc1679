#pragma once
// Media types of the audio formats the system accepts, by file extension.
#include <filesystem>
#include <optional>
#include <string_view>

namespace parlix::audio_types {

// The media type of an audio extension without its dot ("mp3", "M4A"); letter case is ignored,
// so a file named "talk.M4A" is still sent as MPEG-4 audio. None for an unknown extension.
std::optional<std::string_view> for_extension(std::string_view extension);

// The extension of the file name of path, without the dot; empty when it has none.
std::string extension_of(const std::filesystem::path& path);

}  // namespace parlix::audio_types
