#pragma once
// The upgrade worker: one background thread that runs the queued upgrade jobs one after the
// other. Each job's audio goes to Gemini by streaming transcription, inline when small, staged
// in cloud storage when large, block by block when long; the text streams to the page as it
// arrives and, when clean, becomes the session's upgrade document.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "jobs/upgrade_queue.h"
#include "jobs/vertex_job_config.h"
#include "platform/app_handle.h"
#include "speech/vertex.h"

namespace parlix::upgrades {

inline constexpr std::uint32_t kBlockThresholdSecs = 960;
inline constexpr std::uint64_t kInlineLimitBytes = 15728640;
inline constexpr std::string_view kContaminatedMessage =
    "Upgrade-resultaat bevatte onverwachte HTML/vreemde inhoud — probeer opnieuw";

// The instruction for a transcription: the cached "upgrade" template of the language or the
// built-in one, then the user's own instructions under a label when not blank.
std::string build_upgrade_prompt(std::string_view language, std::optional<std::string_view> extra_context);

// True when the text holds any of the HTML markers that reject a result.
bool has_html_marker(std::string_view text);

struct UpgradeWorker {
  platform::AppHandle& app;
  std::shared_ptr<UpgradeQueue> queue;
  ConfigBuilder build_config;
  // The settings' language, "en" when they cannot be loaded.
  std::function<std::string()> language;
  vertex::GoogleSeams google{};
  std::stop_token stop{};

  // Runs one job to its end; every outcome is recorded in the job and told by events.
  void run_one(std::string_view id) const;
  // The block path: cuts the source into blocks and transcribes them in order.
  std::expected<vertex::TranscriptionResult, vertex::VertexError> transcribe_upgrade_chunked(
      const vertex::VertexConfig& config, const std::filesystem::path& source, std::string_view id,
      std::string_view prompt) const;
  // Waits for work and runs jobs until stop is requested.
  void run_loop() const;

 private:
  struct SourceAudio {
    std::filesystem::path path;
    std::uint64_t size = 0;
  };
  // The job's audio and its size, following a rename that moved it since path was read.
  std::expected<SourceAudio, std::string> locate_source(std::string_view id, std::string path) const;
  // The audio under its new name when a rename moved it away from `used` before anything was
  // read from it (the step failed and nothing streamed in); none otherwise.
  std::optional<SourceAudio> moved_before_read(std::string_view id, const SourceAudio& used) const;
  // Runs step on the job's audio, and again on its new name when a rename moved it first.
  template <class Step>
  auto with_current_source(std::string_view id, SourceAudio& source, const Step& step) const {
    auto result = step(source);
    while (!result) {
      auto moved = moved_before_read(id, source);
      if (!moved) break;
      source = std::move(*moved);
      result = step(source);
    }
    return result;
  }
  // A job that failed: recorded and told, or, cut off by the shutdown, put back unannounced.
  void fail(const std::string& id, std::string_view code, const std::string& message) const;
  // The end of a job that ran: its result written, or its failure recorded; the page and the
  // desktop are told (nothing when its session was deleted meanwhile).
  void conclude(const std::string& id,
                const std::expected<vertex::TranscriptionResult, vertex::VertexError>& result) const;
  // The upgrade document of the complete job, under the session id it has at that moment.
  void write_document(std::string_view id) const;
  vertex::OnDelta on_delta(std::string_view id) const;
  void emit_token(std::string_view id, std::string_view piece) const;
};

// Starts the worker loop on its own thread; it ends when the returned thread is stopped.
std::jthread spawn_worker(platform::AppHandle& app, std::shared_ptr<UpgradeQueue> queue, ConfigBuilder build_config,
                          std::function<std::string()> language, vertex::GoogleSeams google = {});

}  // namespace parlix::upgrades
