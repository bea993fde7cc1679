/*
 * Measures audio files by running ffprobe and ffmpeg through the shell and parsing the text they
 * print. File paths pass through shell_quote() before run_command() sees them, and regular
 * expressions then pick the values out of the collected output. When the needed values are not
 * found, the caller gets nullopt instead of zeros.
 */
#include "support/audio_probe.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sys/wait.h>

namespace parlix::testing {

// The status is the command's exit code, or -1 when the pipe could not be opened or the command
// did not exit normally. Reading goes on to the end of the output before pclose(), so the command
// is never cut off while writing.
CommandResult run_command(const std::string& command_line) {
  CommandResult result;
  std::FILE* pipe = ::popen(command_line.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk;
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

namespace {
// Finds a "key=value" line. The key must start a line, so "bit_rate" does not match inside
// "max_bit_rate". The value runs to the end of that line.
std::optional<std::string> field(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return std::nullopt;
  return m[2].str();
}
}  // namespace

std::optional<AudioProbe> probe_audio(const std::filesystem::path& path) {
  // Duration comes from decoding the whole file, so a missing or wrong header cannot fake it.
  const auto probe = run_command(
      "ffprobe -v error -select_streams a:0 -show_entries "
      "stream=sample_rate,channels,bit_rate -of default=nw=1 " +
      shell_quote(path.string()) + " 2>/dev/null");
  if (probe.status != 0) return std::nullopt;
  // Decodes to raw 16-bit samples and lets wc count the bytes, so the audio itself never passes
  // through this process.
  const auto decoded = run_command("ffmpeg -nostdin -v error -i " + shell_quote(path.string()) +
                                   " -f s16le -acodec pcm_s16le - 2>/dev/null | wc -c");
  AudioProbe p;
  auto rate = field(probe.output, "sample_rate");
  auto channels = field(probe.output, "channels");
  auto bit_rate = field(probe.output, "bit_rate");
  if (!rate || !channels) return std::nullopt;
  p.sample_rate = std::atoi(rate->c_str());
  p.channels = std::atoi(channels->c_str());
  // The bit rate is optional: a missing or non-numeric value becomes 0 and does not fail the
  // probe.
  p.bit_rate = bit_rate ? std::atol(bit_rate->c_str()) : 0;
  const double bytes = std::atof(decoded.output.c_str());
  // Two bytes per sample: 176400 bytes of stereo at 44100 Hz are 176400 / 2 / 2 / 44100 = 1
  // second. The check prevents a division by zero.
  if (p.sample_rate > 0 && p.channels > 0) p.duration = bytes / 2.0 / p.channels / p.sample_rate;
  return p;
}

std::optional<Loudness> measure_loudness(const std::filesystem::path& path) {
  // volumedetect reports through ffmpeg's log on standard error, so that is merged into the output
  // read here.
  const auto r =
      run_command("ffmpeg -nostdin -hide_banner -i " + shell_quote(path.string()) + " -af volumedetect -f null - 2>&1");
  std::smatch mean, max;
  if (!std::regex_search(r.output, mean, std::regex("mean_volume: (-?[0-9.]+|-inf) dB")) ||
      !std::regex_search(r.output, max, std::regex("max_volume: (-?[0-9.]+|-inf) dB"))) {
    return std::nullopt;
  }
  Loudness l;
  // "-inf" becomes a finite -1000, so callers can still compare and subtract the values.
  l.mean_db = mean[1].str() == "-inf" ? -1000.0 : std::atof(mean[1].str().c_str());
  l.max_db = max[1].str() == "-inf" ? -1000.0 : std::atof(max[1].str().c_str());
  return l;
}

}  // namespace parlix::testing
