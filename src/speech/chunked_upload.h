#pragma once
// Cuts a long audio file into mono MP3 blocks of about 15 to 16.5 minutes, each cut in the
// quietest fifth of a second after the 15-minute mark, for transcription block by block.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::chunked_upload {

struct DecodedBlock {
  std::uint64_t index = 0;
  std::uint32_t start_secs = 0;  // whole seconds of audio before the block
  std::filesystem::path path;
};

// Sizes of the cut search, in samples of the mono stream at `rate`.
struct CutSizes {
  std::uint64_t window;        // rate / 5, at least 1
  std::uint64_t hop;           // window / 2, at least 1
  std::uint64_t search_start;  // 900 s
  std::uint64_t threshold;     // 990 s
  static CutSizes for_rate(std::uint32_t rate);
};

// The cut point in a buffer of at least sizes.threshold samples: the centre of the first window
// of least mean energy from search_start on, or the middle of the search range when no window
// has a finite energy.
std::uint64_t find_cut_point(std::span<const float> buffer, const CutSizes& sizes);

// find_cut_point over a block whose samples arrive in pieces, holding little more than the window
// being summed: the windows are summed in the same order, so the cut is the one find_cut_point finds
// in the samples added so far.
class CutSearch {
 public:
  // `seen`: samples of the block that went by before the first add, all before the search start.
  explicit CutSearch(const CutSizes& sizes, std::uint64_t seen = 0);

  // The block's next samples.
  void add(std::span<const float> samples);

  // Every sample before this point stays in the block, wherever the cut ends up: a later
  // window becomes the cut only by holding less energy than every window before it.
  std::uint64_t settled() const { return found_ ? cut_ : sizes_.search_start; }

  // The cut over the samples added so far (at least sizes.threshold of them).
  std::uint64_t cut() const;

 private:
  CutSizes sizes_;
  std::uint64_t seen_;
  std::vector<float> tail_;  // samples from tail_start_ on
  std::uint64_t tail_start_;
  std::uint64_t next_window_;  // start of the first window not yet summed
  float best_;
  std::uint64_t cut_ = 0;
  bool found_ = false;
};

// "<temp folder>/parlix-upload-{stem}-{index:04}.mp3" in the process's private temp folder.
std::expected<std::filesystem::path, std::string> block_temp_path(std::string_view stem, std::uint64_t index);

// Writes samples as a mono MP3 at `rate` (> 0), fed in ten-second runs.
std::expected<void, std::string> encode_block_mp3(std::span<const float> samples, std::uint32_t rate,
                                                  const std::filesystem::path& path);

struct SplitResult {
  std::vector<DecodedBlock> blocks;
  double seconds = 0;  // decoded length of the whole file
};

// The lanes an import uses: half the cores, one to three (each lane holds its own decoder,
// demuxer index and cut search).
std::size_t default_split_lanes();

// How a split runs; the blocks are the same, byte for byte, whatever is chosen.
struct SplitOptions {
  // Passes over the file side by side, each encoding every lanes-th block on a thread of its
  // own while it decodes. Decoding costs a small part of what encoding does, so decoding the
  // file once per lane lets blocks be encoded at the same time while each lane holds no more
  // than a block's last minute and a half, as 16-bit samples.
  std::size_t lanes = default_split_lanes();
  // Called on an encoding thread as soon as a block's file is complete.
  std::function<void(const DecodedBlock&)> on_block_written;
  // A stop ends the split as a failure ("cancelled").
  std::stop_token stop{};
};

// Decodes the file and writes its blocks. A file without samples gives an empty list. When the
// split fails, the block files it wrote are deleted.
std::expected<std::vector<DecodedBlock>, std::string> decode_and_split(const std::filesystem::path& path,
                                                                       std::string_view stem,
                                                                       const SplitOptions& options = {});
std::expected<SplitResult, std::string> decode_and_split_with_length(const std::filesystem::path& path,
                                                                     std::string_view stem,
                                                                     const SplitOptions& options = {});

}  // namespace parlix::chunked_upload
