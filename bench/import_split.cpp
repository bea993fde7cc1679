// Decodes FILE and cuts it into MP3 blocks as the audio-file import does, moves the blocks into
// OUTDIR, and sets the time beside ffmpeg's one pipeline over the same file (decode to mono and
// one 128 kbit/s MP3 encode at LAME quality 4). Prints the blocks, the time until the first
// block is ready for upload, the whole split's time and its ratio to ffmpeg's, and the peak
// resident memory.
//   import_split [--lanes N] [--compare] [--split-only] FILE OUTDIR
// --compare also splits with one lane and checks that every block is the same, byte for byte;
// --split-only leaves ffmpeg out (for profiling the split alone; no ratio is printed). The CPU
// time of the whole split is set beside ffmpeg's too.
// Make a two-hour 44.1 kHz stereo AAC M4A with e.g. (one line)
//   ffmpeg -f lavfi -i "sine=frequency=220:sample_rate=44100:duration=7200"
//     -f lavfi -i "anoisesrc=color=pink:amplitude=0.2:sample_rate=44100:duration=7200"
//     -filter_complex "[0][1]amix=inputs=2,volume='if(lt(mod(t,47),2),0.05,1)':eval=frame,pan=stereo|c0=c0|c1=0.8*c0"
//     -c:a aac -b:a 128k two_hours.m4a
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load_average.h"
#include "media/decode.h"
#include "speech/chunked_upload.h"

namespace fs = std::filesystem;
namespace chunked = parlix::chunked_upload;

namespace {

using Clock = std::chrono::steady_clock;

// The split's CPU beside the pipeline's: the blocks' own encodes and the cuts are the extra work.
constexpr double kCpuGoal = 1.15;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Wall and CPU seconds of ffmpeg's one pipeline over the file.
std::pair<double, double> ffmpeg_pipeline(const fs::path& file, const fs::path& out) {
  const auto start = Clock::now();
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", file.c_str(), "-ac", "1", "-c:a",
             "libmp3lame", "-b:a", "128k", "-compression_level", "4", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double wall = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "ffmpeg failed\n");
    std::exit(1);
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return {wall, cpu};
}

double own_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void move_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::remove(from);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lanes = chunked::default_split_lanes();
  bool compare = false;
  bool split_only = false;  // for profiling the split alone: no ffmpeg run, no ratio
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lanes") == 0 && i + 1 < argc) {
      lanes = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--compare") == 0) {
      compare = true;
    } else if (std::strcmp(argv[i], "--split-only") == 0) {
      split_only = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: import_split [--lanes N] [--compare] FILE OUTDIR\n");
    return 2;
  }
  const fs::path file = args[0];
  const fs::path out_dir = args[1];
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  fmt::print("cores {}, lanes {}, load {}\n", std::thread::hardware_concurrency(), lanes, bench::load_line());

  double ffmpeg_wall = 0;
  double ffmpeg_cpu = 0;
  if (!split_only) {
    const auto [wall, cpu] = ffmpeg_pipeline(file, out_dir / "ffmpeg.mp3");
    ffmpeg_wall = wall;
    ffmpeg_cpu = cpu;
    fmt::print("ffmpeg pipeline: {:.2f} s ({:.1f} s CPU), load {}\n", wall, cpu, bench::load_line());
  }

  const double cpu_before = own_cpu_seconds();
  std::atomic<double> first_block{-1};
  const auto start = Clock::now();
  chunked::SplitOptions options;
  options.lanes = lanes;
  options.on_block_written = [&](const chunked::DecodedBlock&) {
    double none = -1;
    first_block.compare_exchange_strong(none, seconds_since(start));
  };
  auto blocks = chunked::decode_and_split(file, "bench", options);
  const double secs = seconds_since(start);
  const double cpu = own_cpu_seconds() - cpu_before;
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  if (!blocks) {
    std::fprintf(stderr, "%s\n", blocks.error().c_str());
    return 1;
  }

  std::vector<fs::path> moved;
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    const auto& b = (*blocks)[i];
    const fs::path target = out_dir / b.path.filename();
    move_into(b.path, target);
    moved.push_back(target);
    // The last block's length is not known from the start times; decode it.
    const double len = i + 1 < blocks->size() ? static_cast<double>((*blocks)[i + 1].start_secs) - b.start_secs
                                              : parlix::decode::decoded_duration_seconds(target).value_or(-1);
    fmt::print("{}\tstart {} s\tlength {:.1f} s\n", target.filename().string(), b.start_secs, len);
  }
  fmt::print("{} blocks, decoded and split in {:.2f} s ({:.1f} s CPU)", blocks->size(), secs, cpu);
  if (!split_only) fmt::print(": {:.2f} x ffmpeg (goal <= 0.5)", secs / ffmpeg_wall);
  fmt::print("\n");
  if (!split_only)
    fmt::print("CPU: {:.2f} x ffmpeg's (goal <= {}: {})\n", cpu / ffmpeg_cpu, kCpuGoal,
               cpu / ffmpeg_cpu <= kCpuGoal ? "met" : "NOT MET");
  fmt::print("first block ready after {:.2f} s (goal < 10)\n", first_block.load());
  fmt::print("peak resident memory {:.1f} MB (goal < 128)\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  fmt::print("load after: {}\n", bench::load_line());

  if (compare) {
    chunked::SplitOptions one;
    one.lanes = 1;
    const auto one_start = Clock::now();
    auto reference = chunked::decode_and_split(file, "bench-one", one);
    const double one_secs = seconds_since(one_start);
    if (!reference) {
      std::fprintf(stderr, "%s\n", reference.error().c_str());
      return 1;
    }
    bool same = reference->size() == blocks->size();
    for (std::size_t i = 0; i < reference->size(); ++i) {
      if (same)
        same = (*reference)[i].start_secs == (*blocks)[i].start_secs &&
               bytes_of((*reference)[i].path) == bytes_of(moved[i]);
      fs::remove((*reference)[i].path, ec);
    }
    fmt::print("one lane: {:.2f} s", one_secs);
    if (!split_only) fmt::print(" ({:.2f} x ffmpeg)", one_secs / ffmpeg_wall);
    fmt::print("; blocks identical: {}\n", same ? "yes" : "NO");
    if (!same) return 1;
  }
  return 0;
}
