/*
 * Uploads one audio file as a multipart form and returns the transcript or a TranscribeError.
 * transcribe_audio builds the form, post_transcription sends it and reads the reply, and
 * strip_hallucination then empties a transcript that is only a stock phrase. Refused requests and
 * broken transfers take one path: http::failure_of sorts them and from_failure converts them into
 * an error with either a status and body or a message. The kinds are mapped in both directions, so
 * the rule for what may be retried stays in the http module.
 */
#include "speech/transcription.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_failure.h"
#include "base/json_fields.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/try.h"
#include "media/audio_types.h"
#include "speech/hallucinations.h"

namespace parlix::transcription {
namespace {

// Most bytes of a response body that an error keeps, counted after redaction.
constexpr std::size_t kBodyLimit = 200;

// The reply's "text" member; other members are ignored.
std::expected<std::string, std::string> parse_whisper_response(std::string_view body) {
  auto reply = TRY(json_fields::parse_object(body));
  return json_fields::required_string(reply, "text");
}

// Several kinds fold into one: not_found and client_error become bad_request, while cancelled and
// bad_reply become other. The switch has no default, which lets a compiler warn when a new
// FailureKind is not handled here.
TranscribeErrorKind kind_of(http::FailureKind kind) {
  using F = http::FailureKind;
  using K = TranscribeErrorKind;
  switch (kind) {
    case F::timeout: return K::timeout;
    case F::network: return K::network;
    case F::unauthorized: return K::unauthorized;
    case F::rate_limited: return K::rate_limited;
    case F::too_large: return K::too_large;
    case F::bad_request:
    case F::not_found:
    case F::client_error: return K::bad_request;
    case F::server_busy: return K::server_busy;
    case F::unexpected_status: return K::http_other;
    case F::cancelled:
    case F::bad_reply:
    case F::other: break;
  }
  return K::other;
}

// The transfer's failure kind an error kind stands for, so the transfer's rules (which failures
// may pass) hold for the transcription too.
http::FailureKind failure_kind_of(TranscribeErrorKind kind) {
  using F = http::FailureKind;
  using K = TranscribeErrorKind;
  // Not a full inverse of kind_of: a not_found that was folded into bad_request comes back as
  // bad_request, and a cancelled one as other. is_transient therefore judges the folded kind, not
  // the original failure.
  switch (kind) {
    case K::network: return F::network;
    case K::timeout: return F::timeout;
    case K::server_busy: return F::server_busy;
    case K::rate_limited: return F::rate_limited;
    case K::unauthorized: return F::unauthorized;
    case K::too_large: return F::too_large;
    case K::bad_request: return F::bad_request;
    case K::http_other: return F::unexpected_status;
    case K::other: break;
  }
  return F::other;
}

// Status 0 means that no status arrived, which leaves the message as the only detail. With any
// other status the body is kept and the message dropped.
TranscribeError from_failure(http::Failure failure) {
  if (failure.status != 0) {
    return TranscribeError::with_status(kind_of(failure.kind), static_cast<std::uint16_t>(failure.status),
                                        failure.body);
  }
  return TranscribeError::with_message(kind_of(failure.kind), std::move(failure.message));
}

}  // namespace

TranscribeError TranscribeError::with_message(TranscribeErrorKind kind, std::string message) {
  return TranscribeError{kind, std::move(message), 0, {}};
}

TranscribeError TranscribeError::with_status(TranscribeErrorKind kind, std::uint16_t status, std::string_view body) {
  // The cut comes last: a secret split at byte 200 might no longer be recognised, and its first
  // part would stay in the error.
  return TranscribeError{kind, {}, status, std::string(text::truncate_bytes(redact::secrets(body), kBodyLimit))};
}

std::string_view TranscribeError::code() const {
  switch (kind) {
    case TranscribeErrorKind::network: return "network";
    case TranscribeErrorKind::timeout: return "timeout";
    case TranscribeErrorKind::server_busy: return "server_busy";
    case TranscribeErrorKind::rate_limited: return "rate_limited";
    case TranscribeErrorKind::unauthorized: return "unauthorized";
    case TranscribeErrorKind::too_large: return "too_large";
    case TranscribeErrorKind::bad_request: return "bad_request";
    case TranscribeErrorKind::http_other: return "http_other";
    case TranscribeErrorKind::other: return "other";
  }
  // Reached only when kind holds a value outside the enum, since each enumerator returns above.
  return "other";
}

// The kind alone selects the fields shown, so an error built by with_status needs one of the HTTP
// kinds for its status and body to appear.
std::string TranscribeError::to_log_string() const {
  switch (kind) {
    case TranscribeErrorKind::network: return fmt::format("network: {}", message);
    case TranscribeErrorKind::timeout: return fmt::format("timeout: {}", message);
    case TranscribeErrorKind::server_busy: return fmt::format("server {}: {}", status, body);
    case TranscribeErrorKind::rate_limited: return fmt::format("rate {}: {}", status, body);
    case TranscribeErrorKind::unauthorized: return fmt::format("auth {}: {}", status, body);
    case TranscribeErrorKind::too_large: return fmt::format("too_large {}: {}", status, body);
    case TranscribeErrorKind::bad_request: return fmt::format("bad_request {}: {}", status, body);
    case TranscribeErrorKind::http_other: return fmt::format("http {}: {}", status, body);
    case TranscribeErrorKind::other: return message;
  }
  return message;
}

bool is_transient(const TranscribeError& error) { return http::is_transient(failure_kind_of(error.kind)); }

// Shares kind_of with from_failure, so a bare status and a failed transfer are folded by the same
// table.
TranscribeError classify_http_status(std::uint16_t status, std::string_view body) {
  return TranscribeError::with_status(kind_of(http::status_kind(status)), status, body);
}

TranscribeError classify_transport_error(const http::TransportError& error) {
  return from_failure(http::failure_of(error));
}

// The file's own media type (an imported M4A is MPEG-4 audio), "audio/mpeg" for MP3 and for a
// name the import would not take.
std::string_view audio_content_type(std::string_view file_name) {
  const std::string extension = audio_types::extension_of(std::filesystem::path(file_name));
  const auto type = audio_types::for_extension(extension);
  // MP3 is answered here whatever type the table holds for it, and in any letter case: "a.MP3"
  // gives "audio/mpeg".
  if (!type || text::to_lower(extension) == "mp3") return "audio/mpeg";
  return *type;
}

std::expected<std::string, TranscribeError> post_transcription(http::HttpClient& client, const VendorConfig& config,
                                                               http::MultipartBody form, std::stop_token stop) {
  http::Request req{
      .method = http::Method::post, .url = config.base_url + "/audio/transcriptions", .body = std::move(form)};
  add_auth_headers(config, req.headers);
  auto response = client.send(req, std::move(stop));
  // The lines below dereference response, so this return has to catch every failed send as well as
  // the refused requests.
  if (auto failure = http::failure_of(response)) return std::unexpected(from_failure(std::move(*failure)));
  // A success reply that is not an object with a string "text" ends as kind other, with the
  // parser's reason in the message.
  auto text = parse_whisper_response(response->body);
  if (!text)
    return std::unexpected(
        TranscribeError::with_message(TranscribeErrorKind::other, "parse response: " + text.error()));
  return std::move(*text);
}

std::expected<std::string, TranscribeError> transcribe_audio(http::HttpClient& client, const VendorConfig& config,
                                                             const std::filesystem::path& path,
                                                             std::string_view language,
                                                             const std::vector<std::string>& words,
                                                             std::stop_token stop) {
  // The whole file is read into memory first, so an unreadable one ends the call before a request
  // is sent.
  auto bytes = files::read_bytes(path);
  if (!bytes)
    return std::unexpected(
        TranscribeError::with_message(TranscribeErrorKind::other, "read audio: " + bytes.error().message()));
  // A file name on disk can hold bytes that are not valid UTF-8; they are replaced before the name
  // goes into the form and the type lookup.
  const std::string file_name = text::from_utf8_lossy(path.filename().native());
  http::MultipartBody form;
  // The audio is moved into the form, so bytes must not be used after this. The last two fields
  // are the file name and media type, which the plain parts below leave empty.
  form.parts.push_back({"file", std::move(*bytes), file_name, std::string(audio_content_type(file_name))});
  form.parts.push_back({"model", config.model, "", ""});
  form.parts.push_back({"response_format", "json", "", ""});
  if (!language.empty() && language != "auto") form.parts.push_back({"language", std::string(language), "", ""});
  if (!words.empty()) {
    std::string prompt;
    // The separator goes before each word but the first: "Ada" and "Delft" become "Ada, Delft".
    for (std::size_t i = 0; i < words.size(); ++i) prompt += (i ? ", " : "") + words[i];
    form.parts.push_back({"prompt", std::move(prompt), "", ""});
  }
  auto text = post_transcription(client, config, std::move(form), std::move(stop));
  if (!text) return text;
  // Takes the language as the caller gave it, including "auto" or empty, for which no form field
  // was sent but all phrase lists are checked; "nl-BE" would use the "nl" list.
  return hallucinations::strip_hallucination(*text, language);
}

std::expected<std::string, TranscribeError> transcribe_audio(const VendorConfig& config,
                                                             const std::filesystem::path& path,
                                                             std::string_view language,
                                                             const std::vector<std::string>& words,
                                                             std::stop_token stop) {
  return transcribe_audio(http::HTTP_CLIENT(), config, path, language, words, std::move(stop));
}

}  // namespace parlix::transcription
