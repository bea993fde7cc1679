#include "speech/chunked_upload.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <type_traits>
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

// Work for a lane's encoding thread: samples of a block, or the end of one.
struct Samples {
  std::uint64_t block = 0;
  std::vector<float> data;
};
struct EndBlock {
  DecodedBlock block;
};
using EncodeWork = std::variant<Samples, EndBlock>;

// What the lanes of one split share: the files written so far and the first failure, which
// stops every lane.
class SplitStatus {
 public:
  // Of several failures, the one met at the earliest block is reported.
  void fail(std::uint64_t block, std::string error) {
    std::lock_guard l(mutex_);
    if (!failure_ || block < failure_->first) failure_.emplace(block, std::move(error));
    failed_ = true;
  }
  bool failed() const { return failed_; }
  std::optional<std::string> failure() const {
    std::lock_guard l(mutex_);
    if (!failure_) return std::nullopt;
    return failure_->second;
  }
  void wrote(fs::path path) {
    std::lock_guard l(mutex_);
    paths_.push_back(std::move(path));
  }
  void remove_written() {
    std::lock_guard l(mutex_);
    std::error_code ec;
    for (const auto& p : paths_) fs::remove(p, ec);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, std::string>> failure_;
  std::vector<fs::path> paths_;
  std::atomic<bool> failed_{false};
};

// The decoder runs ahead of the encoder by this many runs of at most ten seconds.
constexpr std::size_t kQueuedRuns = 3;

// More samples than one decoded frame of any common codec holds.
constexpr std::uint64_t kLargestFrame = 65536;

// One lane's encoding thread: writes the blocks it is handed, one after the other.
class BlockEncoder {
 public:
  BlockEncoder(std::string_view stem, std::uint32_t rate, SplitStatus& status,
               const std::function<void(const DecodedBlock&)>& on_written)
      : stem_(stem), rate_(rate), status_(status), on_written_(on_written) {
    auto [tx, rx] = bounded_channel<EncodeWork>(kQueuedRuns);
    tx_.emplace(std::move(tx));
    thread_ = std::jthread([this, rx = std::move(rx)]() mutable {
      while (auto work = rx.recv()) {
        if (!status_.failed()) handle(*work);
      }
    });
  }

  void send(EncodeWork work) { tx_->send(std::move(work)); }

  // Returns once every block handed over is written.
  void finish() {
    tx_.reset();
    if (thread_.joinable()) thread_.join();
  }

  ~BlockEncoder() { finish(); }

 private:
  void handle(EncodeWork& work) {
    const std::uint64_t block = std::visit(
        [](const auto& w) {
          if constexpr (std::is_same_v<std::decay_t<decltype(w)>, Samples>) {
            return w.block;
          } else {
            return w.block.index;
          }
        },
        work);
    if (auto r = step(block, work); !r) status_.fail(block, std::move(r.error()));
  }

  std::expected<void, std::string> step(std::uint64_t block, EncodeWork& work) {
    if (!writer_) {
      path_ = TRY(block_temp_path(stem_, block));
      status_.wrote(path_);
      writer_.emplace(path_, rate_);
    }
    if (auto* s = std::get_if<Samples>(&work)) return writer_->write(s->data);
    auto done = writer_->finish();
    writer_.reset();
    if (!done) return done;
    if (on_written_) {
      DecodedBlock written = std::get<EndBlock>(work).block;
      written.path = path_;
      on_written_(written);
    }
    return {};
  }

  std::string stem_;
  std::uint32_t rate_;
  SplitStatus& status_;
  const std::function<void(const DecodedBlock&)>& on_written_;
  std::optional<BlockWriter> writer_;  // used on the thread only
  fs::path path_;
  std::optional<Sender<EncodeWork>> tx_;
  std::jthread thread_;
};

// Cuts one decoded stream into blocks and hands the samples of the blocks its lane owns to the
// lane's encoder. Only the part of a block after the 15-minute mark is held: the samples before
// it belong to the block whatever the cut, and leave in ten-second runs as they come.
class BlockCutter {
 public:
  BlockCutter(std::uint32_t rate, std::size_t lane, std::size_t lanes, BlockEncoder& encoder)
      : rate_(rate), sizes_(CutSizes::for_rate(rate)), lane_(lane), lanes_(lanes), encoder_(encoder) {
    // The buffer's largest size, a block's search range and one decoded frame, set once so
    // that growing it never doubles what a lane holds.
    buffer_.reserve(sizes_.threshold - sizes_.search_start + std::uint64_t{10} * rate + kLargestFrame);
  }

  void add(std::span<const float> decoded) {
    buffer_.insert(buffer_.end(), decoded.begin(), decoded.end());
    block_len_ += decoded.size();
    ship_settled_runs();
    while (block_len_ >= sizes_.threshold) {
      cut_block();
      ship_settled_runs();
    }
  }

  // What is left becomes the last block.
  void finish() {
    if (block_len_ == 0) return;
    send(block_len_);
    end_block();
  }

  std::uint64_t current_block() const { return index_; }
  std::vector<DecodedBlock> take_blocks() { return std::move(blocks_); }
  double seconds() const { return static_cast<double>(cut_off_ + block_len_) / rate_; }

 private:
  bool owned() const { return index_ % lanes_ == lane_; }

  void ship_settled_runs() {
    const std::uint64_t run = std::uint64_t{10} * rate_;
    while (sent_ + run <= std::min(block_len_, sizes_.search_start)) send(sent_ + run);
  }

  void cut_block() {
    if (sent_ < sizes_.search_start) send(sizes_.search_start);
    // The buffer now starts at the search start, so the search runs from its front.
    const CutSizes in_buffer{sizes_.window, sizes_.hop, 0, 0};
    const std::uint64_t cut = sent_ + find_cut_point(buffer_, in_buffer);
    send(cut);
    const std::uint64_t cut_len = cut;
    end_block();
    block_len_ -= cut_len;
    cut_off_ += cut_len;
    sent_ = 0;
  }

  void end_block() {
    const DecodedBlock block{index_, static_cast<std::uint32_t>(cut_off_ / rate_), {}};
    if (owned()) encoder_.send(EndBlock{block});
    blocks_.push_back(block);
    ++index_;
  }

  // Hands samples [sent, upto) of the block to the encoder when the lane owns the block.
  void send(std::uint64_t upto) {
    const auto n = static_cast<std::ptrdiff_t>(upto - sent_);
    if (n == 0) return;
    if (owned()) encoder_.send(Samples{index_, std::vector<float>(buffer_.begin(), buffer_.begin() + n)});
    buffer_.erase(buffer_.begin(), buffer_.begin() + n);
    sent_ = upto;
  }

  std::uint32_t rate_;
  CutSizes sizes_;
  std::size_t lane_, lanes_;
  BlockEncoder& encoder_;
  std::vector<float> buffer_;    // the current block from `sent_` on
  std::uint64_t block_len_ = 0;  // samples of the current block decoded so far
  std::uint64_t sent_ = 0;       // samples of the current block handed on (or let go)
  std::uint64_t cut_off_ = 0;    // samples of earlier blocks
  std::uint64_t index_ = 0;
  std::vector<DecodedBlock> blocks_;
};

struct LaneOutcome {
  std::vector<DecodedBlock> blocks;
  double seconds = 0;
};

// One lane: decodes the whole file, finds every block and encodes those it owns. None when
// this or another lane failed.
std::optional<LaneOutcome> run_lane(decode::MonoDecoder decoder, std::string_view stem, std::size_t lane,
                                    std::size_t lanes, SplitStatus& status,
                                    const std::function<void(const DecodedBlock&)>& on_written) {
  std::optional<BlockEncoder> encoder;
  std::optional<BlockCutter> cutter;
  std::vector<float> decoded;
  while (!status.failed()) {
    decoded.clear();
    auto more = decoder.next(decoded);
    if (!more) {
      status.fail(cutter ? cutter->current_block() : 0, std::move(more.error()));
      break;
    }
    if (!decoded.empty()) {
      if (!cutter) {
        const std::uint32_t rate = decoder.sample_rate();
        if (rate == 0) {
          status.fail(0, "invalid sample rate (0)");
          break;
        }
        encoder.emplace(stem, rate, status, on_written);
        cutter.emplace(rate, lane, lanes, *encoder);
      }
      cutter->add(decoded);
    }
    if (!*more) break;
  }
  if (cutter && !status.failed()) cutter->finish();
  if (encoder) encoder->finish();
  if (status.failed()) return std::nullopt;
  if (!cutter) return LaneOutcome{};
  return LaneOutcome{cutter->take_blocks(), cutter->seconds()};
}

// No more lanes than the file can have blocks: each holds at least 900 seconds but the last.
std::size_t lanes_for(const decode::MonoDecoder& decoder, std::size_t wanted) {
  wanted = std::max<std::size_t>(wanted, 1);
  const auto declared = decoder.declared_duration_seconds();
  if (!declared || !(*declared >= 0)) return wanted;
  return std::min<std::size_t>(wanted, static_cast<std::size_t>(std::min(*declared / 900.0, 1e6)) + 1);
}

}  // namespace

std::size_t default_split_lanes() {
  // Each further lane holds about 50 MB (its decoder, demuxer index and cut buffer) for a
  // two-hour file; two lanes went past the import's memory budget of 128 MB, so one stays the
  // default until a lane holds less.
  return 1;
}

std::expected<void, std::string> encode_block_mp3(std::span<const float> samples, std::uint32_t rate,
                                                  const fs::path& path) {
  BlockWriter w(path, rate);
  TRY(w.write(samples));
  return w.finish();
}

std::expected<std::vector<DecodedBlock>, std::string> decode_and_split(const fs::path& path, std::string_view stem,
                                                                       const SplitOptions& options) {
  auto split = TRY(decode_and_split_with_length(path, stem, options));
  return std::move(split.blocks);
}

std::expected<SplitResult, std::string> decode_and_split_with_length(const fs::path& path, std::string_view stem,
                                                                     const SplitOptions& options) {
  auto first = TRY(decode::MonoDecoder::open(path));
  const std::size_t lanes = lanes_for(first, options.lanes);

  SplitStatus status;
  std::vector<std::optional<LaneOutcome>> outcomes(lanes);
  {
    std::vector<std::jthread> others;
    for (std::size_t lane = 1; lane < lanes; ++lane) {
      others.emplace_back([&, lane] {
        auto decoder = decode::MonoDecoder::open(path);
        if (!decoder) return status.fail(0, std::move(decoder.error()));
        outcomes[lane] = run_lane(std::move(*decoder), stem, lane, lanes, status, options.on_block_written);
      });
    }
    outcomes[0] = run_lane(std::move(first), stem, 0, lanes, status, options.on_block_written);
  }
  if (auto failure = status.failure()) {
    status.remove_written();
    return std::unexpected(*failure);
  }
  LaneOutcome& done = *outcomes[0];
  for (auto& b : done.blocks) {
    auto p = block_temp_path(stem, b.index);
    if (p) b.path = *p;
  }
  return SplitResult{std::move(done.blocks), done.seconds};
}

}  // namespace parlix::chunked_upload
