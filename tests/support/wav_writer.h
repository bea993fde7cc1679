#pragma once
// Writes 16-bit PCM WAV fixtures.
#include <cstdint>
#include <filesystem>
#include <span>

namespace parlix::testing {

void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
               std::span<const std::int16_t> interleaved);

}  // namespace parlix::testing
