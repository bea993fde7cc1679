#include "speech/chunked_upload.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/temp_dir.h"
#include "base/try.h"
#include "media/encoder.h"
#include "media/decode.h"

namespace parlix::chunked_upload {
namespace fs = std::filesystem;

CutSizes CutSizes::for_rate(std::uint32_t rate) {
  CutSizes s{};
  s.window = std::max<std::uint64_t>(rate / 5, 1);
  s.hop = std::max<std::uint64_t>(s.window / 2, 1);
  s.search_start = 900ull * rate;
  s.threshold = 990ull * rate;
  return s;
}

std::uint64_t find_cut_point(std::span<const float> buffer, const CutSizes& sz) {
  const std::uint64_t len = buffer.size();
  std::uint64_t cut = sz.search_start + (len - sz.search_start) / 2;
  float best = std::numeric_limits<float>::max();
  for (std::uint64_t s = sz.search_start; s + sz.window <= len; s += sz.hop) {
    float sum = 0.0f;
    for (std::uint64_t i = s; i < s + sz.window; ++i) sum += buffer[i] * buffer[i];
    const float mean = sum / static_cast<float>(sz.window);
    if (mean < best) {
      best = mean;
      cut = s + sz.window / 2;
    }
  }
  return cut;
}

std::expected<fs::path, std::string> block_temp_path(std::string_view stem, std::uint64_t index) {
  auto dir = process_temp_dir();
  if (!dir) return std::unexpected("temp folder: " + dir.error().message());
  return (*dir)->path() / fmt::format("parlix-upload-{}-{:04}.mp3", stem, index);
}

namespace {

// Feeds one block file in runs of at most ten seconds; made on the first samples.
class BlockWriter {
 public:
  BlockWriter(fs::path path, std::uint32_t rate) : path_(std::move(path)), rate_(rate) {}

  std::expected<void, std::string> write(std::span<const float> samples) {
    if (!encoder_) {
      auto made = encoder::Mp3Encoder::create(path_, rate_, 1);
      if (!made) return std::unexpected("mp3 encoder: " + made.error().message);
      encoder_.emplace(std::move(*made));
    }
    const std::size_t run = std::size_t{10} * rate_;
    for (std::size_t at = 0; at < samples.size(); at += run) {
      auto r = encoder_->write_samples(samples.subspan(at, std::min(run, samples.size() - at)));
      if (!r) return std::unexpected("mp3 encode: " + r.error().message);
    }
    return {};
  }

  std::expected<void, std::string> finish() {
    if (!encoder_) {
      if (auto made = write({}); !made) return made;
    }
    auto done = std::move(*encoder_).finalize();
    encoder_.reset();
    if (!done) return std::unexpected("mp3 finalize: " + done.error().message);
    return {};
  }

 private:
  fs::path path_;
  std::uint32_t rate_;
  std::optional<encoder::Mp3Encoder> encoder_;
};

// Work for the encoding thread: samples of the current block, or the end of a block.
struct Samples {
  std::vector<float> data;
};
struct EndBlock {};
using EncodeWork = std::variant<Samples, EndBlock>;

}  // namespace

std::expected<void, std::string> encode_block_mp3(std::span<const float> samples, std::uint32_t rate,
                                                  const fs::path& path) {
  BlockWriter w(path, rate);
  if (auto r = w.write(samples); !r) return r;
  return w.finish();
}

// The decoder runs on the calling thread and the encoder on a second one, so decoding and
// encoding overlap. Only the part of a block after the 15-minute mark is held in memory: the
// samples before it belong to the block whatever the cut, and go to the encoder as they come.
std::expected<std::vector<DecodedBlock>, std::string> decode_and_split(const fs::path& path,
                                                                       std::string_view stem) {
  auto split = TRY(decode_and_split_with_length(path, stem));
  return std::move(split.blocks);
}

std::expected<SplitResult, std::string> decode_and_split_with_length(const fs::path& path, std::string_view stem) {
  auto decoder = TRY(decode::MonoDecoder::open(path));

  std::vector<DecodedBlock> blocks;
  auto [work_tx, work_rx] = bounded_channel<EncodeWork>(8);
  std::optional<std::string> encode_error;
  std::mutex error_mutex;
  std::uint32_t rate = 0;
  std::optional<std::jthread> encoder_thread;
  std::mutex paths_mutex;
  std::vector<fs::path> encoder_paths;

  auto start_encoder = [&](std::uint32_t r) {
    encoder_thread.emplace([&, r, rx = std::move(work_rx)]() mutable {
      std::uint64_t index = 0;
      std::optional<BlockWriter> writer;
      bool failed = false;
      while (auto work = rx.recv()) {
        if (failed) continue;
        std::expected<void, std::string> result;
        if (!writer) {
          auto p = block_temp_path(stem, index);
          if (!p) {
            result = std::unexpected(p.error());
          } else {
            {
              std::lock_guard l(paths_mutex);
              encoder_paths.push_back(*p);
            }
            writer.emplace(*p, r);
          }
        }
        if (result) {
          if (auto* s = std::get_if<Samples>(&*work)) {
            result = writer->write(s->data);
          } else {
            result = writer->finish();
            writer.reset();
            ++index;
          }
        }
        if (!result) {
          failed = true;
          std::lock_guard l(error_mutex);
          encode_error = result.error();
        }
      }
    });
  };
  auto failed_encoding = [&]() -> std::optional<std::string> {
    std::lock_guard l(error_mutex);
    return encode_error;
  };

  std::vector<float> buffer;      // the current block from `sent` on
  std::uint64_t block_len = 0;    // samples of the current block decoded so far
  std::uint64_t sent = 0;         // samples of the current block already given to the encoder
  std::uint64_t cut_off = 0;      // samples of earlier blocks
  std::uint64_t index = 0;
  std::optional<CutSizes> sizes;
  std::optional<std::string> failure;

  auto send = [&](std::uint64_t upto) {
    // Hands samples [sent, upto) of the block to the encoder.
    const std::uint64_t n = upto - sent;
    if (n == 0) return;
    Samples s;
    s.data.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    sent = upto;
    work_tx.send(std::move(s));
  };

  std::vector<float> decoded;
  for (;;) {
    decoded.clear();
    auto more = decoder.next(decoded);
    if (!more) {
      failure = more.error();
      break;
    }
    if (!decoded.empty()) {
      if (!sizes) {
        rate = decoder.sample_rate();
        if (rate == 0) {
          failure = "invalid sample rate (0)";
          break;
        }
        sizes = CutSizes::for_rate(rate);
        start_encoder(rate);
      }
      buffer.insert(buffer.end(), decoded.begin(), decoded.end());
      block_len += decoded.size();
      // Everything before the search start is the block's, whatever the cut; ship it in
      // ten-second runs.
      const std::uint64_t run = std::uint64_t{10} * rate;
      while (sent + run <= std::min(block_len, sizes->search_start)) send(sent + run);
      while (block_len >= sizes->threshold) {
        if (sent < sizes->search_start) send(sizes->search_start);
        // The buffer now starts at the search start, so the search runs from its front.
        const CutSizes in_buffer{sizes->window, sizes->hop, 0, 0};
        const std::uint64_t cut = sent + find_cut_point(buffer, in_buffer);
        send(cut);
        work_tx.send(EndBlock{});
        blocks.push_back({index, static_cast<std::uint32_t>(cut_off / rate), {}});
        cut_off += cut;
        ++index;
        block_len -= cut;
        sent = 0;
        while (sent + run <= std::min(block_len, sizes->search_start)) send(sent + run);
      }
      if (auto e = failed_encoding()) {
        failure = *e;
        break;
      }
    }
    if (!*more) break;
  }
  if (!failure && block_len > 0) {
    send(block_len);
    work_tx.send(EndBlock{});
    blocks.push_back({index, static_cast<std::uint32_t>(cut_off / rate), {}});
  }
  { auto closing = std::move(work_tx); }
  encoder_thread.reset();  // joins after the last block is written
  if (!failure) failure = failed_encoding();

  if (failure) {
    std::error_code ec;
    for (const auto& p : encoder_paths) fs::remove(p, ec);
    return std::unexpected(*failure);
  }
  for (auto& b : blocks) {
    auto p = block_temp_path(stem, b.index);
    if (p) b.path = *p;
  }
  const double seconds = rate == 0 ? 0.0 : static_cast<double>(cut_off + block_len) / rate;
  return SplitResult{std::move(blocks), seconds};
}

}  // namespace parlix::chunked_upload
