/*
 * Serves scripted HTTP replies with httplib and keeps a record of what came in. A library thread
 * turns a request into a RecordedRequest, answer() stores it and picks the reply under the mutex,
 * and the handler then waits, drops, sends or streams outside that lock, so a slow reply does not
 * hold up others. The condition variable wakes both tests waiting for requests and handlers
 * sleeping through a delay. Drops and shutdown work on the sockets directly, found by their ports.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace parlix::testing {
namespace {

// Marks a multipart request whose Content-Type was renamed so the raw body is kept.
constexpr const char* kOriginalType = "X-Fake-Original-Content-Type";
constexpr std::size_t kServerThreads = 64;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A socket that is not IP gives -1, which equals no bound port, so shut_connections() passes over
// it.
int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

constexpr int kEveryClient = -1;

// Shuts the server side of the connection from client_port (of every connection, for
// kEveryClient), so the client sees the connection end without any answer and the server's
// thread that waits on it for a request sees it end.
void shut_connections(int server_port, int client_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // Besides the standard streams this skips "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // A listening socket has no peer, so it fails here and is left alone.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Client and server may share this process, so the direction matters: with the server on 40000
    // and a client on 51000, the server's end has local port 40000 and the client's end has 51000.
    // The socket is shut down but not closed, because the descriptor still belongs to the server's
    // thread; closing it here could let its number be reused under that thread.
    if (port_of(local) == server_port && (client_port == kEveryClient || port_of(peer) == client_port))
      shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "a%20b+c" becomes "a b c". A percent sign without two hex digits after it, as in "5%" or
    // "%4", is kept as it stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of key="value" (or key=value) in a header parameter list.
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto semi = header.find(';', pos);
    std::string_view item = header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The "=" must follow the key directly, so asking for "file" does not match "filename=...".
    if (item.starts_with(key) && item.size() > key.size() && item[key.size()] == '=') {
      std::string_view v = item.substr(key.size() + 1);
      // One pair of quotes is removed, so name="" yields an empty string, which differs from the
      // nullopt of a missing parameter.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

}  // namespace

// Stopping comes first: were the connections shut before it, a client could connect again in
// between and be held anew.
void stop_server(httplib::Server& server, int port) {
  server.stop();
  shut_connections(port, kEveryClient);
}

int closed_loopback_port() {
  // Bound once and never closed; without SO_REUSEADDR, so nobody else may bind it either.
  static const int port = [] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port field stays 0, so the kernel picks a free port and getsockname reads back which
    // one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    // An exception leaves the static uninitialised, so the next call tries again.
    if (!ok) throw std::runtime_error("closed_loopback_port: cannot bind 127.0.0.1");
    return static_cast<int>(ntohs(a.sin_port));
  }();
  return port;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Recorded names are already in lower case, so lowering the wanted one is enough. Of repeated
  // headers the first is returned.
  const std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    auto eq = item.find('=');
    // The name is decoded before it is compared. For "a=1&b", "b" gives an empty string and "c"
    // gives nullopt.
    if (percent_decode(item.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Walks from delimiter to delimiter; at the top of each round pos stands on the "--boundary" that
// opens a part. A body cut short yields the parts that were complete before the cut, and a request
// without a boundary yields none.
std::vector<RecordedPart> RecordedRequest::multipart() const {
  std::vector<RecordedPart> parts;
  const auto type = header("content-type");
  if (!type) return parts;
  const auto boundary = header_param(*type, "boundary");
  if (!boundary) return parts;
  const std::string delimiter = "--" + *boundary;
  std::string_view b = body;
  auto pos = b.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    // Two dashes straight after the delimiter mark the end of the whole body.
    if (b.substr(pos, 2) == "--") break;
    pos += 2;  // CRLF after the delimiter
    const auto head_end = b.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    // The CRLF before a delimiter belongs to the delimiter, so it is searched for together with
    // it. Data "x\r\n" is followed by "\r\n--boundary" and keeps its own line end.
    const auto next = b.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) break;
    RecordedPart part;
    std::string_view head = b.substr(pos, head_end - pos);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-disposition") {
          part.name = header_param(value, "name").value_or("");
          if (auto fn = header_param(value, "filename")) {
            part.file_name = *fn;
            part.has_file_name = true;
          }
        } else if (name == "content-type") {
          part.content_type = std::string(value);
        }
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    part.data = std::string(b.substr(head_end + 4, next - head_end - 4));
    parts.push_back(std::move(part));
    // Steps over that CRLF, so that pos is on the delimiter again.
    pos = next + 2;
  }
  return parts;
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(std::string body, int status) {
  Reply r = json(std::move(body), status);
  r.content_type = "text/plain";
  return r;
}

Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

Reply Reply::stream(std::vector<std::string> chunks, std::string content_type) {
  Reply r;
  r.chunks = std::move(chunks);
  r.content_type = std::move(content_type);
  return r;
}

namespace {

// The request as the tests see it: headers in lower case, without the server's own, and a
// multipart body's type as the client sent it.
RecordedRequest recorded(const httplib::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.body = req.body;
  rec.client_port = req.remote_port;
  const auto q = req.target.find('?');
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  const bool renamed = req.has_header(kOriginalType);
  for (const auto& [k, v] : req.headers) {
    const std::string key = lower(k);
    // The library adds these address and port entries to the headers itself; the client did not
    // send them.
    if (key == lower(kOriginalType) || key == "remote_addr" || key == "remote_port" || key == "local_addr" ||
        key == "local_port")
      continue;
    // This is the substitute type set before routing; the client's own is appended after the loop.
    if (renamed && key == "content-type") continue;
    rec.headers.emplace_back(key, v);
  }
  if (renamed) rec.headers.emplace_back("content-type", req.get_header_value(kOriginalType));
  return rec;
}

}  // namespace

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {
  auto& svr = *server_;
  // The app keeps connections to its services open and busy (keep-alive pings, streams), and
  // every kept connection holds one of the server's threads; with the library's few threads a
  // new request could wait behind them for longer than a test waits.
  svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // A low limit would make the server close kept connections by itself, and connection_count()
  // would then count the reconnects.
  svr.set_keep_alive_max_count(1000);
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // Keep multipart bodies raw: the server would otherwise parse them and lose their order.
    auto& r = const_cast<httplib::Request&>(req);
    auto it = r.headers.find("Content-Type");
    if (it != r.headers.end() && lower(it->second).starts_with("multipart/form-data")) {
      // Copied first, because erasing the entry invalidates the iterator.
      const std::string original = it->second;
      r.headers.erase(it);
      r.headers.emplace("Content-Type", "application/octet-stream");
      r.headers.emplace(kOriginalType, original);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Reply reply = answer(recorded(req));
    // The gate and the delay are waited for after answer() has returned, thus without the mutex. A
    // wait that fails turns the reply into a dropped connection.
    if (reply.gate && !reply.gate->wait(std::chrono::seconds(30))) reply.drop = true;
    if (reply.delay.count() > 0 && !sleep_unless_stopping(reply.delay)) reply.drop = true;
    if (reply.drop) {
      shut_connections(port_, req.remote_port);
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.chunks.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // The provider runs after this handler has returned, so it holds its own copy of the reply.
    res.set_chunked_content_provider(reply.content_type, [this, reply](std::size_t, httplib::DataSink& sink) {
      for (const auto& piece : reply.chunks) {
        if (!sleep_unless_stopping(reply.chunk_delay)) return false;
        if (!sink.write(piece.data(), piece.size())) return false;
      }
      // Returning false without done() leaves out the final chunk, so the client can tell that the
      // body was cut.
      if (reply.cut_after_chunks) return false;
      sink.done();
      return true;
    });
  };
  // The library's routing lets any path through; answer() does the matching, on the exact method
  // and path.
  svr.Get(".*", handle);
  svr.Post(".*", handle);
  svr.Put(".*", handle);
  svr.Patch(".*", handle);
  svr.Delete(".*", handle);
  svr.Options(".*", handle);
  // Binding happens before the thread starts, so port_ is set before a handler can read it.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the listening loop has started is lost and the join would hang, so the
  // server is only handed out once it is serving.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set and announced before the server stops: handlers asleep in a delay wake and give up, and
    // the join need not wait the delay out.
    stopping_ = true;
  }
  changed_.notify_all();
  stop_server(*server_, port_);
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // A second call for the same method and path replaces the earlier handler, also while the server
  // is running.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
  // Copies of a std::function share what these pointers refer to, so the count goes on whichever
  // copy is called.
  auto next = std::make_shared<std::size_t>(0);
  auto list = std::make_shared<std::vector<Reply>>(std::move(replies));
  on(std::move(method), std::move(path), [next, list](const RecordedRequest&) {
    // Called under the server's mutex, so the counter needs no lock of its own.
    const std::size_t i = std::min(*next, list->size() - 1);
    ++*next;
    return (*list)[i];
  });
}

void FakeHttpServer::keep_requests(bool keep) {
  std::lock_guard lock(mutex_);
  keep_requests_ = keep;
}

// The request is stored before its reply is sent, so a client that has its answer can already be
// found in requests(), unrouted ones included. The handler runs with the mutex held and must not
// call members that lock it, such as on() or requests(): the mutex is not recursive.
Reply FakeHttpServer::answer(const RecordedRequest& req) {
  std::lock_guard lock(mutex_);
  if (keep_requests_) requests_.push_back(req);
  changed_.notify_all();
  auto it = routes_.find({req.method, req.path});
  if (it == routes_.end()) return Reply::text("no route", 404);
  return it->second(req);
}

bool FakeHttpServer::sleep_unless_stopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // True when the full time has passed, false when the server is stopping. Even a zero wait checks
  // the flag, so a stream without chunk delays also ends.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts everything recorded since the start, not since this call, so it returns at once when n
  // are already there. Requests answered while keeping is off do not count.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  std::set<int> ports;
  // A kept connection has the same client port throughout: ports 51000, 51000 and 51002 count as
  // two connections.
  for (const auto& r : requests_) ports.insert(r.client_port);
  return ports.size();
}

}  // namespace parlix::testing
