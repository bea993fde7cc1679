#pragma once
// Staging of one audio file in Google Cloud Storage and its removal, over the JSON API with the
// user's own access token (never the relay's).
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "speech/vertex.h"

namespace parlix::gcs {

// The bucket of staged upgrade audio, a constant of the build.
inline constexpr std::string_view kBucket = PARLIX_GCS_BUCKET;

// Waits before each delete attempt, by attempt number; attempt 0 does not wait.
inline constexpr std::chrono::seconds kDeleteDelays[] = {std::chrono::seconds(1), std::chrono::seconds(3),
                                                         std::chrono::seconds(10)};

// The Content-Type of an upload, by the file's extension (letter case ignored);
// "application/octet-stream" for anything that is not a known audio type.
std::string_view upload_content_type(const std::filesystem::path& path);

// The request URLs on the storage base URL, bucket and name percent-encoded ("/" as %2F).
std::string upload_url(std::string_view storage_base, std::string_view bucket, std::string_view name);
std::string object_url(std::string_view storage_base, std::string_view bucket, std::string_view name);

// "gs://bucket/name", names unescaped.
std::string gs_uri(std::string_view bucket, std::string_view name);

// "upgrades/{UTC time as %Y%m%dT%H%M%S}-{id}.{ext}", ext being the source's own extension
// (lower case) when it is a known audio type, else "mp3".
std::string staged_object_name(Clock::wall_point now, std::string_view id, const std::filesystem::path& source);

// Uploads the file whole and returns its "gs://" URI.
std::expected<std::string, vertex::VertexError> upload_audio(const std::filesystem::path& path, std::string_view bucket,
                                                             std::string_view name,
                                                             const vertex::GoogleSeams& seams = {},
                                                             std::stop_token stop = {});

struct DeleteFailure {
  std::optional<int> status;  // the HTTP status when the server answered
  std::string text;
};

// One delete request.
std::expected<void, DeleteFailure> try_delete_once(std::string_view bucket, std::string_view name,
                                                   const vertex::GoogleSeams& seams = {}, std::stop_token stop = {});

// Up to three delete attempts. An object the server reports as not found (status 404) counts as
// deleted; status 401 or 403 ends the attempts at once. The result is the failure that ended it.
std::expected<void, std::string> delete_object(std::string_view bucket, std::string_view name,
                                               const vertex::GoogleSeams& seams = {}, std::stop_token stop = {});

}  // namespace parlix::gcs
