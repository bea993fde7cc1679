// import_split FILE OUTDIR: decodes FILE and cuts it into MP3 blocks as the audio-file import
// does, moves the blocks into OUTDIR and prints their names and durations, and the time taken.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "speech/chunked_upload.h"
#include "media/decode.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: import_split FILE OUTDIR\n");
    return 2;
  }
  const fs::path out_dir = argv[2];
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  const auto start = std::chrono::steady_clock::now();
  auto blocks = parlix::chunked_upload::decode_and_split(argv[1], "bench");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!blocks) {
    std::fprintf(stderr, "%s\n", blocks.error().c_str());
    return 1;
  }
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    const auto& b = (*blocks)[i];
    const fs::path target = out_dir / b.path.filename();
    fs::rename(b.path, target, ec);
    if (ec) {
      fs::copy_file(b.path, target, fs::copy_options::overwrite_existing);
      fs::remove(b.path);
    }
    // The last block's length is not known from the start times; decode it.
    const double len = i + 1 < blocks->size()
                           ? static_cast<double>((*blocks)[i + 1].start_secs) - b.start_secs
                           : parlix::decode::decoded_duration_seconds(target).value_or(-1);
    fmt::print("{}\tstart {} s\tlength {:.1f} s\n", target.filename().string(), b.start_secs, len);
  }
  fmt::print("{} blocks, decoded and split in {:.2f} s\n", blocks->size(), secs);
  return 0;
}
