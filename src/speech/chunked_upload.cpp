#include "speech/chunked_upload.h"

#include <algorithm>
#include <limits>
#include <mutex>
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
      TRY(write({}));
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

// The encoding thread: writes the blocks as their samples come through a bounded channel. It
// keeps the first failure and every file it began, so that a failed split can remove them.
class EncodingThread {
 public:
  EncodingThread(std::string_view stem, std::uint32_t rate) : stem_(stem), rate_(rate) {
    auto [tx, rx] = bounded_channel<EncodeWork>(8);
    tx_.emplace(std::move(tx));
    thread_ = std::jthread([this, rx = std::move(rx)]() mutable { run(rx); });
  }
  EncodingThread(const EncodingThread&) = delete;
  EncodingThread& operator=(const EncodingThread&) = delete;
  ~EncodingThread() { join(); }

  void send(EncodeWork work) { tx_->send(std::move(work)); }

  std::optional<std::string> failure() const {
    std::lock_guard l(mutex_);
    return failure_;
  }

  // Closes the channel and waits until the last block is written.
  void join() {
    tx_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // After join().
  void remove_files() const {
    std::error_code ec;
    for (const auto& p : paths_) fs::remove(p, ec);
  }

 private:
  void run(Receiver<EncodeWork>& rx) {
    bool failed = false;
    while (auto work = rx.recv()) {
      if (failed) continue;
      if (auto taken = take(*work); !taken) {
        failed = true;
        std::lock_guard l(mutex_);
        failure_ = taken.error();
      }
    }
  }

  std::expected<void, std::string> take(const EncodeWork& work) {
    if (!writer_) {
      auto path = TRY(block_temp_path(stem_, next_index_));
      {
        std::lock_guard l(mutex_);
        paths_.push_back(path);
      }
      writer_.emplace(path, rate_);
    }
    if (const auto* samples = std::get_if<Samples>(&work)) return writer_->write(samples->data);
    auto finished = writer_->finish();
    writer_.reset();
    ++next_index_;
    return finished;
  }

  const std::string stem_;
  const std::uint32_t rate_;
  // Used by the thread alone.
  std::optional<BlockWriter> writer_;
  std::uint64_t next_index_ = 0;

  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<fs::path> paths_;
  std::optional<Sender<EncodeWork>> tx_;
  std::jthread thread_;
};

// Cuts the decoded stream into blocks. Only the part of the current block after the 15-minute
// mark is held: the samples before it belong to the block whatever the cut, and go to the
// encoder as they come.
class BlockCutter {
 public:
  BlockCutter(std::string_view stem, std::uint32_t rate)
      : stem_(stem), rate_(rate), sizes_(CutSizes::for_rate(rate)), encoder_(stem, rate) {}

  std::expected<void, std::string> add(std::span<const float> decoded) {
    buffer_.insert(buffer_.end(), decoded.begin(), decoded.end());
    block_len_ += decoded.size();
    send_runs();
    while (block_len_ >= sizes_.threshold) {
      if (sent_ < sizes_.search_start) send(sizes_.search_start);
      // The buffer now starts at the search start, so the search runs from its front.
      const CutSizes in_buffer{sizes_.window, sizes_.hop, 0, 0};
      end_block(sent_ + find_cut_point(buffer_, in_buffer));
      send_runs();
    }
    if (auto failed = encoder_.failure()) return std::unexpected(*failed);
    return {};
  }

  // Ends the last block and waits until every block is written.
  std::expected<SplitResult, std::string> finish() {
    if (block_len_ > 0) end_block(block_len_);
    encoder_.join();
    if (auto failed = encoder_.failure()) {
      encoder_.remove_files();
      return std::unexpected(*failed);
    }
    for (auto& b : blocks_) {
      if (auto p = block_temp_path(stem_, b.index)) b.path = *p;
    }
    return SplitResult{std::move(blocks_), static_cast<double>(cut_off_ + block_len_) / rate_};
  }

  // Stops the encoder and removes what it wrote.
  void abandon() {
    encoder_.join();
    encoder_.remove_files();
  }

 private:
  // Hands samples [sent_, upto) of the block to the encoder.
  void send(std::uint64_t upto) {
    const std::uint64_t n = upto - sent_;
    if (n == 0) return;
    Samples s;
    s.data.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    sent_ = upto;
    encoder_.send(std::move(s));
  }

  // What lies before the search start, in ten-second runs.
  void send_runs() {
    const std::uint64_t run = std::uint64_t{10} * rate_;
    while (sent_ + run <= std::min(block_len_, sizes_.search_start)) send(sent_ + run);
  }

  // The current block ends `cut` samples after its start.
  void end_block(std::uint64_t cut) {
    send(cut);
    encoder_.send(EndBlock{});
    blocks_.push_back({index_, static_cast<std::uint32_t>(cut_off_ / rate_), {}});
    cut_off_ += cut;
    ++index_;
    block_len_ -= cut;
    sent_ = 0;
  }

  const std::string stem_;
  const std::uint32_t rate_;
  const CutSizes sizes_;
  EncodingThread encoder_;
  std::vector<DecodedBlock> blocks_;
  std::vector<float> buffer_;    // the current block from sent_ on
  std::uint64_t block_len_ = 0;  // samples of the current block decoded so far
  std::uint64_t sent_ = 0;       // samples of the current block already given to the encoder
  std::uint64_t cut_off_ = 0;    // samples of earlier blocks
  std::uint64_t index_ = 0;
};

}  // namespace

std::expected<void, std::string> encode_block_mp3(std::span<const float> samples, std::uint32_t rate,
                                                  const fs::path& path) {
  BlockWriter w(path, rate);
  TRY(w.write(samples));
  return w.finish();
}

// The decoder runs on the calling thread and the encoder on a second one, so decoding and
// encoding overlap.
std::expected<std::vector<DecodedBlock>, std::string> decode_and_split(const fs::path& path,
                                                                       std::string_view stem) {
  auto split = TRY(decode_and_split_with_length(path, stem));
  return std::move(split.blocks);
}

std::expected<SplitResult, std::string> decode_and_split_with_length(const fs::path& path, std::string_view stem) {
  auto decoder = TRY(decode::MonoDecoder::open(path));
  std::optional<BlockCutter> cutter;  // made on the first samples, when the rate is known
  std::optional<std::string> failure;
  std::vector<float> decoded;
  for (;;) {
    decoded.clear();
    auto more = decoder.next(decoded);
    if (!more) {
      failure = more.error();
      break;
    }
    if (!decoded.empty()) {
      if (!cutter) {
        if (decoder.sample_rate() == 0) {
          failure = "invalid sample rate (0)";
          break;
        }
        cutter.emplace(stem, decoder.sample_rate());
      }
      if (auto added = cutter->add(decoded); !added) {
        failure = added.error();
        break;
      }
    }
    if (!*more) break;
  }
  if (failure) {
    if (cutter) cutter->abandon();
    return std::unexpected(*failure);
  }
  if (!cutter) return SplitResult{};
  return cutter->finish();
}

}  // namespace parlix::chunked_upload
