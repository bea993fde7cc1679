#include "speech/audio_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/languages.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "base/try.h"
#include "library/dictionary_words.h"
#include "library/piece_lines.h"
#include "library/session_files.h"
#include "media/decode.h"
#include "speech/chunked_upload.h"
#include "speech/transcription.h"
#include "speech/transcription_endpoint.h"
#include "speech/vendor_config.h"

namespace parlix::audio_import {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAccepted[] = {"mp3", "wav", "m4a", "mp4", "ogg", "oga", "flac", "webm", "mpga", "mpeg"};

// The first failure to write the transcript; an import that had one does not report success.
class WriteFailure {
 public:
  void note(const std::expected<void, IoError>& written) {
    if (!written && !message_) message_ = fmt::format("Transcript write error: {}", written.error().message());
  }
  const std::optional<std::string>& message() const { return message_; }

 private:
  std::optional<std::string> message_;
};

struct Job {
  ImportContext& ctx;
  transcription::VendorConfig endpoint;
  std::string language;
  std::vector<std::string> words;
  std::string session_id;
  fs::path audio;
  fs::path transcript;
  std::string start_label;  // the import's start time, "%H:%M:%S"
  std::uint64_t size = 0;
  mutable WriteFailure write_failure{};
};

struct BlockResult {
  std::uint64_t index = 0;
  std::uint32_t start_secs = 0;
  std::expected<std::string, std::string> text;
};

std::expected<std::string, std::string> transcribe_block_with_retry(const Job& job, const fs::path& file,
                                                                    std::stop_token stop) {
  auto attempt = [&] {
    return transcription::transcribe_audio(job.ctx.http, job.endpoint, file, job.language, job.words, stop);
  };
  auto result = attempt();
  if (!result && transcription::is_transient(result.error()) && job.ctx.clock.sleep_for(1500ms, stop)) {
    result = attempt();
  }
  if (!result) return std::unexpected(result.error().to_log_string());
  return *result;
}

std::uint32_t rounded_seconds(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(std::llround(seconds), static_cast<long long>(UINT32_MAX)));
}

void write_frontmatter(const Job& job, std::uint32_t duration) {
  auto r = session_files::prepend_frontmatter(job.transcript, duration, std::nullopt, "auto");
  if (!r) log::line("UPLOAD", "frontmatter error: {}", r.error().message());
  job.write_failure.note(r);
}

std::expected<void, IoError> append(const Job& job, std::string_view label, std::string_view text) {
  auto r = session_files::append_to_markdown(job.transcript, label, text, job.language, job.ctx.clock);
  job.write_failure.note(r);
  return r;
}

void emit_complete(const Job& job, std::uint32_t duration) {
  job.ctx.app.emit("session-complete",
                   nlohmann::json{{"id", job.session_id}, {"duration_seconds", duration}, {"source", "upload"}});
}

void emit_progress(const Job& job, std::size_t done, std::size_t total) {
  job.ctx.app.emit("upload-progress", nlohmann::json{{"id", job.session_id}, {"done", done}, {"total", total}});
}

// A transcript that could not be written makes the import a failed one, with that error.
UploadResult result_for(const Job& job, std::uint32_t duration, bool transcribed, std::optional<std::string> error) {
  if (const auto& failed = job.write_failure.message()) {
    log::line("UPLOAD", "{}", *failed);
    if (!error) error = *failed;
    transcribed = false;
  }
  return UploadResult{job.session_id, job.audio.filename().string(), duration, transcribed, std::move(error)};
}

UploadResult transcribe_whole(const Job& job, std::uint32_t duration) {
  auto text = transcribe_block_with_retry(job, job.audio, job.ctx.stop);
  write_frontmatter(job, duration);
  if (text) {
    if (auto r = append(job, job.start_label, text::trim(*text)); !r) {
      log::line("UPLOAD", "md append error: {}", r.error().message());
    }
  } else {
    log::line("UPLOAD", "transcription failed, writing placeholder to md: {}", text.error());
    if (auto r = append(job, job.start_label, upload_failure_placeholder(job.language)); !r) {
      log::line("UPLOAD", "placeholder append error: {}", r.error().message());
    }
  }
  write_frontmatter(job, duration);
  emit_complete(job, duration);
  return text ? result_for(job, duration, true, std::nullopt) : result_for(job, duration, false, text.error());
}

UploadResult chunked_setup_failed(const Job& job, std::uint32_t duration, const std::string& error) {
  log::line("UPLOAD", "chunked transcription setup failed: {}", error);
  (void)append(job, job.start_label, upload_failure_placeholder(job.language));
  write_frontmatter(job, duration);
  emit_complete(job, duration);
  return result_for(job, duration, false, error);
}

// The blocks of a split as their files are finished, taken in that order by the transcription
// tasks while the split goes on.
class BlockQueue {
 public:
  // Any thread (the split's encoding threads).
  void push(const chunked_upload::DecodedBlock& block) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      blocks_.push_back(block);
      ++pushed_;
    }
    ready_.notify_one();
  }
  // No more blocks come. Those not taken yet are dropped when the split failed (it deleted them).
  void close(bool drop) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (drop) blocks_.clear();
    }
    ready_.notify_all();
  }
  // The next block, waiting for the split; none once it ended and every block was taken.
  std::optional<chunked_upload::DecodedBlock> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !blocks_.empty(); });
    if (blocks_.empty()) return std::nullopt;
    auto block = std::move(blocks_.front());
    blocks_.pop_front();
    return block;
  }
  std::size_t pushed() const {
    std::lock_guard lock(mutex_);
    return pushed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<chunked_upload::DecodedBlock> blocks_;
  std::size_t pushed_ = 0;
  bool closed_ = false;
};

// Blocks end at 990 s at the latest, so a file declared this long has at least this many.
std::size_t fewest_blocks(std::uint32_t declared_seconds) {
  return std::max<std::size_t>(1, (declared_seconds + 989) / 990);
}

// The counts behind "upload-progress". Until the split ends the block count is not known: the
// total is the fewest blocks the declared length allows, or the blocks split so far when they
// are more, so it never falls below what is done; at the split's end it is the count.
class BlockProgress {
 public:
  BlockProgress(const Job& job, std::size_t fewest) : job_(job), total_(fewest) {}

  void start() {
    std::lock_guard lock(mutex_);
    emit_progress(job_, 0, total_);
  }
  // A block's file is finished; the split goes on.
  void split(std::size_t blocks_so_far) {
    std::lock_guard lock(mutex_);
    total_ = std::max(total_, blocks_so_far);
  }
  // The split ended with `blocks`: the total is known from now on.
  void split_ended(std::size_t blocks) {
    std::lock_guard lock(mutex_);
    if (blocks == total_) return;
    total_ = blocks;
    emit_progress(job_, done_, total_);
  }
  // Counting and telling go together, so the page never sees the count go back.
  void finished_one() {
    std::lock_guard lock(mutex_);
    ++done_;
    total_ = std::max(total_, done_);
    emit_progress(job_, done_, total_);
  }

 private:
  const Job& job_;
  std::mutex mutex_;
  std::size_t done_ = 0;
  std::size_t total_;
};

// Blocks are transcribed as the split finishes their files, by at most three tasks at once;
// every block taken ends as text or as a failure, also when its task throws. The transcript
// is written only after all have ended, in block order.
class BlockTranscription {
 public:
  BlockTranscription(const Job& job, std::uint32_t declared_seconds)
      : job_(job),
        progress_(job, fewest_blocks(declared_seconds)),
        cut_off_(job.ctx.stop, [this] { stop_.request_stop(); }) {
    progress_.start();
    for (std::size_t w = 0; w < kParallelBlocks; ++w) running_.push_back(job.ctx.pool.submit([this] { work(); }));
  }
  BlockTranscription(const BlockTranscription&) = delete;
  BlockTranscription& operator=(const BlockTranscription&) = delete;
  ~BlockTranscription() { abandon(); }

  // On the split's encoding threads.
  void block_written(const chunked_upload::DecodedBlock& block) {
    queue_.push(block);
    progress_.split(queue_.pushed());
  }

  // The split ended with these blocks: waits for their texts, sorted by index.
  std::vector<BlockResult> results(std::size_t blocks) {
    progress_.split_ended(blocks);
    queue_.close(false);
    for (auto& f : running_) f.wait();
    std::lock_guard lock(mutex_);
    std::stable_sort(results_.begin(), results_.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return std::move(results_);
  }

  // The split failed: what is in work is stopped and its outcome dropped.
  void abandon() {
    stop_.request_stop();
    queue_.close(true);
    for (auto& f : running_) f.wait();
  }

 private:
  void work() {
    while (auto b = queue_.take()) {
      BlockResult r{b->index, b->start_secs, std::unexpected(std::string("block task failed"))};
      try {
        r.text = transcribe_block_with_retry(job_, b->path, stop_.get_token());
      } catch (const std::exception& ex) {
        r.text = std::unexpected(fmt::format("block task failed: {}", ex.what()));
      }
      std::error_code ec;
      fs::remove(b->path, ec);
      {
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(r));
      }
      progress_.finished_one();
    }
  }

  const Job& job_;
  BlockProgress progress_;
  BlockQueue queue_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> cut_off_;
  std::mutex mutex_;
  std::vector<BlockResult> results_;
  std::vector<std::future<void>> running_;
};

UploadResult transcribe_chunked(const Job& job, std::uint32_t fallback_duration) {
  log::line("UPLOAD", "{:.0f} MB > drempel — chunked parallel transcriptie", static_cast<double>(job.size) / 1048576.0);
  BlockTranscription blocks(job, fallback_duration);
  chunked_upload::SplitOptions options;
  options.stop = job.ctx.stop;
  options.lanes = job.ctx.split_lanes;
  options.on_block_written = [&](const chunked_upload::DecodedBlock& block) {
    blocks.block_written(block);
    if (job.ctx.on_block_split) job.ctx.on_block_split(block);
  };
  auto split = chunked_upload::decode_and_split_with_length(job.audio, job.session_id, options);
  if (!split || split->blocks.empty()) {
    blocks.abandon();
    return chunked_setup_failed(job, fallback_duration, split ? "decoder produced no audio blocks" : split.error());
  }
  const std::uint32_t duration = rounded_seconds(split->seconds);
  log::line("chunked", "{} blocks to transcribe", split->blocks.size());
  const auto results = blocks.results(split->blocks.size());

  write_frontmatter(job, duration);
  bool any_text = false;
  for (const auto& r : results) {
    const std::string label = piece_lines::label(r.start_secs);
    if (!r.text) {
      log::line("UPLOAD", "block {} failed: {}", r.index, r.text.error());
      (void)append(job, label, chunked_block_failed_placeholder(job.language));
      continue;
    }
    const std::string_view trimmed = text::trim(*r.text);
    if (trimmed.empty()) continue;
    (void)append(job, label, trimmed);
    any_text = true;
  }
  write_frontmatter(job, duration);
  emit_complete(job, duration);
  return result_for(job, duration, any_text, std::nullopt);
}

// Copies the file into the storage folder; a copy that fails part way is removed, and the
// error is the system's own ("No space left on device"). A stop ends it between two reads
// ("Operation canceled"), so a large file or a slow disk does not hold the shutdown.
std::expected<void, IoError> copy_audio(const fs::path& source, const fs::path& target, std::stop_token stop) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(IoError::from_errno(errno));
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(IoError::from_errno(err));
  }
  std::vector<char> buffer(1 << 20);
  int err = 0;
  for (;;) {
    if (stop.stop_requested()) {
      err = ECANCELED;
      break;
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        err = errno;
      else
        done += w;
    }
    if (err != 0) break;
  }
  // A full disk can show only when the data reaches it.
  if (err == 0 && ::fsync(out) != 0 && errno != EINVAL) err = errno;
  if (::close(out) != 0 && err == 0 && errno != EINTR) err = errno;
  ::close(in);
  if (err == 0) return {};
  std::error_code ignored;
  fs::remove(target, ignored);
  return std::unexpected(IoError::from_errno(err));
}

std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) return {};
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::expected<transcription::VendorConfig, std::string> choose_endpoint(const settings::Settings& s,
                                                                        const credentials::Credentials& keys) {
  auto endpoint = transcription::transcription_endpoint(s, keys);
  if (transcription::lacks_vendor_key(endpoint)) {
    return std::unexpected(std::string("No transcription API key configured"));
  }
  return endpoint;
}

}  // namespace

json::Json to_json(const UploadResult& r) {
  json::Json j = json::Json::object();
  j["session_id"] = r.session_id;
  j["audio_file"] = r.audio_file;
  j["duration_seconds"] = r.duration_seconds;
  j["transcribed"] = r.transcribed;
  j["error"] = r.error ? json::Json(*r.error) : json::Json(nullptr);
  return j;
}

std::string_view upload_failure_placeholder(std::string_view language) {
  static constexpr languages::Texts<std::string_view> kTexts{
      .nl =
          "Transcriptie is nog niet gelukt. Gebruik het ••• menu → Upgrade transcriptie om dit gesprek alsnog via "
          "Gemini te verwerken.",
      .en =
          "Transcription didn't complete. Use the ••• menu → Upgrade transcription to process this recording with "
          "Gemini.",
      .de =
          "Transkription noch nicht erfolgt. Nutze das •••-Menü → Transkription upgraden um diese Aufnahme mit "
          "Gemini zu verarbeiten.",
      .fr =
          "Transcription pas encore réussie. Utilisez le menu ••• → Upgrade transcription pour traiter cet "
          "enregistrement avec Gemini.",
      .es =
          "La transcripción aún no se ha realizado. Usa el menú ••• → Upgrade transcripción para procesar esta "
          "grabación con Gemini.",
  };
  return kTexts.pick(language);
}

std::string_view chunked_block_failed_placeholder(std::string_view language) {
  static constexpr languages::Texts<std::string_view> kTexts{
      .nl = "[dit segment kon niet getranscribeerd worden]",
      .en = "[this segment could not be transcribed]",
      .de = "[dieses Segment konnte nicht transkribiert werden]",
      .fr = "[ce segment n'a pas pu être transcrit]",
      .es = "[este segmento no se pudo transcribir]",
  };
  return kTexts.pick(language);
}

std::expected<UploadResult, std::string> upload_audio_for_transcription(ImportContext& ctx,
                                                                        std::string_view file_path) {
  const fs::path source{std::string(file_path)};
  std::error_code ec;
  (void)fs::status(source, ec);
  if (ec) return std::unexpected(fmt::format("File not found: {}", file_path));
  const std::string ext = lower_extension(source);
  if (std::find(std::begin(kAccepted), std::end(kAccepted), ext) == std::end(kAccepted)) {
    return std::unexpected(fmt::format("Unsupported audio format: .{}", ext));
  }
  const std::uint64_t size = fs::file_size(source, ec);
  if (ec) return std::unexpected(fmt::format("stat: {}", ec.message()));
  if (size > kMaxFileBytes) {
    return std::unexpected(
        fmt::format("File too large ({:.0f} MB). Maximum is 300 MB.", static_cast<double>(size) / 1048576.0));
  }
  auto loaded = ctx.settings.load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  const settings::Settings& s = *loaded;
  auto endpoint = TRY(choose_endpoint(s, ctx.settings.credentials()));

  const fs::path folder = session_files::get_storage_dir(s.storage_path);
  if (auto made = session_files::ensure_storage_dir(folder); !made) return std::unexpected(made.error().message());

  Job job{ctx, std::move(endpoint), s.language, dictionary::load_words(folder), {}, {}, {}, {}, size};
  // Held until the import ends; its copy marks the id as taken only once it is made.
  const auto claim = ctx.session_ids.claim(folder, ctx.clock, "Upload");
  job.session_id = claim.id();
  job.start_label = timefmt::local(ctx.clock.wall_now(), "%H:%M:%S");
  job.audio = folder / (job.session_id + "." + ext);
  job.transcript = folder / (job.session_id + ".md");
  if (auto copied = copy_audio(source, job.audio, ctx.stop); !copied) {
    return std::unexpected(fmt::format("copy: {}", copied.error().message()));
  }
  ctx.app.spawn_mark_activation("upload");
  ctx.app.emit("upload-started", nlohmann::json{{"id", job.session_id}});

  // Until the audio is decoded, its length is what the container declares, or a guess from its size.
  const auto declared = [&]() -> std::optional<double> {
    auto dec = decode::MonoDecoder::open(job.audio);
    return dec ? dec->declared_duration_seconds() : std::nullopt;
  }();
  const std::uint32_t estimate =
      declared ? rounded_seconds(*declared)
               : static_cast<std::uint32_t>((size + kEstimateBytesPerSecond / 2) / kEstimateBytesPerSecond);

  if (size <= kOneRequestBytes) return transcribe_whole(job, estimate);
  return transcribe_chunked(job, estimate);
}

}  // namespace parlix::audio_import
