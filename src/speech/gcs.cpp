/*
 * Puts one audio file into Google Cloud Storage and takes it out again with plain HTTP requests.
 * staged_object_name makes the name, upload_audio posts the bytes under it, and delete_object
 * removes the object through repeated calls of try_delete_once. Both request functions run the
 * same course: get the user's token, build the URL on the configured host, send through a client
 * made for that call, and turn a bad outcome into an error value. Nothing is remembered between
 * calls, so the caller must keep bucket and name to delete the object later.
 */
#include "speech/gcs.h"

#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_failure.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/service_hosts.h"
#include "base/text.h"
#include "base/try.h"
#include "media/audio_types.h"
#include "speech/reply_text.h"

namespace parlix::gcs {
namespace {

using vertex::VertexError;
using vertex::VertexErrorKind;

constexpr std::size_t kBodyQuote = 300;

VertexError error(VertexErrorKind kind, std::string message) { return VertexError{kind, std::move(message)}; }

// The limit follows what is sent: 300 s for an upload that carries a whole file, 30 s for a delete
// without a body.
std::expected<std::unique_ptr<http::HttpClient>, std::string> client_with_limit(std::chrono::seconds whole) {
  auto options = http::ClientOptions::library_defaults();
  options.request_timeout = whole;
  return http::one_shot_client(options);
}

// Maps the status of a failed upload to an error kind. Single statuses are tested before the 5xx
// range, so 503 gives server_busy, while an unlisted one such as 400 or 429 ends as other. The
// body goes into the message as it stands, so the caller has to shorten it first.
VertexError upload_status_error(int status, std::string_view bucket, const std::string& body) {
  if (status == 401 || status == 403) {
    return error(VertexErrorKind::unauthorized,
                 fmt::format("gcs {} — does the caller have storage.objectAdmin on {}? {}", status, bucket, body));
  }
  if (status == 404) return error(VertexErrorKind::not_found, fmt::format("bucket {} not found: {}", bucket, body));
  if (status == 413) return error(VertexErrorKind::file_too_large, body);
  if (status >= 500 && status <= 599) return error(VertexErrorKind::server_busy, fmt::format("{}: {}", status, body));
  return error(VertexErrorKind::other, fmt::format("gcs {}: {}", status, body));
}

}  // namespace

// Goes by the extension alone; the file is not opened, so its content has no say in the type sent.
std::string_view upload_content_type(const std::filesystem::path& path) {
  return audio_types::for_extension(audio_types::extension_of(path)).value_or("application/octet-stream");
}

// The object name travels in the query because uploadType=media leaves the request body to the
// audio bytes alone.
std::string upload_url(std::string_view storage_base, std::string_view bucket, std::string_view name) {
  return fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}", storage_base, text::percent_encode(bucket),
                     text::percent_encode(name));
}

// The name must stay a single path segment: unescaped, the slash in "upgrades/x.mp3" would split
// it and the URL would no longer address the object.
std::string object_url(std::string_view storage_base, std::string_view bucket, std::string_view name) {
  return fmt::format("{}/storage/v1/b/{}/o/{}", storage_base, text::percent_encode(bucket), text::percent_encode(name));
}

std::string gs_uri(std::string_view bucket, std::string_view name) { return fmt::format("gs://{}/{}", bucket, name); }

std::string staged_object_name(Clock::wall_point now, std::string_view id, const std::filesystem::path& source) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  // gmtime_r fills the local tm instead of shared static storage, so calls on several threads do
  // not disturb each other.
  gmtime_r(&t, &utc);
  char stamp[32];
  // A four-digit year gives 15 characters plus the terminating null, which fits the 32 bytes.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  const std::string ext = audio_types::extension_of(source);
  const std::string suffix = audio_types::for_extension(ext) ? text::to_lower(ext) : "mp3";
  // The stamp counts whole seconds, so two files staged within the same second are told apart by
  // id.
  return fmt::format("upgrades/{}-{}.{}", stamp, id, suffix);
}

std::expected<std::string, VertexError> upload_audio(const std::filesystem::path& path, std::string_view bucket,
                                                     std::string_view name, const vertex::GoogleSeams& seams,
                                                     std::stop_token stop) {
  // The whole file is held in memory for the request. It is read before the token is fetched, so
  // an unreadable file fails without any network traffic.
  auto bytes = files::read_bytes(path);
  if (!bytes) return std::unexpected(error(VertexErrorKind::other, "read audio: " + bytes.error().message()));
  const auto content_type = upload_content_type(path);
  // No relay token is passed, since the presence of one makes get_access_token_cached refuse. A
  // token error returns to the caller with its own kind.
  auto token = TRY(seams.tokens->get_access_token_cached(std::nullopt, stop));

  http::Request request;
  request.method = http::Method::post;
  request.url = upload_url(hosts::service_hosts().cloud_storage, bucket, name);
  auto client = client_with_limit(std::chrono::seconds(300));
  if (!client) return std::unexpected(error(VertexErrorKind::other, "gcs client: " + client.error()));
  request.headers.push_back({"Authorization", "Bearer " + token});
  // Moving the bytes avoids a second copy of the audio in memory; `bytes` must not be used after
  // this.
  request.body = http::BytesBody{std::move(*bytes), std::string(content_type)};

  const auto response = (*client)->send(request, stop);
  if (auto failure = http::failure_of(response)) {
    // A status other than 0 means the server answered and refused. With 0 there is no HTTP answer
    // to judge, so the kind comes from the transport failure.
    if (failure->status != 0) {
      return std::unexpected(
          upload_status_error(failure->status, bucket, reply_text::cut_body(failure->body, kBodyQuote)));
    }
    return std::unexpected(error(vertex::failure_kind(failure->kind), "gcs upload: " + failure->message));
  }
  std::string uri = gs_uri(bucket, name);
  log::line("gcs", "uploaded → {}", uri);
  return uri;
}

// Token, client and network failures leave the status empty; delete_object relies on that to tell
// them from an answer of the server.
std::expected<void, DeleteFailure> try_delete_once(std::string_view bucket, std::string_view name,
                                                   const vertex::GoogleSeams& seams, std::stop_token stop) {
  auto token = seams.tokens->get_access_token_cached(std::nullopt, stop);
  if (!token) return std::unexpected(DeleteFailure{std::nullopt, "auth: " + token.error().to_string()});

  http::Request request;
  request.method = http::Method::del;
  request.url = object_url(hosts::service_hosts().cloud_storage, bucket, name);
  request.headers.push_back({"Authorization", "Bearer " + *token});
  auto client = client_with_limit(std::chrono::seconds(30));
  if (!client) return std::unexpected(DeleteFailure{std::nullopt, "client: " + client.error()});
  auto failure = http::failure_of((*client)->send(request, stop));
  if (!failure) return {};
  if (failure->status == 0) return std::unexpected(DeleteFailure{std::nullopt, failure->as_network()});
  // The reply may hold bytes that are not valid UTF-8, so it is converted first and then put
  // through redact::secrets, because delete_object writes this text to the log.
  return std::unexpected(
      DeleteFailure{failure->status, fmt::format("{}: {}", reply_text::status_with_reason(failure->status),
                                                 redact::secrets(text::from_utf8_lossy(failure->body)))});
}

std::expected<void, std::string> delete_object(std::string_view bucket, std::string_view name,
                                               const vertex::GoogleSeams& seams, std::stop_token stop) {
  const std::string uri = gs_uri(bucket, name);
  // The first failed attempt replaces this text before a return can use it, as attempt 0 does not
  // wait.
  std::string last_error = "no attempts made";
  constexpr int kAttempts = std::size(kDeleteDelays);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // The waits are 3 s before the second attempt and 10 s before the third. When sleep_for
      // returns false, the error of the attempt before the wait is the result.
      if (!seams.clock->sleep_for(kDeleteDelays[attempt], stop)) return std::unexpected(last_error);
      log::line("gcs", "delete retry {}/{} for {}", attempt + 1, kAttempts, uri);
    }
    auto deleted = try_delete_once(bucket, name, seams, stop);
    if (deleted) {
      log::line("gcs", "deleted {}", uri);
      return {};
    }
    const auto& failure = deleted.error();
    // A 404 can also follow an attempt that did delete the object but whose answer was lost, so it
    // ends the loop as a success.
    if (failure.status == 404) {
      log::line("gcs", "{} already gone (404)", uri);
      return {};
    }
    // An empty status equals no number, so failures without an HTTP answer fall through to another
    // attempt.
    if (failure.status == 401 || failure.status == 403) {
      log::line("gcs", "FAILED to delete {} — auth error, not retrying: {}", uri, failure.text);
      return std::unexpected(failure.text);
    }
    last_error = failure.text;
  }
  log::line("gcs", "FAILED to delete {} after {} attempts: {}", uri, kAttempts, last_error);
  return std::unexpected(last_error);
}

}  // namespace parlix::gcs
