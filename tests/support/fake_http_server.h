#pragma once
// A fake HTTP server on 127.0.0.1 with an ephemeral port, for the outside services. It records
// every request (method, path, query, headers, raw body, client port) and answers each route
// with a scripted reply: a status and body, a chunked stream, a delay, or a dropped connection.
// Routes not scripted get 404 "no route". Thread-safe; stops, shuts the connections it holds
// and joins in its destructor, at once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"

namespace httplib {
class Server;
}

namespace parlix::testing {

struct RecordedPart {
  std::string name{};
  std::string file_name{};     // empty when the part has none
  std::string content_type{};  // empty when the part has none
  std::string data{};
  bool has_file_name = false;
};

struct RecordedRequest {
  std::string method{};
  std::string path{};                                          // without the query
  std::string query{};                                         // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers{};  // names in lower case
  std::string body;                                            // exactly as received (multipart bodies included)
  int client_port = 0;

  std::optional<std::string> header(std::string_view name) const;
  // The multipart/form-data parts of the raw body, in the order they were sent.
  std::vector<RecordedPart> multipart() const;
  // The value of a query parameter, percent-decoded.
  std::optional<std::string> query_param(std::string_view name) const;
};

// Holds the replies that carry it until the test opens it, so a test decides when an answer
// arrives without timing it.
class ReplyGate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // False when the limit passed first.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // before anything is answered
  // Non-empty: the body is sent with chunked transfer encoding, one chunk per piece, waiting
  // chunk_delay before each.
  std::vector<std::string> chunks{};
  std::chrono::milliseconds chunk_delay{0};
  bool cut_after_chunks = false;      // end the connection without the final chunk
  bool drop = false;                  // close the connection without any answer
  std::shared_ptr<ReplyGate> gate{};  // answered once it opens (dropped when it stays shut 30 s)

  static Reply json(std::string body, int status = 200);
  static Reply text(std::string body, int status = 200);
  static Reply dropped();
  static Reply stream(std::vector<std::string> chunks, std::string content_type = "text/event-stream");
};

// Stops `server`, which listens on `port` of 127.0.0.1, and shuts the connections it holds: its
// threads end at once instead of waiting out a kept connection's idle time (5 s), which the
// clients of the app keep open.
void stop_server(httplib::Server& server, int port);

// A port on 127.0.0.1 that nothing listens on (a connection there is refused). It stays bound,
// without listening, until the process ends, so no other server (of this test or of another
// one running beside it) can take it meanwhile.
int closed_loopback_port();

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Every request to method and path (exact, without query) gets this reply / the handler's.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // Successive requests get successive replies; the last one repeats.
  void on_sequence(std::string method, std::string path, std::vector<Reply> replies);

  // Off: requests are answered but not kept (a long benchmark would hold every upload).
  void keep_requests(bool keep);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Waits until at least n requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = kWaitBound) const;
  // Distinct client connections that carried the recorded requests.
  std::size_t connection_count() const;

 private:
  Reply answer(const RecordedRequest& req);
  bool sleep_unless_stopping(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_{};
  std::thread thread_{};
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool keep_requests_ = true;
  std::vector<RecordedRequest> requests_{};
  std::map<std::pair<std::string, std::string>, Handler> routes_{};
};

}  // namespace parlix::testing
