/*
 * Writes a 44-byte header and then 16-bit PCM samples, low byte first whatever the machine's own
 * order, as WAV requires.
 */
#include "support/wav_writer.h"

#include <fstream>

namespace parlix::testing {
namespace {

void put32(std::ofstream& out, std::uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.write(b, 4);
}
void put16(std::ofstream& out, std::uint16_t v) {
  const char b[2] = {char(v), char(v >> 8)};
  out.write(b, 2);
}

}  // namespace

void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
               std::span<const std::int16_t> interleaved) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
  out.write("RIFF", 4);
  // Everything after this field: 36 header bytes and the data, so 100 samples give 200 data bytes
  // and 236 here.
  put32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, channels);
  put32(out, rate);
  // Bytes per second: 48000 Hz stereo gives 192000.
  put32(out, rate * channels * 2);
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out.write("data", 4);
  put32(out, data_bytes);
  for (std::int16_t s : interleaved) put16(out, static_cast<std::uint16_t>(s));
}

}  // namespace parlix::testing
