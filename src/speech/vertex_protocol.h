#pragma once
// The Gemini request and reply shapes on Vertex AI, without any transport: audio sources and
// their media types, request bodies, request URLs, reply records and the status mapping.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/vertex_error.h"

namespace parlix::vertex {

// Audio larger than this must go through cloud storage.
inline constexpr std::uint64_t kInlineAudioLimit = 20971520;

struct GcsUri {
  std::string uri;  // "gs://bucket/object"
};
struct LocalPath {
  std::filesystem::path path;
};

struct AudioSource {
  std::variant<GcsUri, LocalPath> source;

  // By the URI's ending, letter case ignored; "audio/mp3" when unknown.
  static std::string_view mime_for_uri(std::string_view uri);
  // By the file name's extension, letter case ignored; "audio/mp3" when unknown.
  static std::string_view mime_for_path(const std::filesystem::path& path);
};

// The one user part of a request.
nlohmann::json file_data_part(std::string_view uri, std::string_view mime);
nlohmann::json inline_data_part(std::string_view bytes, std::string_view mime);  // Base64-encodes
nlohmann::json text_part(std::string_view text);

// {contents, generationConfig, systemInstruction}, keys in ascending byte order as the JSON
// writer emits them; thinkingConfig only for "gemini-3" models.
nlohmann::json request_body(const VertexConfig& config, nlohmann::json user_part, std::string_view system_text);

enum class Method { stream_generate, generate };

// The request URL, on the relay base URL in relay mode, else on direct_base (the service's
// base URL for the target's region, with scheme). The target must have passed check_target.
std::string request_url(const VertexConfig& config, Method method, std::string_view direct_base);

struct UsageMetadata {
  std::optional<std::uint64_t> prompt_token_count;
  std::optional<std::uint64_t> candidates_token_count;
  std::optional<std::uint64_t> total_token_count;
};

struct Candidate {
  std::vector<std::string> texts;  // the text of every part that has one, in order
  std::optional<std::string> finish_reason;
};

struct StreamChunk {
  std::vector<Candidate> candidates;
  std::optional<UsageMetadata> usage_metadata;
  std::optional<std::string> model_version;
};

// Reads one streamed event or a whole reply; keys not listed above are ignored.
std::expected<StreamChunk, std::string> parse_stream_chunk(std::string_view json);

struct TranscriptionResult {
  std::string text;
  std::optional<std::string> finish_reason;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::string> model_version;
  std::uint64_t elapsed_ms = 0;
};

using OnDelta = std::function<void(std::string_view piece)>;

// Every text of every candidate, in order, joined with nothing between them.
std::string joined_text(const StreamChunk& chunk);

// Adds one event to the result: each text piece is appended and then handed to on_delta.
void apply_chunk(TranscriptionResult& result, const StreamChunk& chunk, const OnDelta& on_delta);

// The failure of a non-success status of the streaming call (body already cut) and of the
// text generation (body already cut).
VertexError streaming_status_error(int status, std::string_view body);
VertexError generate_status_error(int status, std::string_view body);

}  // namespace parlix::vertex
