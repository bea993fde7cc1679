#include "speech/chunked_upload.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/task_pool.h"
#include "base/temp_dir.h"
#include "base/try.h"
#include "media/decode.h"
#include "media/encoder.h"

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

CutSearch::CutSearch(const CutSizes& sizes, std::uint64_t seen)
    : sizes_(sizes),
      seen_(seen),
      tail_start_(sizes.search_start),
      next_window_(sizes.search_start),
      best_(std::numeric_limits<float>::max()) {}

void CutSearch::add(std::span<const float> samples) {
  const std::uint64_t from = seen_;
  seen_ += samples.size();
  const std::uint64_t tail_end = tail_start_ + tail_.size();
  if (seen_ <= tail_end) return;
  const std::uint64_t skip = tail_end > from ? tail_end - from : 0;
  tail_.insert(tail_.end(), samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end());
  for (; next_window_ + sizes_.window <= seen_; next_window_ += sizes_.hop) {
    const float* w = tail_.data() + (next_window_ - tail_start_);
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < sizes_.window; ++i) sum += w[i] * w[i];
    const float mean = sum / static_cast<float>(sizes_.window);
    if (mean < best_) {
      best_ = mean;
      cut_ = next_window_ + sizes_.window / 2;
      found_ = true;
    }
  }
  // Let go of what no window needs any more, once that is at least half of what is held, so
  // the copying stays in proportion to what is added.
  const std::uint64_t done = std::min(next_window_, seen_) - tail_start_;
  if (done > 0 && 2 * done >= tail_.size()) {
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(done));
    tail_start_ += done;
  }
}

std::uint64_t CutSearch::cut() const { return found_ ? cut_ : sizes_.search_start + (seen_ - sizes_.search_start) / 2; }

std::expected<fs::path, std::string> block_temp_path(std::string_view stem, std::uint64_t index) {
  auto dir = process_temp_dir();
  if (!dir) return std::unexpected("temp folder: " + dir.error().message());
  return (*dir)->path() / fmt::format("parlix-upload-{}-{:04}.mp3", stem, index);
}

namespace {

// Feeds one block file; made on the first samples.
class BlockWriter {
 public:
  BlockWriter(fs::path path, std::uint32_t rate) : path_(std::move(path)), rate_(rate) {}

  // Samples in runs of ten seconds.
  std::expected<void, std::string> write(std::span<const float> samples) {
    const std::size_t run = std::size_t{10} * rate_;
    for (std::size_t at = 0; at < samples.size(); at += run) {
      TRY(feed(samples.subspan(at, std::min(run, samples.size() - at))));
    }
    return {};
  }

  // One run, already in 16-bit PCM.
  std::expected<void, std::string> write_run(std::span<const std::int16_t> run) { return feed(run); }

  std::expected<void, std::string> finish() {
    TRY(make());
    auto done = std::move(*encoder_).finalize();
    encoder_.reset();
    if (!done) return std::unexpected("mp3 finalize: " + done.error().message);
    return {};
  }

 private:
  std::expected<void, std::string> make() {
    if (encoder_) return {};
    auto made = encoder::Mp3Encoder::create(path_, rate_, 1);
    if (!made) return std::unexpected("mp3 encoder: " + made.error().message);
    encoder_.emplace(std::move(*made));
    return {};
  }

  template <class Sample>
  std::expected<void, std::string> feed(std::span<const Sample> run) {
    TRY(make());
    std::expected<void, encoder::EncoderError> r;
    if constexpr (std::is_same_v<Sample, float>) {
      r = encoder_->write_samples(run);
    } else {
      r = encoder_->write_pcm16(run);
    }
    if (!r) return std::unexpected("mp3 encode: " + r.error().message);
    return {};
  }

  fs::path path_;
  std::uint32_t rate_;
  std::optional<encoder::Mp3Encoder> encoder_;
};

// Work for a lane's encoding thread: a run of a block, or the end of one.
struct Samples {
  std::uint64_t block = 0;
  std::vector<std::int16_t> data;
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

// The decoder runs ahead of the encoder by this many runs of at most a second. LAME's output
// does not depend on how its input is cut into calls, so short runs keep little in flight.
constexpr std::size_t kQueuedRuns = 4;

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
    if (auto* s = std::get_if<Samples>(&work)) return writer_->write_run(s->data);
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

// Cuts one decoded stream into blocks and hands the runs of the blocks its lane owns to the
// lane's encoder. The search for a block's cut sees the samples as they come; only what lies
// between a run that is not yet sure to stay in the block and the latest sample is held, as
// the 16-bit PCM the encoder takes (at most the search range and a second, about 8 MB at 44.1 kHz).
class BlockCutter {
 public:
  BlockCutter(std::uint32_t rate, std::size_t lane, std::size_t lanes, BlockEncoder& encoder)
      : run_(rate),
        rate_(rate),
        sizes_(CutSizes::for_rate(rate)),
        search_(sizes_),
        lane_(lane),
        lanes_(lanes),
        encoder_(encoder) {
    // The most held at once, set once so that growing never doubles it.
    held_.reserve(sizes_.threshold - sizes_.search_start + run_ + kLargestFrame);
  }

  void add(std::span<const float> decoded) {
    search_.add(decoded);
    if (held_.size() + decoded.size() > held_.capacity()) {
      // What was handed on makes room, so the buffer stays within what it was given.
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    const std::size_t at = held_.size();
    held_.resize(at + decoded.size());
    encoder::to_pcm16(decoded, std::span(held_).subspan(at));
    block_len_ += decoded.size();
    ship_settled_runs();
    while (block_len_ >= sizes_.threshold) {
      cut_block();
      // The next block starts within what was decoded; its search needs only the samples from
      // its own search start on, which all lie in `decoded`.
      const std::uint64_t in_decoded = std::min<std::uint64_t>(block_len_, decoded.size());
      search_ = CutSearch(sizes_, block_len_ - in_decoded);
      search_.add(decoded.last(in_decoded));
      ship_settled_runs();
    }
  }

  // What is left becomes the last block.
  void finish() {
    if (block_len_ == 0) return;
    send_up_to(block_len_);
    end_block();
  }

  std::uint64_t current_block() const { return index_; }
  std::vector<DecodedBlock> take_blocks() { return std::move(blocks_); }
  double seconds() const { return static_cast<double>(cut_off_ + block_len_) / rate_; }

 private:
  bool owned() const { return index_ % lanes_ == lane_; }

  // Hands on every whole run before the point the cut cannot fall ahead of.
  void ship_settled_runs() {
    const std::uint64_t settled = std::min(block_len_, search_.settled());
    while (sent_ + run_ <= settled) send(run_);
  }

  void cut_block() {
    const std::uint64_t cut = search_.cut();
    send_up_to(cut);
    end_block();
    block_len_ -= cut;
    cut_off_ += cut;
    sent_ = 0;
  }

  // Hands on [sent, upto) in runs counted from the block's start, the last one short.
  void send_up_to(std::uint64_t upto) {
    while (sent_ < upto) send(std::min<std::uint64_t>(run_, upto - sent_));
  }

  void end_block() {
    const DecodedBlock block{index_, static_cast<std::uint32_t>(cut_off_ / rate_), {}};
    if (owned()) encoder_.send(EndBlock{block});
    blocks_.push_back(block);
    ++index_;
  }

  // Hands the next n held samples to the encoder when the lane owns the block.
  void send(std::uint64_t n) {
    const auto from = held_.begin() + static_cast<std::ptrdiff_t>(head_);
    if (owned()) encoder_.send(Samples{index_, std::vector<std::int16_t>(from, from + static_cast<std::ptrdiff_t>(n))});
    head_ += n;
    sent_ += n;
  }

  std::uint64_t run_;
  std::uint32_t rate_;
  CutSizes sizes_;
  CutSearch search_;
  std::size_t lane_, lanes_;
  BlockEncoder& encoder_;
  std::vector<std::int16_t> held_;  // from held_[head_] on: the current block from `sent_` on
  std::size_t head_ = 0;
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
  // A lane holds about 20 MB for a two-hour file (its demuxer's index, the cut search's samples,
  // LAME), so three stay well inside the import's budget of 128 MB. Every lane decodes the whole
  // file, so a lane without a core of its own is only extra work. Half the cores this process
  // may run on (a container or taskset gives it fewer than the machine has) leaves the others
  // to a recording that may run meanwhile; two cores keep the one lane.
  const std::size_t cores = spare_cores() + 1;
  return std::clamp<std::size_t>(cores / 2, 1, 3);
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
  // Behind every real failure, which names an earlier block.
  std::stop_callback cancel(options.stop, [&status] { status.fail(UINT64_MAX, "cancelled"); });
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
