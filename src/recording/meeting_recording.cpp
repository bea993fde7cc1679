#include "recording/meeting_recording.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <stop_token>
#include <system_error>

#include "base/files.h"
#include "base/heap.h"
#include "base/languages.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "base/try.h"
#include "library/piece_lines.h"
#include "library/rename.h"
#include "library/session_files.h"
#include "media/mp3_frames.h"
#include "recording/debug_event.h"
#include "recording/meeting_loop.h"
#include "recording/sounds.h"
#include "speech/checklists.h"
#include "speech/titles.h"
#include "speech/transcription.h"

namespace parlix::recording {
namespace {

// Batches go to LAME in slices of at most 100 ms: LAME, like the encoder's own buffers, keeps
// buffers as large as the largest call, and a batch can hold seconds (the mixer hands on what
// the sources delivered in one go). The bytes are the same however the input is split. The
// frames stand alone, and what LAME made is kept until taken, so the recording's pieces are
// cut from the session's stream: each sample is encoded once.
class Mp3Writer final : public SampleWriter {
 public:
  static std::expected<std::unique_ptr<Mp3Writer>, encoder::EncoderError> create(const std::filesystem::path& path,
                                                                                 std::uint32_t rate,
                                                                                 std::uint16_t channels) {
    auto made = std::unique_ptr<Mp3Writer>(new Mp3Writer(rate, channels));
    auto encoder = TRY(encoder::Mp3Encoder::create(
        path, rate, channels,
        {.standalone_frames = true, .on_bytes = [made = made.get()](std::span<const unsigned char> bytes) {
           made->made_.insert(made->made_.end(), bytes.begin(), bytes.end());
         }}));
    made->encoder_ = std::make_unique<encoder::Mp3Encoder>(std::move(encoder));
    return made;
  }
  std::expected<void, encoder::EncoderError> write_samples(std::span<const float> samples) override {
    while (samples.size() > slice_) {
      TRY(encoder_->write_samples(samples.first(slice_)));
      samples = samples.subspan(slice_);
    }
    return encoder_->write_samples(samples);
  }
  std::expected<std::filesystem::path, encoder::EncoderError> finalize() override {
    const auto encoder = std::move(encoder_);
    return std::move(*encoder).finalize();
  }
  bool shares_frames() const override { return true; }
  std::vector<unsigned char> take_frames() override {
    const std::size_t whole = mp3_frames::whole_frames_length(made_);
    std::vector<unsigned char> frames(made_.begin(), made_.begin() + static_cast<long>(whole));
    made_.erase(made_.begin(), made_.begin() + static_cast<long>(whole));
    return frames;
  }

 private:
  Mp3Writer(std::uint32_t rate, std::uint16_t channels)
      : slice_(std::max<std::size_t>(1, rate / 10) * (channels < 2 ? 1 : 2)) {}

  std::unique_ptr<encoder::Mp3Encoder> encoder_;
  std::size_t slice_;
  std::vector<unsigned char> made_;  // what LAME made since the last take
};

void salvage(const RecordingJob& job, std::string_view message) {
  log::line("REC", "PANIC in recording thread: {}", message);
  if (job.live) job.live->release();
  std::error_code ec;
  if (std::filesystem::exists(job.transcript_path, ec))
    (void)session_files::prepend_frontmatter(
        job.transcript_path, piece_lines::estimated_duration_of(job.transcript_path), std::nullopt, "auto");
  if (!job.app) return;
  job.app->emit("recording-error", json::Json(fmt::format("Internal error: {}", message)));
  job.app->emit("recording-complete", nullptr);
  job.app->refresh_tray_menu(false);
  job.app->emit(
      "session-complete",
      json::Json{{"duration_seconds", 0}, {"id", job.session_id}, {"partial", true}, {"source", "recording"}});
}

}  // namespace

OpenWriter mp3_writer() {
  return [](const std::filesystem::path& path, std::uint32_t rate,
            std::uint16_t channels) -> std::expected<std::unique_ptr<SampleWriter>, encoder::EncoderError> {
    return TRY(Mp3Writer::create(path, rate, channels));
  };
}

std::filesystem::path default_chunk_folder() { return private_temp_folder() / "voice-recorder-chunks"; }

bool has_credentials(const transcription::VendorConfig& config) {
  if (config.custom_endpoint) return !config.base_url.empty();
  return !config.api_key.empty() || (config.gateway_token && !config.gateway_token->empty());
}

bool window_is_focused(const platform::AppHandle& app) { return app.main_window_focused(); }

void run_recording(RecordingJob& job, Receiver<Batch>& batches, std::uint32_t rate, std::uint16_t channels,
                   std::function<void()> stop_capture, CaptureFault capture_fault) {
  Recording(job, batches, rate, channels, std::move(stop_capture), std::move(capture_fault)).run();
}

bool CaptureStart::report(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  if (outcome_.state != State::starting) return false;
  outcome_.state = failure ? State::failed : State::running;
  if (failure) outcome_.failure = std::move(*failure);
  changed_.notify_all();
  return outcome_.state == State::failed && !given_up_;
}

CaptureStart::Outcome CaptureStart::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return outcome_.state != State::starting; })) {
    given_up_ = true;
    return {};
  }
  return outcome_;
}

void CaptureSwitch::hold(std::shared_ptr<void> keep_alive) {
  std::lock_guard lock(mutex_);
  if (stopped_)
    keep_alive.reset();  // under the lock, like a stop
  else
    keep_alive_ = std::move(keep_alive);
}

void CaptureSwitch::stop() {
  // The capture is released under the lock, so a second caller returns only once it is gone.
  std::lock_guard lock(mutex_);
  stopped_ = true;
  keep_alive_.reset();
}

void recording_thread_body(RecordingJob job) {
  const auto capture_switch = job.capture_switch ? job.capture_switch : std::make_shared<CaptureSwitch>();
  try {
    const bool cue_first = job.start_cue && job.record_system_audio;
    if (cue_first) sounds::play_wav_to_end(*job.start_cue, sounds::Sound::toggle);
    auto capture = job.start_capture(job.mic_device_id, job.record_system_audio);
    // Before the start is answered, so the cue comes before anything the answer leads to.
    if (capture && job.start_cue && !cue_first) sounds::play_wav_async(*job.start_cue, sounds::Sound::toggle);
    const bool answered =
        job.capture_start && job.capture_start->report(capture ? std::nullopt : std::optional(capture.error()));
    if (!capture) {
      // The start that waited for this has answered with the failure; otherwise the start was
      // answered as a success, and the page and the state learn of the failure here.
      if (answered) return;
      log::line("REC", "Capture failed to start: {}", capture.error());
      job.app->emit("recording-error", json::Json(capture.error()));
      job.app->refresh_tray_menu(false);
      if (job.reset_state) job.reset_state();
      return;
    }
    capture_switch->hold(std::move(capture->keep_alive));
    run_recording(
        job, capture->batches, capture->sample_rate, capture->channels, [capture_switch] { capture_switch->stop(); },
        capture->fault);
    capture_switch->stop();
  } catch (const std::exception& e) {
    capture_switch->stop();
    salvage(job, e.what());
  } catch (...) {
    capture_switch->stop();
    salvage(job, "unknown panic");
  }
  // A crash before the capture was reported must not leave the start waiting for it.
  if (job.capture_start) (void)job.capture_start->report(std::string("Recording ended before its capture started"));
  // The recording's threads and uploads leave freed blocks in several arenas; the app goes back
  // to idle, so the pages go back to the system.
  heap::release_free_memory();
}

}  // namespace parlix::recording
