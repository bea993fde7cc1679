#include "app/session_audio_server.h"

#include <httplib.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/session_audio.h"
#include "base/log.h"
#include "base/text.h"

namespace parlix::session_audio {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string random_token() {
  std::random_device device;  // the kernel's random source
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return token;
}

void refuse(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

// Streams `length` bytes of the file from `start`; a failed read ends the answer rather than
// sending anything that was not read.
httplib::ContentProvider file_provider(std::shared_ptr<std::ifstream> file, std::uint64_t start) {
  return [file = std::move(file), start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    std::array<char, kChunk> buffer;
    file->clear();
    file->seekg(static_cast<std::streamoff>(start + offset));
    file->read(buffer.data(), static_cast<std::streamsize>(std::min(length, buffer.size())));
    const std::streamsize got = file->gcount();
    if (got <= 0) {
      log::line("audiostream", "read failed at byte {}", start + offset);
      return false;
    }
    return sink.write(buffer.data(), static_cast<std::size_t>(got));
  };
}

}  // namespace

struct Server::State {
  StorageDir storage_dir;
  std::string page_origin;
  std::string token = random_token();
  std::string host;  // "127.0.0.1:PORT", the only Host answered
  int port = 0;
  httplib::Server http;
  std::thread thread;

  void serve(const httplib::Request& req, httplib::Response& res) const;
};

void Server::State::serve(const httplib::Request& req, httplib::Response& res) const {
  // Ranges are answered here, by our own rules; the library must not cut the answer again.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  const std::string prefix = "/" + token + "/";
  if (!target.starts_with(prefix)) return refuse(res, 404, "Not found");
  const std::string requested = decode_path(target.substr(prefix.size()));

  auto file_path = resolve_inside(requested, storage_dir());
  if (!file_path) {
    log::line("audiostream", "Blocked access outside storage: {}", text::debug_quoted(requested));
    return refuse(res, 403, "Access denied");
  }
  std::error_code error;
  if (!fs::is_regular_file(*file_path, error)) return refuse(res, 404, "File not found: not a regular file");
  auto file = std::make_shared<std::ifstream>(*file_path, std::ios::binary);
  if (!*file) {
    const std::string reason = std::strerror(errno);
    log::line("audiostream", "Error opening {}: {}", text::debug_quoted(file_path->string()), reason);
    return refuse(res, 404, "File not found: " + reason);
  }
  const std::string type(content_type(requested));
  const std::uint64_t length = fs::file_size(*file_path, error);
  if (error || length == 0) {
    res.status = 200;
    res.set_content("", type);
    return;
  }
  const ByteRange range =
      req.has_header("Range") ? parse_range(req.get_header_value("Range"), length) : ByteRange{};
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Access-Control-Allow-Origin", page_origin);
  switch (range.kind) {
    case ByteRange::Kind::unsatisfiable:
      res.status = 416;
      res.set_header("Content-Range", fmt::format("bytes */{}", length));
      return;
    case ByteRange::Kind::whole:
      res.status = 200;
      res.set_content_provider(length, type, file_provider(std::move(file), 0));
      return;
    case ByteRange::Kind::part:
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.end, length));
      res.set_content_provider(range.end - range.start + 1, type, file_provider(std::move(file), range.start));
      return;
  }
}

std::expected<std::unique_ptr<Server>, std::string> Server::create(StorageDir storage_dir, std::string page_origin) {
  auto state = std::make_unique<State>();
  state->storage_dir = std::move(storage_dir);
  state->page_origin = std::move(page_origin);
  State* s = state.get();
  s->http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  s->http.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != s->host) {
      refuse(res, 403, "Access denied");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      refuse(res, 405, "Method not allowed");
      res.set_header("Allow", "GET, HEAD");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s->http.Get(".*", [s](const httplib::Request& req, httplib::Response& res) { s->serve(req, res); });
  s->port = s->http.bind_to_any_port("127.0.0.1");
  if (s->port <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
  s->host = fmt::format("127.0.0.1:{}", s->port);
  s->thread = std::thread([s] { s->http.listen_after_bind(); });
  // Until the loop runs a stop() would be lost and the destructor would wait for ever.
  for (int i = 0; i < 500 && !s->http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  log::line("audiostream", "serving session audio on 127.0.0.1:{}", s->port);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  state_->http.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int Server::port() const { return state_->port; }
std::string Server::origin() const { return fmt::format("http://127.0.0.1:{}", state_->port); }
std::string Server::base_url() const { return origin() + "/" + state_->token + "/"; }

}  // namespace parlix::session_audio
