#include "recording/recording_state.h"

#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "base/try.h"
#include "library/dictionary_words.h"
#include "library/session_files.h"
#include "recording/audio.h"
#include "recording/debug_event.h"
#include "recording/sounds.h"
#include "speech/transcription_endpoint.h"

namespace parlix::recording {
namespace {

Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct Endpoints {
  transcription::VendorConfig transcription;
  transcription::VendorConfig chat;
};

Endpoints choose_endpoints(const settings::Settings& s, const credentials::Credentials& store,
                           platform::AppHandle& app) {
  auto endpoint = transcription::transcription_endpoint(s, store);
  if (endpoint.gateway_token) {
    log::line("REC", "Transcription mode: RELAY (AI Gateway)");
    emit_debug(app, "Transcription mode: RELAY");
    auto chat = transcription::VendorConfig::for_relay_llm(*endpoint.gateway_token, s.llm_model);
    return {std::move(endpoint), std::move(chat)};
  }
  const std::string& vendor = s.transcription_vendor;
  const std::string& key = endpoint.api_key;
  if (transcription::lacks_vendor_key(endpoint)) {
    const auto message = fmt::format("No {} transcription API key — toggle recording will not transcribe", vendor);
    log::line("REC", "ERROR: {}", message);
    emit_debug(app, "REC ERROR: " + message);
    app.emit("transcription-error", json::Json(message));
  }
  const char* shown = key.empty() ? "(EMPTY)" : "(set)";
  log::line("REC", "Transcription mode: DIRECT vendor={} model={} api_key={}", vendor, s.transcription_model, shown);
  emit_debug(app, fmt::format("Transcription mode: DIRECT vendor={} key={}", vendor, shown));
  return {std::move(endpoint), transcription::VendorConfig::for_llm(s.llm_vendor, s.llm_api_key(store), s.llm_model,
                                                                    s.custom_llm_url, s.custom_llm_model)};
}

// The toggle's start cue, silent once its recording was stopped: a stop that overtook the start
// has played the stop cue already.
class StartCuePlayer final : public platform::CuePlayer {
 public:
  StartCuePlayer(std::shared_ptr<platform::CuePlayer> cues, Flag stopped)
      : cues_(std::move(cues)), stopped_(std::move(stopped)) {}
  void play(std::span<const unsigned char> wav) override {
    if (!stopped()) cues_->play(wav);
  }
  void play_to_end(std::span<const unsigned char> wav) override {
    if (!stopped()) cues_->play_to_end(wav);
  }

 private:
  bool stopped() const { return stopped_->load(std::memory_order_acquire); }
  std::shared_ptr<platform::CuePlayer> cues_;
  Flag stopped_;
};

}  // namespace

StartCapture platform_capture(std::shared_ptr<platform::AudioInput> input,
                              std::shared_ptr<platform::SystemAudio> system, Clock& clock, audio::Watched watched) {
  return [input = std::move(input), system = std::move(system), &clock, watched = std::move(watched)](
             const std::optional<std::string>& device_id, bool system_sound) -> std::expected<Capture, std::string> {
    const audio::AudioSources sources{*input, *system, clock, watched};
    auto started =
        audio::AudioRecorder::start(sources, device_id ? std::optional<std::string_view>(*device_id) : std::nullopt,
                                    system_sound ? audio::SystemSound::record : audio::SystemSound::skip);
    if (!started) return std::unexpected(started.error().message);
    const auto rate = started->recorder.sample_rate();
    const auto channels = started->recorder.channels();
    // The sources stay alive as long as the recorder that reads them.
    struct Held {
      std::shared_ptr<platform::AudioInput> input;
      std::shared_ptr<platform::SystemAudio> system;
      audio::AudioRecorder recorder;
    };
    auto held = std::make_shared<Held>(Held{input, system, std::move(started->recorder)});
    return Capture{std::move(started->batches), rate, channels, std::move(held),
                   [fault = started->mic_fault] { return fault->get(); }};
  };
}

void ThreadDone::mark() {
  std::lock_guard lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

bool ThreadDone::is_done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool ThreadDone::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done_; });
}

std::shared_ptr<AppState> AppState::create(RecordingServices services) {
  return std::shared_ptr<AppState>(new AppState(std::move(services)));
}

AppState::AppState(RecordingServices services) : services_(std::move(services)) {}

// A start between its mark and its answer. What the recording thread shares with the state is
// made with the mark, so a stop that comes meanwhile reaches the thread's flags and capture.
struct AppState::Starting {
  StartCue cue = StartCue::none;
  Flag stop_flag = new_flag();
  Flag pause_flag = new_flag();
  Flag cap_continue_flag = new_flag();
  Flag cap_question_pending = new_flag();
  ChecklistCells checklist;
  std::shared_ptr<CaptureSwitch> capture = std::make_shared<CaptureSwitch>();
  // Set with the thread's start.
  std::string session_id;
  std::shared_ptr<ThreadDone> thread;
  // A stop, a forced reset, the shutdown or the thread itself ended the recording before the
  // start answered.
  bool ended = false;
};

std::expected<void, std::string> AppState::start_recording() {
  std::shared_ptr<Starting> starting;
  {
    std::lock_guard lock(mutex_);
    starting = TRY(begin_start_locked(StartCue::none));
  }
  TRY(finish_start(starting));
  return {};
}

std::expected<std::shared_ptr<AppState::Starting>, std::string> AppState::begin_start_locked(StartCue cue) {
  // Also while a start that was stopped still waits for its capture: its session is not
  // finished with yet.
  if (starting_) return std::unexpected("Already recording");
  if (is_recording_) {
    if (recording_thread_ && !recording_thread_->is_done()) return std::unexpected("Already recording");
    log::line("REC", "Detected stale recording state from crashed thread, resetting");
    is_recording_ = false;
    stop_flag_.reset();
    capture_.reset();
    current_session_.reset();
    recording_thread_.reset();
  }
  starting_ = std::make_shared<Starting>();
  starting_->cue = cue;
  return starting_;
}

// A recording ready to start: its job, the session id it holds, and its folder's kept pieces
// owned for it.
struct AppState::PreparedJob {
  RecordingJob job;
  session_files::SessionIdClaims::Claim claim;
  session_files::SessionIdClaims::Claim owned;
  std::shared_ptr<CaptureStart> capture_start;
};

std::expected<AppState::PreparedJob, std::string> AppState::prepare_job(const Starting& starting) {
  auto s = services_.settings->load_settings();
  if (!s) return std::unexpected(s.error().message);
  const auto folder = session_files::get_storage_dir(s->storage_path);
  if (auto made = session_files::ensure_storage_dir(folder); !made) return std::unexpected(made.error().message());

  auto claim = session_ids_.claim(folder, *services_.clock, session_files::kRecordingWord);
  const std::string id = claim.id();
  auto& app = *services_.app;
  auto endpoints = choose_endpoints(*s, services_.settings->credentials(), app);
  std::string language = services_.current_language ? services_.current_language() : std::string{};
  if (language.empty()) language = s->language;

  // Every recording starts without a checklist: one chosen for an earlier recording, or set
  // while none ran, is not this one's.
  auto capture_start = std::make_shared<CaptureStart>();
  RecordingJob job{
      .mic_device_id = s->mic_device_id,
      .record_system_audio = false,
      .audio_path = folder / (id + ".mp3"),
      .transcript_path = folder / (id + ".md"),
      .session_id = id,
      .language = std::move(language),
      .transcription = std::move(endpoints.transcription),
      .chat = std::move(endpoints.chat),
      .dictionary = dictionary::load_words(folder),
      .app = services_.app,
      .stop_flag = starting.stop_flag,
      .pause_flag = starting.pause_flag,
      .cap_continue_flag = starting.cap_continue_flag,
      .cap_question_pending = starting.cap_question_pending,
      .checklist = starting.checklist,
      .clock = services_.clock,
      .start_capture = services_.start_capture,
      .open_writer = services_.open_writer,
      .chunk_folder = services_.chunk_folder,
      .chunk_timeout = services_.chunk_timeout,
      .finish_wait = kFinishWait,
      .shutdown = shutdown_.get_token(),
      .reset_state =
          [weak = weak_from_this(), id] {
            if (auto state = weak.lock()) state->reset_after_thread_ended(id);
          },
      .capture_start = capture_start,
      .capture_switch = starting.capture,
      .live = std::make_shared<session_files::SessionIdClaims::Claim>(live_.hold(id)),
      .rename_session = services_.rename_session,
      .start_cue = starting.cue == StartCue::toggle && services_.cues
                       ? std::make_shared<StartCuePlayer>(services_.cues, starting.stop_flag)
                       : nullptr,
  };
  auto owned = services_.kept_pieces ? services_.kept_pieces->own(folder, id) : session_files::SessionIdClaims::Claim{};
  return PreparedJob{std::move(job), std::move(claim), std::move(owned), std::move(capture_start)};
}

bool AppState::launch(Starting& starting, PreparedJob prepared) {
  // Under the lock, so a stop or the shutdown either finds the thread among the running ones or
  // keeps it from starting.
  std::lock_guard lock(mutex_);
  if (starting.ended) return false;
  const std::string id = prepared.job.session_id;
  auto done = std::make_shared<ThreadDone>();
  std::thread([job = std::move(prepared.job), settings = services_.settings, done, claim = std::move(prepared.claim),
               owned = std::move(prepared.owned)]() mutable {
    // The system-sound switch is read on the thread, as the capture starts.
    auto loaded = settings->load_settings();
    job.record_system_audio = loaded && loaded->record_system_audio;
    recording_thread_body(std::move(job));
    // Its files are made (or, for an empty recording, gone) by now, and its own worker is done
    // with what it kept.
    claim.release();
    owned.release();
    done->mark();
  }).detach();
  std::erase_if(threads_, [](const auto& t) { return t->is_done(); });
  threads_.push_back(done);
  starting.session_id = id;
  starting.thread = std::move(done);
  return true;
}

namespace {

// Waits a while for the capture to run: one that failed fails the start, one still starting is
// answered as started.
std::expected<void, std::string> await_capture(CaptureStart& capture_start) {
  const auto started = capture_start.wait_for(kCaptureStartWait);
  if (started.state == CaptureStart::State::failed) {
    log::line("REC", "Capture failed to start: {}", started.failure);
    return std::unexpected(started.failure);
  }
  if (started.state == CaptureStart::State::starting)
    log::line("REC", "Capture not running after {}s — answering anyway", kCaptureStartWait.count());
  return {};
}

}  // namespace

std::expected<bool, std::string> AppState::finish_start(const std::shared_ptr<Starting>& starting) {
  auto outcome = [&]() -> std::expected<void, std::string> {
    auto prepared = TRY(prepare_job(*starting));
    const auto capture_start = prepared.capture_start;
    if (!launch(*starting, std::move(prepared))) return {};
    return await_capture(*capture_start);
  }();
  std::lock_guard lock(mutex_);
  return commit_start_locked(*starting, std::move(outcome));
}

std::expected<bool, std::string> AppState::commit_start_locked(Starting& starting,
                                                               std::expected<void, std::string> outcome) {
  if (starting_.get() == &starting) starting_.reset();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (starting.ended) {
    log::line("REC", "Recording stopped before its start answered");
    return false;
  }
  current_session_ = starting.session_id;
  stop_flag_ = starting.stop_flag;
  pause_flag_ = starting.pause_flag;
  cap_continue_flag_ = starting.cap_continue_flag;
  cap_question_pending_ = starting.cap_question_pending;
  capture_ = starting.capture;
  checklist_ = starting.checklist;
  is_recording_ = true;
  recording_thread_ = starting.thread;
  // Under the lock, so a stop that follows leaves the tray with its start item.
  services_.app->spawn_mark_activation("recording");
  services_.app->refresh_tray_menu(true);
  return true;
}

std::string AppState::stop_starting_locked() {
  auto& starting = *starting_;
  starting.ended = true;
  starting.stop_flag->store(true, std::memory_order_release);
  starting.pause_flag->store(false, std::memory_order_release);
  // A capture that comes up after this stops at once.
  starting.capture->stop();
  log::line("REC", "Stopping the recording that is starting");
  return starting.session_id;
}

std::expected<bool, std::string> AppState::toggle_recording() {
  std::shared_ptr<Starting> starting;
  {
    std::lock_guard lock(mutex_);
    if (is_recording_ || (starting_ && !starting_->ended)) {
      if (is_recording_)
        stop_locked();
      else
        stop_starting_locked();
      // The capture has stopped: the cue is not recorded.
      if (services_.cues) sounds::play_wav_async(*services_.cues, sounds::Sound::toggle);
      services_.app->refresh_tray_menu(false);
      return false;
    }
    starting = TRY(begin_start_locked(StartCue::toggle));
  }
  // The recording thread plays the cue as its capture starts (before it, with system sound).
  return finish_start(starting);
}

std::optional<std::string> AppState::stop_locked() {
  if (stop_flag_) stop_flag_->store(true, std::memory_order_release);
  if (pause_flag_) pause_flag_->store(false, std::memory_order_release);
  // At once, not when the thread next looks at its flag (it may be waiting for a piece's text):
  // the thread still takes every batch the capture delivered until now.
  if (capture_) capture_->stop();
  capture_.reset();
  stop_flag_.reset();
  pause_flag_.reset();
  cap_continue_flag_.reset();
  cap_question_pending_.reset();
  is_recording_ = false;
  recording_thread_.reset();
  release_checklist();
  return std::exchange(current_session_, std::nullopt);
}

std::expected<std::string, std::string> AppState::stop_recording() {
  std::lock_guard lock(mutex_);
  std::expected<std::string, std::string> answer = std::unexpected(std::string("Not recording"));
  if (is_recording_)
    answer = stop_locked().value_or("");
  else if (starting_ && !starting_->ended)
    answer = stop_starting_locked();
  services_.app->refresh_tray_menu(false);
  return answer;
}

std::expected<void, std::string> AppState::pause_recording() {
  std::lock_guard lock(mutex_);
  if (!is_recording_) return std::unexpected("Not currently recording");
  if (pause_flag_) {
    pause_flag_->store(true, std::memory_order_release);
    log::line("REC", "Paused");
  }
  return {};
}

std::expected<void, std::string> AppState::resume_recording() {
  std::lock_guard lock(mutex_);
  if (!is_recording_) return std::unexpected("Not currently recording");
  if (pause_flag_) {
    pause_flag_->store(false, std::memory_order_release);
    log::line("REC", "Resumed");
  }
  return {};
}

bool AppState::is_recording_paused() const {
  std::lock_guard lock(mutex_);
  return pause_flag_ && pause_flag_->load(std::memory_order_acquire);
}

bool AppState::get_recording_state() const {
  std::lock_guard lock(mutex_);
  return is_recording_;
}

void AppState::set_active_checklist(std::string name, std::vector<std::string> items) {
  std::lock_guard lock(mutex_);
  // One chosen while the recording starts is that recording's.
  auto& cells = starting_ && !starting_->ended ? starting_->checklist : checklist_;
  cells.items->set(std::move(items));
  cells.name->set(std::move(name));
}

void AppState::release_checklist() {
  // The stopped recording's thread keeps its cells for the front matter it still writes; what
  // the page sets from now on (its clearing call) lands in cells of no recording.
  checklist_ = ChecklistCells{};
}

void AppState::force_reset_recording() {
  std::lock_guard lock(mutex_);
  log::line("REC", "force_reset_recording called — clearing state");
  if (starting_ && !starting_->ended) stop_starting_locked();
  if (stop_flag_) stop_flag_->store(true, std::memory_order_release);
  if (pause_flag_) pause_flag_->store(false, std::memory_order_release);
  stop_flag_.reset();
  pause_flag_.reset();
  is_recording_ = false;
  current_session_.reset();
  recording_thread_.reset();
  release_checklist();
  services_.app->refresh_tray_menu(false);
}

void AppState::acknowledge_recording_cap() {
  std::lock_guard lock(mutex_);
  if (cap_continue_flag_ && cap_question_pending_ && cap_question_pending_->load(std::memory_order_acquire)) {
    cap_continue_flag_->store(true, std::memory_order_release);
    log::line("REC", "Cap prompt acknowledged — continuing");
  }
}

bool AppState::stop_and_finish(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<ThreadDone>> running;
  {
    std::lock_guard lock(mutex_);
    if (is_recording_) stop_locked();
    if (starting_ && !starting_->ended) stop_starting_locked();
    running = threads_;
  }
  // Texts still owed once a session is finished are not waited for at shutdown: their markers
  // stay in the transcript.
  shutdown_.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool all = true;
  for (const auto& t : running) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    all = t->wait_for(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  return all;
}

std::optional<std::string> AppState::current_session() const {
  std::lock_guard lock(mutex_);
  return current_session_;
}

bool AppState::is_live(std::string_view session_id) const { return live_.holds(session_id); }

bool AppState::has_live_session() const { return live_.holds_any(); }

void AppState::reset_after_thread_ended(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  // Its start has not answered yet (it stopped waiting for the capture): it answers as stopped.
  if (starting_ && starting_->session_id == session_id) starting_->ended = true;
  // A recording started since then is not this thread's to reset.
  if (current_session_ != session_id) return;
  is_recording_ = false;
  stop_flag_.reset();
  pause_flag_.reset();
  cap_continue_flag_.reset();
  cap_question_pending_.reset();
  capture_.reset();
  current_session_.reset();
  release_checklist();
}

}  // namespace parlix::recording
