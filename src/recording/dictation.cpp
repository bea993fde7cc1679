/*
 * Runs push-to-talk from key press to pasted text. The worker loop reads key events and gives each
 * press its own thread and stop flag; that thread reads its inputs, records to a temporary MP3,
 * transcribes with retries, pastes and reports timings. Raising the flag ends the recording but
 * not the work after it, and the worker joins the thread before it takes another event. A Timing
 * record is filled along the way, and a dictation that ends before transcription leaves no timing
 * report. LastText outlives the single dictation and is guarded by its own mutex.
 */
#include "recording/dictation.h"

#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "library/dictionary_words.h"
#include "library/session_files.h"
#include "media/encoder.h"
#include "recording/audio.h"
#include "recording/debug_event.h"
#include "recording/sounds.h"
#include "speech/transcription_endpoint.h"

namespace parlix::dictation {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The cap is applied in samples, not by the clock: at 48000 Hz it is 48000 * 300 = 14,400,000.
constexpr std::uint32_t kMaxSeconds = 300;
constexpr std::uintmax_t kTimingLogLimit = 0x40000;
// Half the limit, so a trimmed log has about 128 KiB to grow before it must be rewritten again.
constexpr std::size_t kTimingLogKeep = 0x20000;

// Whole milliseconds between two points; 0 when the clock went backwards.
std::uint64_t ms_between(Clock::steady_point from, Clock::steady_point to) {
  // Tested before the subtraction is cast, since a negative count would become a huge unsigned
  // number.
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

// The nanosecond stamp keeps the names of successive recordings apart; a wall clock set before the
// epoch gives 0 in place of a negative number.
std::filesystem::path temp_mp3_path(const std::filesystem::path& folder, Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return folder / fmt::format("parlix-ptt-{}.mp3", nanos);
}

// Filled in stage by stage through references; a stage that does not run or is not measured keeps
// its 0.
struct Timing {
  std::uint64_t total_ms = 0, record_ms = 0, settings_ms = 0, creds_ms = 0, dict_ms = 0, mic_init_ms = 0, encode_ms = 0,
                runtime_ms = 0, pre_transcribe_ms = 0, transcribe_ms = 0, paste_ms = 0;
  double audio_duration_sec = 0;
  double mp3_size_kb = 0;
  bool relay = false;
};

json::Json timing_json(const Timing& t, const RetryOutcome& r) {
  json::Json j = json::Json::object();
  j["total_ms"] = t.total_ms;
  j["record_ms"] = t.record_ms;
  j["audio_duration_sec"] = t.audio_duration_sec;
  j["mp3_size_kb"] = t.mp3_size_kb;
  j["settings_ms"] = t.settings_ms;
  j["creds_ms"] = t.creds_ms;
  j["dict_ms"] = t.dict_ms;
  j["mic_init_ms"] = t.mic_init_ms;
  j["encode_ms"] = t.encode_ms;
  j["runtime_ms"] = t.runtime_ms;
  j["pre_transcribe_ms"] = t.pre_transcribe_ms;
  j["transcribe_ms"] = t.transcribe_ms;
  j["attempts_made"] = r.attempts_made;
  j["per_attempt_ms"] = r.per_attempt;
  j["total_backoff_ms"] = r.total_backoff_ms;
  j["paste_ms"] = t.paste_ms;
  j["relay"] = t.relay;
  return j;
}

// The "[PTT TIMING] " prefix is part of the result: the log file keeps it, while report_timing
// cuts it off by length, so both places must change together.
std::string timing_line(const Timing& t, const RetryOutcome& r) {
  return fmt::format(
      "[PTT TIMING] total={}ms | record={}ms audio_dur={:.1f}s mp3={:.1f}KB | settings={}ms creds={}ms dict={}ms "
      "mic_init={}ms encode={}ms runtime={}ms | transcribe={}ms (attempts={} per=[{}] backoff={}ms) | paste={}ms | "
      "relay={}",
      t.total_ms, t.record_ms, t.audio_duration_sec, t.mp3_size_kb, t.settings_ms, t.creds_ms, t.dict_ms, t.mic_init_ms,
      t.encode_ms, t.runtime_ms, t.transcribe_ms, r.attempts_made, fmt::join(r.per_attempt, ","), r.total_backoff_ms,
      t.paste_ms, t.relay);
}

// Why a dictation ended before its transcription, so the page can say why nothing was pasted.
enum class EarlyFailure { settings, no_api_key, microphone, encoder };

// These strings are what the page receives as "code", so renaming one changes the event's
// contract.
std::string_view code(EarlyFailure failure) {
  switch (failure) {
    case EarlyFailure::settings: return "settings";
    case EarlyFailure::no_api_key: return "no_api_key";
    case EarlyFailure::microphone: return "microphone";
    case EarlyFailure::encoder: return "encoder";
  }
  return "other";
}

// The debug line "PTT ERROR: <what><reason>", then ptt-error with that message and the reason on
// its own, which the page words in the user's language without reading the English around it.
void report_early_failure(platform::AppHandle& app, EarlyFailure failure, std::string_view what,
                          std::string reason = {}) {
  // The joined message is built first because reason is moved into the event below.
  std::string message = std::string(what) + reason;
  emit_debug(app, "PTT ERROR: " + message);
  app.emit(
      "ptt-error",
      json::Json{{"code", std::string(code(failure))}, {"message", std::move(message)}, {"reason", std::move(reason)}});
}

// Failures where another route to the service may help: it was not reached, did not answer in time
// or refused the key. deliver still checks that the relay is off and has a token.
bool suggests_relay(const transcription::TranscribeError& e) {
  using K = transcription::TranscribeErrorKind;
  return e.kind == K::network || e.kind == K::timeout || e.kind == K::unauthorized;
}

// The endpoint for this dictation, or nullopt (after the "No API key" report).
std::optional<transcription::VendorConfig> choose_endpoint(DictationContext& ctx, const settings::Settings& s) {
  // The missing key is reported here, so the caller has only to return when it gets nullopt.
  auto endpoint = transcription::transcription_endpoint(s, ctx.settings.credentials());
  if (endpoint.gateway_token) log::line("PTT", "Using relay mode (Cloudflare AI Gateway)");
  if (transcription::lacks_vendor_key(endpoint)) {
    report_early_failure(ctx.app, EarlyFailure::no_api_key, "No API key!");
    return std::nullopt;
  }
  return endpoint;
}

}  // namespace

void LastText::set(std::string value) {
  std::lock_guard lock(mutex);
  text = std::move(value);
}

// Returns a copy made under the lock, so the caller can use the text while a dictation replaces
// it.
std::string LastText::get() {
  std::lock_guard lock(mutex);
  return text;
}

// Both bounds belong to the middle case: exactly 2.0 s and exactly 20.0 s give 3 attempts.
std::uint32_t attempts_for(double audio_seconds) {
  if (audio_seconds < 2.0) return 1;
  if (audio_seconds > 20.0) return 4;
  return 3;
}

std::chrono::milliseconds backoff_before(std::uint32_t attempt) {
  // Also keeps the shift count below from going negative for attempts 0 and 1.
  if (attempt < 2) return 0ms;
  // Attempt 4 waits 800 << 2 = 3200 ms, so a dictation that uses all 4 attempts sleeps 800 + 1600
  // + 3200 = 5600 ms.
  return milliseconds(800LL << (attempt - 2));
}

RetryOutcome transcribe_with_retry(const TranscribeFn& transcribe, std::uint32_t attempts, Clock& clock,
                                   platform::AppHandle& app, std::stop_token stop) {
  // Starts out as a default error, so the outcome holds a failure until an attempt replaces it.
  RetryOutcome out{std::unexpected(transcription::TranscribeError{}), {}, 0, 0};
  for (std::uint32_t k = 1; k <= attempts; ++k) {
    // The failure of the attempt before stands.
    if (k >= 2 && stop.stop_requested()) return out;
    if (k >= 2) {
      const auto backoff = backoff_before(k);
      // Counted before the sleep, so a back-off cut short by a stop is still recorded at its full
      // length.
      out.total_backoff_ms += static_cast<std::uint64_t>(backoff.count());
      log::line("PTT TIMING", "retry attempt={} backoff={}ms", k, backoff.count());
      emit_debug(app, fmt::format("PTT retry {} after {}ms", k, backoff.count()));
      // A false return means the stop came during the sleep; out.result still holds the failure of
      // the previous attempt.
      if (!clock.sleep_for(backoff, stop)) return out;
    }
    const auto started = clock.now();
    auto result = transcribe();
    const auto took = ms_between(started, clock.now());
    out.attempts_made = k;
    if (result) {
      out.per_attempt.push_back(fmt::format("{}ms", took));
      log::line("PTT TIMING", "attempt {} OK in {}ms", k, took);
      out.result = std::move(result);
      return out;
    }
    const auto& e = result.error();
    out.per_attempt.push_back(fmt::format("{}ms ERR({})", took, e.code()));
    // A transient error on the last attempt takes the path below and is logged as terminal, since
    // nothing follows it.
    if (transcription::is_transient(e) && k < attempts) {
      log::line("PTT TIMING", "attempt {} FAIL (retryable, {}) in {}ms: {}", k, e.code(), took, e.to_log_string());
      emit_debug(app, fmt::format("PTT attempt {} failed ({}ms, {}): {}", k, took, e.code(), e.to_log_string()));
      // Moved only after the log lines, because e refers into result.
      out.result = std::move(result);
      continue;
    }
    log::line("PTT TIMING", "attempt {} FAIL (terminal, {}) in {}ms: {}", k, e.code(), took, e.to_log_string());
    out.result = std::move(result);
    return out;
  }
  // Reached only with attempts equal to 0; otherwise the last round returns from inside the loop.
  return out;
}

double mic_level(const std::vector<float>& batch) {
  // Avoids dividing 0 by 0 below.
  if (batch.empty()) return 0.0;
  double sum = 0.0;
  for (float x : batch) sum += static_cast<double>(x) * x;
  // The factor lifts quiet speech into view: an rms of 0.005 shows as 0.4, and from 0.0125 upwards
  // the level stays at 1.
  return std::min(std::sqrt(sum / static_cast<double>(batch.size())) * 80.0, 1.0);
}

void append_timing_line(const std::filesystem::path& storage_folder, std::string_view line,
                        std::chrono::system_clock::time_point now) {
  const auto path = storage_folder / "ptt-timing.log";
  std::error_code ec;
  std::filesystem::create_directories(storage_folder, ec);
  // For a missing file file_size returns the largest possible value and sets ec, so the second
  // test is what keeps a first run from trying to trim. It has to come after the call.
  if (std::filesystem::file_size(path, ec) > kTimingLogLimit && !ec) {
    if (auto bytes = files::read_text(path)) {
      std::string_view tail(*bytes);
      if (tail.size() > kTimingLogKeep) tail.remove_prefix(tail.size() - kTimingLogKeep);
      // The cut usually lands inside a line, so everything up to the first newline goes too; a
      // tail without a newline is kept as it is.
      if (auto nl = tail.find('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
      (void)files::write_atomic(path, tail, "log.tmp");
    }
  }
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << timefmt::local(now, "%Y-%m-%d %H:%M:%S") << ' ' << line << '\n';
}

namespace {

// Streams the microphone into the encoder until the key is released, the stream ends or the
// length cap is reached; the number of samples written.
std::uint64_t record_until_released(DictationContext& ctx, Receiver<audio::AudioRecorder::Batch>& batches,
                                    encoder::Mp3Encoder& encoder, std::uint32_t rate, const std::atomic<bool>& stop) {
  std::uint64_t samples = 0;
  // Batches are counted as mono samples, matching the single channel the encoder is created with.
  const std::uint64_t limit = static_cast<std::uint64_t>(rate) * kMaxSeconds;
  // When the key is already up, nothing is read here and write_rest picks up what the microphone
  // delivered. With a rate of 0 the limit is 0 there too, so the recording counts as empty.
  if (rate == 0 || stop.load()) return samples;
  for (;;) {
    // The 100 ms timeout lets the loop notice the key release even while no audio arrives.
    auto got = batches.recv_for(100ms);
    if (got.status == RecvStatus::value) {
      const auto& batch = *got.value;
      if (batch.empty()) continue;
      ctx.app.emit("mic-level", mic_level(batch));
      if (auto w = encoder.write_samples(batch); !w)
        emit_debug(ctx.app, fmt::format("PTT MP3 stream-write WARN: {}", w.error().message));
      // Counted even when the write failed: a write error is reported as a warning and does not
      // end the recording.
      samples += batch.size();
      // Tested after the batch is written, so the total may pass the limit by part of a batch.
      if (stop.load() || samples >= limit) break;
    } else if (got.status == RecvStatus::closed || stop.load()) {
      break;
    }
  }
  return samples;
}

// The batches still in the channel of a closed microphone, up to the length cap; the number of
// samples written.
std::uint64_t write_rest(DictationContext& ctx, Receiver<audio::AudioRecorder::Batch>& batches,
                         encoder::Mp3Encoder& encoder, std::uint32_t rate, std::uint64_t written) {
  const std::uint64_t limit = static_cast<std::uint64_t>(rate) * kMaxSeconds;
  std::uint64_t samples = 0;
  for (auto got = batches.try_recv(); got.status == RecvStatus::value; got = batches.try_recv()) {
    const auto& batch = *got.value;
    // The min keeps the unsigned subtraction from wrapping when the recording loop has already
    // passed the limit. With a limit of 14,400,000 and 14,399,000 written, room is 1000 and a
    // batch of 4096 is cut to its first 1000 samples.
    const std::size_t room = static_cast<std::size_t>(limit - std::min(limit, written + samples));
    if (room == 0) break;
    const auto taken = std::span(batch).first(std::min(batch.size(), room));
    if (auto w = encoder.write_samples(taken); !w)
      emit_debug(ctx.app, fmt::format("PTT MP3 stream-write WARN: {}", w.error().message));
    samples += taken.size();
  }
  return samples;
}

// Pastes the transcript (a blank one as "***") or reports the failure.
void deliver(DictationContext& ctx, const RetryOutcome& outcome, const settings::Settings& s, LastText& last,
             Timing& t) {
  Clock& clock = ctx.clock;
  if (outcome.result) {
    const std::string& text = *outcome.result;
    const bool blank = text::trim(text).empty();
    const std::string pasted = blank ? "***" : text;
    // Stored before the paste, so the text is there for re-paste even when pasting fails. The
    // "***" placeholder replaces the earlier text as well.
    last.set(pasted);
    const auto paste_start = clock.now();
    auto paste = ctx.paster.paste_at_cursor(pasted);
    // A placeholder paste is left out of the timing, so paste_ms stays 0 for it.
    if (!blank) t.paste_ms = ms_between(paste_start, clock.now());
    if (paste) {
      ctx.app.emit("ptt-result", pasted);
      if (!blank) ctx.app.spawn_mark_activation("inline_dictation");
    } else {
      emit_debug(ctx.app, fmt::format("PTT {}paste ERROR: {}", blank ? "placeholder " : "", paste.error()));
      ctx.app.emit("ptt-error", json::Json{{"code", "paste_failed"}, {"message", paste.error()}});
    }
  } else {
    const auto& e = outcome.result.error();
    emit_debug(ctx.app, fmt::format("PTT ERROR: {}", e.to_log_string()));
    ctx.app.emit("ptt-error", json::Json{{"code", std::string(e.code())}, {"message", e.to_log_string()}});
    // The relay is offered only when it could serve: its token is stored and it is not on yet.
    if (suggests_relay(e) && !s.use_relay && transcription::relay_token_stored(ctx.settings.credentials())) {
      ctx.app.emit("relay-suggest", nullptr);
    }
  }
}

void report_timing(DictationContext& ctx, const Timing& t, const RetryOutcome& outcome,
                   const std::filesystem::path& storage) {
  const std::string line = timing_line(t, outcome);
  // The tag passed to the logger takes the place of the prefix cut off here; the lines below use
  // the full text.
  log::write_line("PTT TIMING", line.substr(std::string_view("[PTT TIMING] ").size()));
  append_timing_line(storage, line, ctx.clock.wall_now());
  ctx.app.emit("ptt-timing", timing_json(t, outcome));
  emit_debug(ctx.app, fmt::format("PTT total={}ms transcribe={}ms (attempts={}) backoff={}ms encode={}ms paste={}ms "
                                  "relay={}",
                                  t.total_ms, t.transcribe_ms, outcome.attempts_made, outcome.total_backoff_ms,
                                  t.encode_ms, t.paste_ms, t.relay));
}

// What one dictation is sent with, read as its key goes down.
struct DictationInputs {
  settings::Settings settings;
  std::string language;
  transcription::VendorConfig endpoint;
  std::filesystem::path storage;
  std::vector<std::string> words;
};

// The settings, language, endpoint and dictionary; none (with the failure reported) when one is
// missing.
std::optional<DictationInputs> read_inputs(DictationContext& ctx, Clock::steady_point started, Timing& t) {
  // The first interval runs from started, the moment the dictation thread began, so settings_ms
  // covers the loading alone.
  Clock& clock = ctx.clock;
  auto loaded = ctx.settings.load_settings();
  if (!loaded) {
    report_early_failure(ctx.app, EarlyFailure::settings, "settings: ", loaded.error().message);
    return std::nullopt;
  }
  DictationInputs in;
  in.settings = std::move(*loaded);
  t.relay = in.settings.use_relay;
  auto mark = clock.now();
  t.settings_ms = ms_between(started, mark);

  in.language = ctx.lang.resolve(in.settings.language);
  auto endpoint = choose_endpoint(ctx, in.settings);
  if (!endpoint) return std::nullopt;
  in.endpoint = std::move(*endpoint);
  // Covers resolving the language as well as choosing the endpoint, since both lie after the mark.
  t.creds_ms = ms_between(mark, clock.now());
  mark = clock.now();

  in.storage = session_files::get_storage_dir(in.settings.storage_path);
  in.words = dictionary::load_words(in.storage);
  t.dict_ms = ms_between(mark, clock.now());
  return in;
}

// The dictation's audio as a finished MP3 in the temporary folder.
struct RecordedMp3 {
  std::filesystem::path path;
  Clock::steady_point encoded;  // when it was finished
};

// Records the microphone into an MP3 until the key is released; none when nothing was recorded
// or a failure was reported (the file is gone then).
std::optional<RecordedMp3> record_mp3(DictationContext& ctx, const settings::Settings& s, const std::atomic<bool>& stop,
                                      Timing& t) {
  Clock& clock = ctx.clock;
  const auto mark = clock.now();
  auto opened = audio::AudioRecorder::start_mic_only(ctx.audio_input, s.mic_device_id);
  if (!opened) {
    report_early_failure(ctx.app, EarlyFailure::microphone, "audio start: ", opened.error().message);
    return std::nullopt;
  }
  const std::uint32_t rate = opened->recorder.sample_rate();
  // Recording time starts here, so the encoder's creation counts towards record_ms and not
  // mic_init_ms.
  const auto mic_ready = clock.now();
  t.mic_init_ms = ms_between(mark, mic_ready);

  const auto mp3_path = temp_mp3_path(ctx.temp_folder, clock);
  auto encoder = encoder::Mp3Encoder::create(mp3_path, rate, 1);
  if (!encoder) {
    report_early_failure(ctx.app, EarlyFailure::encoder, "MP3 encoder: ", encoder.error().message);
    return std::nullopt;
  }

  std::uint64_t samples = record_until_released(ctx, opened->batches, *encoder, rate, stop);
  // The microphone closes here, once the sound server has handed over what it held at the
  // release; that audio, still in the channel, is the end of what was said.
  { auto closing = std::move(opened->recorder); }
  // Given the samples so far, so the length cap holds for both parts together.
  samples += write_rest(ctx, opened->batches, *encoder, rate, samples);
  const auto capture_end = clock.now();
  t.record_ms = ms_between(mic_ready, capture_end);

  std::error_code ec;
  // A press that gave no audio ends quietly: the file is removed and no ptt-error is sent.
  if (samples == 0) {
    (void)std::move(*encoder).finalize();
    std::filesystem::remove(mp3_path, ec);
    return std::nullopt;
  }
  // Taken from the samples and not the clock: 96,000 samples at 48,000 Hz are 2.0 s, which gives 3
  // attempts. The rate is not 0 here, as that would have left samples at 0.
  t.audio_duration_sec = static_cast<double>(samples) / rate;
  auto finished = std::move(*encoder).finalize();
  if (!finished) {
    report_early_failure(ctx.app, EarlyFailure::encoder, "MP3 finalize: ", finished.error().message);
    std::filesystem::remove(mp3_path, ec);
    return std::nullopt;
  }
  const auto encoded = clock.now();
  t.encode_ms = ms_between(capture_end, encoded);
  const auto size = std::filesystem::file_size(mp3_path, ec);
  t.mp3_size_kb = ec ? 0.0 : static_cast<double>(size) / 1024.0;
  return RecordedMp3{mp3_path, encoded};
}

}  // namespace

// Each step reports its own failure, so an empty result means there is nothing more to do than
// return. The steps run one after another on the calling thread, which is why the lambda can
// capture locals by reference.
void ptt_record_and_transcribe(DictationContext& ctx, const std::atomic<bool>& stop, LastText& last) {
  Clock& clock = ctx.clock;
  Timing t;
  const auto started = clock.now();
  const auto in = read_inputs(ctx, started, t);
  if (!in) return;
  const auto mp3 = record_mp3(ctx, in->settings, stop, t);
  if (!mp3) return;

  // Transcription runs on this thread: it blocks here either way, and no runtime is built.
  t.runtime_ms = 0;
  const auto attempts = attempts_for(t.audio_duration_sec);
  const auto transcribe_start = clock.now();
  t.pre_transcribe_ms = t.runtime_ms + ms_between(mp3->encoded, transcribe_start);
  auto outcome = transcribe_with_retry(
      [&] {
        return transcription::transcribe_audio(ctx.http, in->endpoint, mp3->path, in->language, in->words,
                                               ctx.shutdown);
      },
      attempts, clock, ctx.app, ctx.shutdown);
  t.transcribe_ms = ms_between(transcribe_start, clock.now());
  std::error_code ec;
  // Removed after the last attempt, as every retry sends the same file, and before the paste,
  // whatever the outcome.
  std::filesystem::remove(mp3->path, ec);

  deliver(ctx, outcome, in->settings, last, t);
  // Read after deliver so the paste is included; the cue and its delay come before started and are
  // not.
  t.total_ms = ms_between(started, clock.now());
  report_timing(ctx, t, outcome, in->storage);
}

namespace {

// One dictation and the stop flag that is its own, so no two dictations share a key release.
struct RunningDictation {
  // Shared by the worker, which raises it, and the thread's lambda, which reads it.
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

// Blocks until the dictation has finished altogether, including transcription and paste; key
// events wait in the channel meanwhile. Does nothing when no dictation is running.
void end_dictation(std::optional<RunningDictation>& running) {
  if (!running) return;
  running->stop->store(true);
  // Must come before the reset: destroying a std::thread that is still joinable terminates the
  // process.
  running->thread.join();
  running.reset();
}

}  // namespace

void ptt_worker(DictationContext& ctx, Receiver<hotkeys::PttEvent> events, LastText& last) {
  std::optional<RunningDictation> running;
  while (auto event = events.recv()) {
    if (*event == hotkeys::PttEvent::Start) {
      // A Start while a dictation runs means its key release was lost: that one ends first, as
      // its Stop would have ended it, so only one dictation records and pastes at a time.
      if (running) {
        log::line("PTT", "Start without Stop: finishing the running dictation first");
        ctx.app.emit("ptt-status", "processing");
        end_dictation(running);
        ctx.app.emit("ptt-status", "idle");
      }
      sounds::play_wav_async(ctx.cues, sounds::Sound::ptt);
      // Holds back the start of the recording thread too, so the cue has time to play before the
      // microphone opens.
      ctx.clock.sleep_for(ctx.cue_delay);
      ctx.app.emit("ptt-status", "recording");
      ctx.start_warmup();
      auto stop = std::make_shared<std::atomic<bool>>(false);
      // ctx and last are captured by reference and stay valid because the worker joins the thread
      // before it returns; stop is captured by value to share its ownership.
      running.emplace(
          RunningDictation{stop, std::thread([&ctx, stop, &last] { ptt_record_and_transcribe(ctx, *stop, last); })});
    } else {
      sounds::play_wav_async(ctx.cues, sounds::Sound::ptt);
      // Raised before the status event so recording ends without waiting for it; end_dictation
      // raises it again, which changes nothing. A Stop with no dictation running still plays the
      // cue and sends both statuses.
      if (running) running->stop->store(true);
      ctx.app.emit("ptt-status", "processing");
      end_dictation(running);
      ctx.app.emit("ptt-status", "idle");
    }
  }
  // The channel may close while a key is held; that dictation is then ended as a release would end
  // it, without status events.
  end_dictation(running);
}

}  // namespace parlix::dictation
