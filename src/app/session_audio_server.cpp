#include "app/session_audio_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/session_audio.h"
#include "base/http_status.h"
#include "base/log.h"
#include "base/random_token.h"
#include "base/text.h"

namespace parlix::session_audio {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A request's head (request line and headers) must be complete within this many bytes...
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// ...and arrive within this time of the connection opening or the previous answer ending, so a
// silent or trickling client holds nothing but its socket for long.
constexpr auto kHeadTimeout = std::chrono::seconds(5);
// An answer whose reader takes nothing for this long is abandoned.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Open connections at most; a new one beyond it displaces the longest-waiting idle one, so a
// crowd of idle sockets can never lock a real request out.
constexpr std::size_t kMaxConnections = 256;
constexpr auto kDrainTime = std::chrono::seconds(1);

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
};

// The head up to (not including) the blank line; none when it is not HTTP/1.x.
std::optional<Request> parse_head(std::string_view head) {
  Request r;
  std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  if (r.method.empty() || r.target.empty() || (r.version != "HTTP/1.1" && r.version != "HTTP/1.0")) return std::nullopt;
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view field =
        head.substr(start, eol == std::string_view::npos ? head.size() - start : eol - start);
    if (field.empty()) continue;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name(field.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::move(name), std::string(value));
  }
  return r;
}

// What one request is answered with: the head, a small body, and the part of a file to stream.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Fd file;
  std::uint64_t file_start = 0;
  std::uint64_t file_length = 0;
};

Answer refusal(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::move(body);
  return a;
}

struct Connection {
  Fd socket;
  std::string in;   // bytes received and not yet taken as a request
  std::string out;  // head and body still to send
  Fd file;          // the file part still to stream after `out`
  std::uint64_t file_offset = 0;
  std::uint64_t file_left = 0;
  bool writing = false;
  bool close_after = false;
  // Answered and shut for writing: what the client still sends is read and dropped for a
  // moment, so closing with unread bytes does not reset the connection before it read the answer.
  bool draining = false;
  SteadyClock::time_point deadline;
};

}  // namespace

struct Server::State {
  StorageDir storage_dir;
  std::string page_origin;
  std::string token = random_token();
  std::string host;  // "127.0.0.1:PORT", the only Host answered
  int port = 0;
  Fd listener;
  Fd wake;  // an eventfd: written once to stop the loop
  std::thread thread;

  Answer answer(const Request& req) const;
  // Takes one complete request head from the input, if there is one, and starts its answer.
  void take_request(Connection& c) const;
  // Reads, answers and times out one connection after a poll; false when it is to be dropped.
  bool serve(Connection& c, short revents, SteadyClock::time_point now) const;
  // Takes every connection waiting on the listener.
  void accept_waiting(std::list<Connection>& connections) const;
  void run();
};

Answer Server::State::answer(const Request& req) const {
  const std::string* host_header = req.header("host");
  if (!host_header || *host_header != host) return refusal(403, "Access denied");
  if (req.method != "GET" && req.method != "HEAD") {
    Answer a = refusal(405, "Method not allowed");
    a.headers.emplace_back("Allow", "GET, HEAD");
    return a;
  }
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  const std::string prefix = "/" + token + "/";
  if (!target.starts_with(prefix)) return refusal(404, "Not found");
  // The token guards the server for this run: the log gets the request without it.
  log::line("audiostream", "Request URI: /***/{}", target.substr(prefix.size()));
  const std::string requested = decode_path(target.substr(prefix.size()));

  auto file_path = resolve_inside(requested, storage_dir());
  if (!file_path) return refusal(403, "Access denied");
  Fd file(::open(file_path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) {
    const std::string why = std::strerror(errno);
    log::line("audiostream", "Error opening {}: {}", text::debug_quoted(file_path->string()), why);
    return refusal(404, "File not found: " + why);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refusal(404, "File not found: not a regular file");
  const std::string type(content_type(requested));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  Answer a;
  if (length == 0) {
    a.headers.emplace_back("Content-Type", type);
    return a;
  }
  const std::string* range_header = req.header("range");
  const ByteRange range = range_header ? parse_range(*range_header, length) : ByteRange{};
  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.headers.emplace_back("Access-Control-Allow-Origin", page_origin);
  switch (range.kind) {
    case ByteRange::Kind::unsatisfiable:
      a.status = 416;
      a.headers.emplace_back("Content-Range", fmt::format("bytes */{}", length));
      return a;
    case ByteRange::Kind::whole: a.file_length = length; break;
    case ByteRange::Kind::part:
      a.status = 206;
      a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.end, length));
      a.file_start = range.start;
      a.file_length = range.end - range.start + 1;
      break;
  }
  a.headers.emplace_back("Content-Type", type);
  a.file = std::move(file);
  return a;
}

namespace {

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Puts the answer to `req` into the connection's output.
void start_answer(Connection& c, const Request& req, Answer a) {
  const std::string* connection = req.header("connection");
  const bool keep = req.version == "HTTP/1.1" ? !(connection && text::to_lower(*connection) == "close")
                                              : (connection && text::to_lower(*connection) == "keep-alive");
  c.close_after = c.close_after || !keep;
  const bool head_only = req.method == "HEAD";
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, http::reason_phrase(a.status));
  for (const auto& [k, v] : a.headers) out += fmt::format("{}: {}\r\n", k, v);
  out += fmt::format("Content-Length: {}\r\n", a.file.fd >= 0 ? a.file_length : a.body.size());
  out += c.close_after ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  if (!head_only) out += a.body;
  c.out = std::move(out);
  if (!head_only && a.file.fd >= 0) {
    c.file = std::move(a.file);
    c.file_offset = a.file_start;
    c.file_left = a.file_length;
  }
  c.writing = true;
  c.deadline = SteadyClock::now() + kWriteTimeout;
}

}  // namespace

void Server::State::take_request(Connection& c) const {
  const std::size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos && c.in.size() <= kMaxHeadBytes) return;
  const Request plain{"GET", "/", "HTTP/1.1", {}};
  if (end == std::string::npos || end > kMaxHeadBytes) {
    c.close_after = true;
    return start_answer(c, plain, refusal(400, "Request head too large"));
  }
  auto req = parse_head(std::string_view(c.in).substr(0, end));
  // Requests with a body are not answered here; anything after the head is the next request.
  c.in.erase(0, end + 4);
  if (!req) {
    c.close_after = true;
    return start_answer(c, plain, refusal(400, "Bad request"));
  }
  if (req->header("content-length") || req->header("transfer-encoding")) c.close_after = true;
  start_answer(c, *req, answer(*req));
}

namespace {

// Sends what it can without blocking. False when the connection is finished or broken.
bool pump(Connection& c) {
  std::array<char, kChunk> buffer;
  while (true) {
    if (c.out.empty() && c.file_left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(c.file_left, buffer.size()));
      const ssize_t got = ::pread(c.file.fd, buffer.data(), want, static_cast<off_t>(c.file_offset));
      if (got <= 0) {
        log::line("audiostream", "read failed at byte {}", c.file_offset);
        return false;  // the answer ends short rather than send anything that was not read
      }
      c.out.assign(buffer.data(), static_cast<std::size_t>(got));
      c.file_offset += static_cast<std::uint64_t>(got);
      c.file_left -= static_cast<std::uint64_t>(got);
    }
    if (c.out.empty()) break;
    const ssize_t sent = ::send(c.socket.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.out.erase(0, static_cast<std::size_t>(sent));
    c.deadline = SteadyClock::now() + kWriteTimeout;
  }
  // Done with this answer.
  c.file.reset();
  c.writing = false;
  if (c.close_after) {
    ::shutdown(c.socket.fd, SHUT_WR);
    c.draining = true;
    c.in.clear();
    c.deadline = SteadyClock::now() + kDrainTime;
    return true;
  }
  c.deadline = SteadyClock::now() + kHeadTimeout;
  return true;
}

}  // namespace

namespace {

// What the loop waits on: the wake-up, the listener, then each connection in `order`.
void watch(std::list<Connection>& connections, const Fd& wake, const Fd& listener, std::vector<pollfd>& fds,
           std::vector<std::list<Connection>::iterator>& order) {
  fds.clear();
  order.clear();
  fds.push_back({wake.fd, POLLIN, 0});
  fds.push_back({listener.fd, POLLIN, 0});
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    fds.push_back({it->socket.fd, static_cast<short>(it->writing ? POLLOUT : POLLIN), 0});
    order.push_back(it);
  }
}

// Until the first connection's deadline (at most a minute), or no end when there is none.
int poll_timeout(const std::list<Connection>& connections) {
  auto next_deadline = SteadyClock::time_point::max();
  for (const auto& c : connections) next_deadline = std::min(next_deadline, c.deadline);
  if (next_deadline == SteadyClock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 60'000));
}

// Reads what the connection sent (dropped while it drains); false once it is closed or broken.
bool receive(Connection& c) {
  char buf[4096];
  const ssize_t n = ::recv(c.socket.fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (n > 0 && !c.draining) c.in.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Makes room for one more connection by dropping the idle one that has waited longest for its
// request; false when every one is being answered.
bool make_room(std::list<Connection>& connections) {
  auto idle = connections.end();
  for (auto it = connections.begin(); it != connections.end(); ++it)
    if ((!it->writing || it->draining) && (idle == connections.end() || it->deadline < idle->deadline)) idle = it;
  if (idle == connections.end()) return false;
  connections.erase(idle);
  return true;
}

}  // namespace

bool Server::State::serve(Connection& c, short revents, SteadyClock::time_point now) const {
  bool keep = true;
  if (revents & (POLLERR | POLLNVAL)) {
    keep = false;
  } else if (!c.writing && (revents & (POLLIN | POLLHUP))) {
    keep = receive(c);
  }
  if (c.draining) return keep && c.deadline > now;
  // Answer what is there: the request these bytes completed and any sent right behind it,
  // until one answer waits for room in the socket.
  while (keep) {
    if (!c.writing) {
      take_request(c);
      if (!c.writing) break;  // no complete request yet
    }
    keep = pump(c);
    if (keep && c.writing) break;
  }
  return keep && c.deadline > now;
}

void Server::State::accept_waiting(std::list<Connection>& connections) const {
  while (true) {
    Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (accepted.fd < 0) break;
    if (connections.size() >= kMaxConnections && !make_room(connections)) continue;  // refused
    Connection c;
    c.socket = std::move(accepted);
    c.deadline = SteadyClock::now() + kHeadTimeout;
    connections.push_back(std::move(c));
  }
}

void Server::State::run() {
  std::list<Connection> connections;
  std::vector<pollfd> fds;
  std::vector<std::list<Connection>::iterator> order;
  while (true) {
    watch(connections, wake, listener, fds, order);
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout(connections));
    if (ready < 0 && errno != EINTR) {
      log::line("audiostream", "poll failed: {}", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    const auto now = SteadyClock::now();
    for (std::size_t i = 0; i < order.size(); ++i)
      if (!serve(*order[i], fds[i + 2].revents, now)) connections.erase(order[i]);
    if (fds[1].revents & POLLIN) accept_waiting(connections);
  }
}

std::expected<std::unique_ptr<Server>, std::string> Server::create(StorageDir storage_dir, std::string page_origin) {
  auto state = std::make_unique<State>();
  state->storage_dir = std::move(storage_dir);
  state->page_origin = std::move(page_origin);
  State* s = state.get();
  s->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  s->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (s->listener.fd < 0 || s->wake.fd < 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s->listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listener.fd, SOMAXCONN) != 0 ||
      ::getsockname(s->listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      !set_nonblocking(s->listener.fd)) {
    return std::unexpected(std::string("cannot listen on 127.0.0.1"));
  }
  s->port = ntohs(addr.sin_port);
  s->host = fmt::format("127.0.0.1:{}", s->port);
  s->thread = std::thread([s] { s->run(); });
  log::line("audiostream", "serving session audio on 127.0.0.1:{}", s->port);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  const std::uint64_t one = 1;
  if (::write(state_->wake.fd, &one, sizeof one) < 0) log::line("audiostream", "stop signal failed");
  if (state_->thread.joinable()) state_->thread.join();
}

int Server::port() const { return state_->port; }
std::string Server::origin() const { return fmt::format("http://127.0.0.1:{}", state_->port); }
std::string Server::base_url() const { return origin() + "/" + state_->token + "/"; }

}  // namespace parlix::session_audio
