#pragma once
// The HTTPS client over libcurl. One HttpClient owns one libcurl multi handle (its connection
// pool, HTTP/2 multiplexing, DNS cache) and one I/O thread that drives every transfer; send()
// blocks the calling thread until the response has been read, the transfer failed, or the
// caller's stop token was triggered.
//
// Contract:
// - send() may be called from any number of threads at once.
// - Callbacks of a Request (streamed body pieces, upload progress) run on the calling thread,
//   inside send(), never on the I/O thread.
// - A stop request ends send() at once with TransportKind::cancelled; the transfer is removed
//   from the pool's I/O thread before send() returns, so nothing of the request outlives it.
// - TLS peer and host verification is always on; redirects are never followed (a 3xx is an
//   ordinary response); only http and https URLs are accepted.
// - Destroying a client cancels its open transfers; no send() may still be running then.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlix::http {

enum class Method { get, post, put, patch, del, head };

struct Header {
  std::string name{};
  std::string value{};
};

// A plain "application/json" body.
struct JsonBody {
  std::string text{};
};

// "application/x-www-form-urlencoded", fields in this order.
struct FormField {
  std::string name{};
  std::string value{};
};
struct FormBody {
  std::vector<FormField> fields{};
};

// "multipart/form-data", parts in this order. A part without file name and content type is a
// plain text field.
struct MultipartPart {
  std::string name{};
  std::string data{};
  std::string file_name{};
  std::string content_type{};
};
struct MultipartBody {
  std::vector<MultipartPart> parts{};
};

// Bytes with a content type of the caller's choice.
struct BytesBody {
  std::string bytes{};
  std::string content_type{};
};

// A file streamed from disk while it is sent, never read into memory whole.
struct FileBody {
  std::filesystem::path path{};
  std::string content_type{};
};

using Body = std::variant<std::monostate, JsonBody, FormBody, MultipartBody, BytesBody, FileBody>;

struct Request {
  Method method = Method::get;
  std::string url{};
  std::vector<Header> headers{};
  Body body{};
  // Limit for the whole request, from sending until the body has been read; replaces the
  // client's request time-out for this request. Zero: no limit.
  std::optional<std::chrono::milliseconds> timeout{};
  // Streamed response: when set and the status is 2xx, the body is handed over in pieces as it
  // arrives and is not kept in Response::body (other statuses fill Response::body as usual).
  // Returning false stops the transfer, and send() returns TransportKind::cancelled.
  std::function<bool(std::string_view piece)> on_body_piece{};
  // Called as the request body goes out: bytes sent so far and the total (0 when unknown).
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress{};
};

struct Response {
  int status = 0;
  std::vector<Header> headers{};  // names in lower case, in arrival order
  std::string body{};
  // Connections libcurl opened for this request: 0 when it went over a pooled connection.
  long new_connections = 0;

  bool is_success() const { return status >= 200 && status <= 299; }
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why no response arrived. Codes are stable.
enum class TransportKind {
  timeout,    // connect time-out or the whole-request limit
  connect,    // name resolution, TCP connect or TLS handshake failed
  send,       // the connection failed while sending or before any response came back
  cancelled,  // the caller's stop token, or a body callback that returned false
  other,      // unusable URL, body error, a response cut off after it had begun, ...
};
std::string_view code(TransportKind kind);

struct TransportError {
  TransportKind kind = TransportKind::other;
  std::string message{};  // libcurl's own text ("Failed to connect to ...")
  // When the transfer failed after the status line had arrived: that status (else 0), and the
  // part of a non-streamed body that had arrived.
  int status = 0;
  std::string body{};
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds request_timeout{60000};  // zero: no limit
  // Idle pooled connections older than this are not used again.
  std::chrono::seconds idle_lifetime{90};
  // Keep-alive probes on idle and busy connections alike.
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{10};
  bool keepalive = true;

  // libcurl's own defaults (300 s connect, no overall limit, no keep-alive probes).
  static ClientOptions library_defaults();
};

class HttpClient {
 public:
  static std::expected<std::unique_ptr<HttpClient>, std::string> create(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<Response, TransportError> send(const Request& request, std::stop_token stop = {});

  const ClientOptions& options() const { return options_; }

  struct Impl;

 private:
  HttpClient(ClientOptions options, std::unique_ptr<Impl> impl);
  ClientOptions options_{};
  std::unique_ptr<Impl> impl_{};
};

// The process-wide pooled client with the standard options, built on first use by any thread
// and kept until the process ends. When building it with those options fails, it is built with
// libcurl's defaults instead.
HttpClient& HTTP_CLIENT();

// A fresh client of its own, for requests that must not share the pool (token fetches,
// storage transfers); it lives as long as the caller keeps it.
std::expected<std::unique_ptr<HttpClient>, std::string> one_shot_client(ClientOptions options = {});

}  // namespace parlix::http
