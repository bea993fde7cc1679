#pragma once
// Turns an audio file the user picked into a session: the file is copied into the storage
// folder under a new session id and transcribed, in one request when it is small and in
// blocks of about 15 minutes, three at a time, when it is large; each block is sent as soon
// as the split has finished its file. Once the copy exists, every
// outcome leaves a complete session (audio, transcript with front matter, a placeholder where
// text is missing) and ends with "session-complete".
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/task_pool.h"
#include "library/session_id_claims.h"
#include "library/settings_file.h"
#include "platform/app_handle.h"
#include "speech/chunked_upload.h"

namespace parlix::audio_import {

inline constexpr std::uint64_t kMaxFileBytes = 314572800;    // 300 MiB
inline constexpr std::uint64_t kOneRequestBytes = 25165824;  // 24 MiB
inline constexpr std::uint64_t kEstimateBytesPerSecond = 16384;
inline constexpr std::size_t kParallelBlocks = 3;

struct UploadResult {
  std::string session_id;
  std::string audio_file;
  std::uint32_t duration_seconds = 0;
  bool transcribed = false;
  std::optional<std::string> error;
};

json::Json to_json(const UploadResult& result);

// What an import runs on. All references must outlive the call.
struct ImportContext {
  platform::AppHandle& app;
  const settings::SettingsFile& settings;
  http::HttpClient& http;
  TaskPool& pool;
  Clock& clock;
  // The ids of the imports under way, so two started within one second get two sessions.
  session_files::SessionIdClaims& session_ids;
  // The process's shutdown: the copy, the split, the requests and the retry pause end on it,
  // and a session that was begun is left complete with the placeholder where text is missing.
  std::stop_token stop{};
  // The passes the split of a long file makes side by side.
  std::size_t split_lanes = chunked_upload::default_split_lanes();
  // Called on a split's encoding thread as each block's file is finished, once its
  // transcription can start (for tests and benchmarks that follow the pipeline).
  std::function<void(const chunked_upload::DecodedBlock&)> on_block_split{};
};

// Texts written into the transcript when text is missing, by language code (English otherwise).
std::string_view upload_failure_placeholder(std::string_view language);
std::string_view chunked_block_failed_placeholder(std::string_view language);

// Copies and transcribes the file; errors before the copy are the call's error text.
std::expected<UploadResult, std::string> upload_audio_for_transcription(ImportContext& ctx, std::string_view file_path);

}  // namespace parlix::audio_import
