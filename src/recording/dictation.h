#pragma once
// Push-to-talk dictation: a held hotkey becomes text at the cursor. The worker turns PttEvent
// messages into one dictation thread per press; the thread records the microphone into a
// temporary MP3, transcribes it (retrying transient failures with back-off), remembers the text
// for re-paste and pastes it. Everything is reported through events and log lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "base/temp_dir.h"
#include "library/settings_file.h"
#include "platform/app_handle.h"
#include "platform/audio_input.h"
#include "platform/cue_player.h"
#include "recording/clipboard.h"
#include "recording/hotkeys.h"
#include "recording/lang_state.h"
#include "speech/transcription.h"

namespace parlix::dictation {

// The last dictated text, read by re-paste; empty until the first dictation.
struct LastText {
  std::mutex mutex;
  std::string text;

  void set(std::string value);
  std::string get();
};

// Everything a dictation reaches outside itself; all must outlive the worker.
struct DictationContext {
  platform::AppHandle& app;
  platform::AudioInput& audio_input;
  platform::CuePlayer& cues;
  clipboard::Paster& paster;
  const settings::SettingsFile& settings;
  lang_state::CurrentLang& lang;
  http::HttpClient& http;
  Clock& clock;
  // Opens the connections to the speech service while the user speaks. Called on the worker, so
  // it is over once the worker has ended; it returns at once (it hands the work on).
  std::function<void()> start_warmup = [] {};
  // Where the temporary recording goes.
  std::filesystem::path temp_folder = private_temp_folder();
  // Delay between the cue and the "recording" status, so the cue is not recorded.
  std::chrono::milliseconds cue_delay{150};
  // The process's shutdown: the transcription request and its back-off sleeps end on it.
  std::stop_token shutdown{};
};

// One transcription attempt's record and the whole loop's outcome.
struct RetryOutcome {
  std::expected<std::string, transcription::TranscribeError> result;
  std::vector<std::string> per_attempt;  // "812ms" or "812ms ERR(network)"
  std::uint32_t attempts_made = 0;
  std::uint64_t total_backoff_ms = 0;
};

// 1 attempt under 2 s of audio, 4 over 20 s, else 3.
std::uint32_t attempts_for(double audio_seconds);
// 800 ms doubling from the second attempt: 800, 1600, 3200.
std::chrono::milliseconds backoff_before(std::uint32_t attempt);

using TranscribeFn = std::function<std::expected<std::string, transcription::TranscribeError>()>;
// A stop ends a back-off sleep at once, and no attempt starts after it.
RetryOutcome transcribe_with_retry(const TranscribeFn& transcribe, std::uint32_t attempts, Clock& clock,
                                   platform::AppHandle& app, std::stop_token stop = {});

// min(rms * 80, 1) of one batch; 0 for an empty one.
double mic_level(const std::vector<float>& batch);

// Trims ptt-timing.log when it grew past 256 KiB (keeping the last whole lines of its final
// 128 KiB) and appends "<local time> <line>\n". Errors are ignored.
void append_timing_line(const std::filesystem::path& storage_folder, std::string_view line,
                        std::chrono::system_clock::time_point now);

// One dictation, from settings to paste; stop is raised by the worker at the key release. A
// dictation that ends before its transcription reports ptt-error too, with the code "settings",
// "no_api_key", "microphone" (it cannot be opened) or "encoder" (the MP3 cannot be made).
void ptt_record_and_transcribe(DictationContext& ctx, const std::atomic<bool>& stop, LastText& last);

// Handles Start and Stop until the channel closes.
void ptt_worker(DictationContext& ctx, Receiver<hotkeys::PttEvent> events, LastText& last);

}  // namespace parlix::dictation
