#pragma once
// Reads back audio files with ffprobe and ffmpeg, the way a player would see them.
#include <filesystem>
#include <optional>
#include <string>

namespace parlix::testing {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output (standard error is discarded)
};

// Runs a shell command line and collects its standard output.
CommandResult run_command(const std::string& command_line);

// Single-quotes a value for a shell command line.
std::string shell_quote(const std::string& value);

struct AudioProbe {
  int sample_rate = 0;
  int channels = 0;
  long bit_rate = 0;      // bits per second of the first audio stream
  double duration = 0.0;  // seconds, as decoded
};

// ffprobe's view of the first audio stream; nullopt when the file does not parse.
std::optional<AudioProbe> probe_audio(const std::filesystem::path& path);

// ffmpeg's volumedetect of the whole file: mean and peak volume in dB (-91 is digital silence).
struct Loudness {
  double mean_db = -1000.0;
  double max_db = -1000.0;
};
std::optional<Loudness> measure_loudness(const std::filesystem::path& path);

}  // namespace parlix::testing
