#pragma once
// The session-audio server: the web view cannot play <audio> from a custom scheme, so the page
// plays session files from a loopback HTTP server on 127.0.0.1. It listens on a random port and
// answers only below a random per-run token ("http://127.0.0.1:PORT/TOKEN/<percent-encoded
// absolute path>"), only with the Host it was given, only GET and HEAD, and only files inside
// the storage folder. Byte ranges are streamed from the file, never read whole.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace parlix::session_audio {

// Where the files may come from; asked anew for every request (the setting may change).
using StorageDir = std::function<std::filesystem::path()>;

class Server {
 public:
  // page_origin: the origin allowed to read the answers ("parlix://localhost").
  static std::expected<std::unique_ptr<Server>, std::string> create(StorageDir storage_dir, std::string page_origin);
  ~Server();  // stops listening and waits for the requests in flight
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // "http://127.0.0.1:PORT/TOKEN/": a file's URL is this followed by its percent-encoded path.
  std::string base_url() const;

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace parlix::session_audio
