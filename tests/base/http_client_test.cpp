/*
 * These tests drive the HTTP client against small servers on the loopback address and check both
 * sides: the result the caller gets and the request the server recorded. An answer with any of the
 * statuses tried here, 302 and 403 included, is a result, while a call without a complete answer
 * is an error with a kind. Around that they cover time-outs, stopping a call, reuse of
 * connections, streamed bodies in both directions, refusal of an unverified certificate and the
 * client shared by the process.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace parlix::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;

std::unique_ptr<HttpClient> make_client(ClientOptions o = {}) {
  auto c = HttpClient::create(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Each test gets its own server and client, so request and connection counts start at zero. The
// client is declared last and therefore destroyed first, while the server is still up.
class HttpClientTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  std::unique_ptr<HttpClient> client = make_client();
  std::string url(std::string_view path) const { return server.base_url() + std::string(path); }
};

TEST_F(HttpClientTest, SendsJsonAndReadsTheReply) {
  server.on("POST", "/chat", Reply::json(R"({"ok":true})", 201));
  // Only the authorization header is given here; the content type seen by the server comes from
  // the kind of body.
  Request req{.method = Method::post,
              .url = url("/chat"),
              .headers = {{"Authorization", "Bearer k"}},
              .body = JsonBody{R"({"a":1})"}};
  auto r = client->send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->header("Content-Type").value_or(""), "application/json");
  const auto got = server.requests_to("/chat");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].header("content-type").value_or(""), "application/json");
  EXPECT_EQ(got[0].header("authorization").value_or(""), "Bearer k");
  // With an Expect header the client would ask the server for leave before it sends the body,
  // which can cost a wait.
  EXPECT_FALSE(got[0].header("expect").has_value());
}

TEST_F(HttpClientTest, SendsFormAndMultipartBodiesInOrder) {
  server.on("POST", "/token", Reply::json("{}"));
  server.on("POST", "/upload", Reply::json("{}"));
  ASSERT_TRUE(client->send({.method = Method::post,
                            .url = url("/token"),
                            .body = FormBody{{{"client_id", "a b"}, {"grant_type", "refresh_token"}}}}));
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // That byte and 0xFF show that file data passes through unchanged.
  const std::string bytes("RIFF\0\x01\xff", 7);
  // An empty file name makes a part a plain field, sent with no file name and no content type. A
  // field with an empty value is still sent.
  ASSERT_TRUE(client->send(
      {.method = Method::post,
       .url = url("/upload"),
       .body = MultipartBody{
           {{"file", bytes, "clip.wav", "audio/wav"}, {"model", "whisper-1", "", ""}, {"prompt", "", "", ""}}}}));
  const auto form = server.requests_to("/token").at(0);
  // A blank in a form value is written as %20 and not as a plus sign.
  EXPECT_EQ(form.body, "client_id=a%20b&grant_type=refresh_token");
  EXPECT_EQ(form.header("content-type").value_or(""), "application/x-www-form-urlencoded");

  const auto parts = server.requests_to("/upload").at(0).multipart();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].file_name, "clip.wav");
  EXPECT_EQ(parts[0].content_type, "audio/wav");
  EXPECT_EQ(parts[0].data, bytes);
  EXPECT_EQ(parts[1].name, "model");
  EXPECT_EQ(parts[1].data, "whisper-1");
  EXPECT_FALSE(parts[1].has_file_name);
  EXPECT_EQ(parts[1].content_type, "");
  EXPECT_EQ(parts[2].name, "prompt");
  EXPECT_EQ(parts[2].data, "");
}

TEST_F(HttpClientTest, TransportFailuresHaveKinds) {
  // The lambda is called on the spot and only serves to set the delay on the reply before it is
  // registered.
  server.on("GET", "/slow", [] {
    Reply r = Reply::json("{}");
    r.delay = 2s;
    return r;
  }());
  server.on("GET", "/drop", Reply::dropped());
  auto quick = make_client({.connect_timeout = 1000ms, .request_timeout = 200ms});
  // The kind tells how far a call came. No listener on the port gives connect, and a connection
  // dropped without an answer gives send. An address that is empty, has no host or is not HTTP
  // gives other.
  struct Case {
    std::string name;
    std::string url;
    TransportKind kind;
  } cases[] = {
      {"time-out", url("/slow"), TransportKind::timeout},
      {"refused", fmt::format("http://127.0.0.1:{}/x", testing::closed_loopback_port()), TransportKind::connect},
      {"dropped", url("/drop"), TransportKind::send},
      {"empty url", "", TransportKind::other},
      {"path only", "/audio/transcriptions", TransportKind::other},
      {"not http", "file:///etc/passwd", TransportKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = quick->send({.url = c.url});
    ASSERT_FALSE(r.has_value()) << r->status;
    EXPECT_EQ(code(r.error().kind), code(c.kind)) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    // The limit lies below the two seconds of the slow reply, so the time-out case cannot pass by
    // waiting for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
}

// The refused port of the test above is held for the whole run: a server started meanwhile
// (by this program or one beside it, with SO_REUSEADDR as servers set it) cannot take it.
TEST(ClosedLoopbackPort, StaysRefusedAndCannotBeTaken) {
  const int port = testing::closed_loopback_port();
  // Asking again gives the same port, so tests can share it.
  EXPECT_EQ(testing::closed_loopback_port(), port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // The result is kept so that the socket can be closed before a failing check leaves the test.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  EXPECT_FALSE(bound);
  auto r = make_client({.connect_timeout = 1000ms})->send({.url = fmt::format("http://127.0.0.1:{}/x", port)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(code(r.error().kind), code(TransportKind::connect)) << r.error().message;
}

TEST_F(HttpClientTest, RedirectIsAnAnswerNotFollowed) {
  server.on("GET", "/moved", [&] {
    Reply r = Reply::text("see there", 302);
    r.headers = {{"Location", url("/target")}};
    return r;
  }());
  auto r = client->send({.url = url("/moved")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "see there");
  // The Location header points back at this server, so a client that followed it would show up in
  // the request record.
  EXPECT_TRUE(server.requests_to("/target").empty());
}

TEST_F(HttpClientTest, PerRequestTimeoutReplacesTheClients) {
  Reply slow = Reply::json("{}");
  slow.delay = 400ms;
  server.on("GET", "/slow", slow);
  // The reply takes 400 ms, so the limit of 100 ms on this request ends it. The later call without
  // a limit succeeds on the same client, which shows that the limit was not kept.
  auto r = client->send({.url = url("/slow"), .timeout = 100ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportKind::timeout);
  EXPECT_TRUE(client->send({.url = url("/slow")}).has_value());
}

TEST_F(HttpClientTest, StopTokenFreesTheCallerAtOnce) {
  // The reply would come after two minutes; a call that ends within one did not wait for it,
  // however loaded the machine.
  Reply slow = Reply::json("{}");
  slow.delay = 120s;
  server.on("GET", "/slow", slow);
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waiting for the request to arrive makes sure that the stop hits a call in progress and not
    // one that has yet to begin.
    server.wait_for_requests(1);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client->send({.url = url("/slow")}, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportKind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  std::stop_source already;
  // A token that is already stopped ends the call before anything is sent, so the server still
  // counts one request.
  already.request_stop();
  auto none = client->send({.url = url("/slow")}, already.get_token());
  EXPECT_EQ(none.error().kind, TransportKind::cancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, PooledConnectionsAreReusedAndOneShotClientsAreNot) {
  server.on("GET", "/models", Reply::json("[]"));
  auto first = client->send({.url = url("/models")});
  auto second = client->send({.url = url("/models")});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->new_connections, 1);
  // The second call finds the connection of the first one idle and opens none.
  EXPECT_EQ(second->new_connections, 0);
  EXPECT_EQ(server.connection_count(), 1u);

  auto fresh = one_shot_client();
  ASSERT_TRUE(fresh.has_value());
  // This client opens its own connection although the other client holds an idle one to the same
  // server.
  auto third = (*fresh)->send({.url = url("/models")});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->new_connections, 1);
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(HttpClientTest, ConcurrentRequestsAllComplete) {
  Reply r = Reply::json("{}");
  r.delay = 100ms;
  server.on("GET", "/x", r);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      // All threads use the one client of the fixture, so this also checks that calls to it may
      // overlap.
      if (auto got = client->send({.url = url("/x")}); got && got->status == 200) ++ok;
    });
  // Clearing the list destroys the threads, which joins them, so the count is final when it is
  // read.
  threads.clear();
  EXPECT_EQ(ok.load(), 6);
}

TEST_F(HttpClientTest, StreamedBodyArrivesInPiecesOnTheCallingThread) {
  Reply s = Reply::stream({"data: one\n\n", "data: two\n\n", "data: three\n\n"});
  s.chunk_delay = 200ms;
  server.on("POST", "/stream", s);
  server.on("POST", "/denied", Reply::json(R"({"error":"no"})", 403));
  // Pieces have to arrive on the thread that called send, which is why the callback may change the
  // locals below without a lock.
  const auto caller = std::this_thread::get_id();
  std::string seen;
  int pieces = 0;
  std::optional<std::chrono::steady_clock::time_point> first_piece;
  Request req{.method = Method::post, .url = url("/stream"), .body = JsonBody{"{}"}};
  req.on_body_piece = [&](std::string_view p) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen += p;
    if (!first_piece) first_piece = std::chrono::steady_clock::now();
    ++pieces;
    return true;
  };
  auto r = client->send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(seen, "data: one\n\ndata: two\n\ndata: three\n\n");
  // The first piece reaches the caller while the server still has two chunks to send (a busy
  // machine may hand over the later ones together, so the count alone proves nothing).
  EXPECT_GE(pieces, 1);
  ASSERT_TRUE(first_piece.has_value());
  // Two chunks follow the first, 200 ms apart. A client that gathered the whole body before
  // handing it over would leave almost no time between the first piece and the return.
  EXPECT_GE(std::chrono::steady_clock::now() - *first_piece, 200ms);
  // What went to the callback is not kept in the response a second time.
  EXPECT_TRUE(r->body.empty());

  // The callback is still set, but the body of a refused request goes into the response, where the
  // caller can read the error as a whole.
  req.url = url("/denied");
  seen.clear();
  r = client->send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"error":"no"})");
  EXPECT_TRUE(seen.empty());

  req.url = url("/stream");
  // Returning false ends the transfer, and the call reports it with the same kind as a stop
  // through a token.
  req.on_body_piece = [](std::string_view) { return false; };
  r = client->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportKind::cancelled);
}

TEST_F(HttpClientTest, CutStreamIsAFailure) {
  Reply s = Reply::stream({"data: one\n\n"});
  // The connection ends after one chunk, without the proper end of the body. Taken for success, it
  // would pass a shortened answer off as a whole one.
  s.cut_after_chunks = true;
  server.on("GET", "/stream", s);
  Request req{.url = url("/stream")};
  req.on_body_piece = [](std::string_view) { return true; };
  auto r = client->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportKind::other) << r.error().message;
}

class HttpFileBodyTest : public testing::TempHome {};

TEST_F(HttpFileBodyTest, FileBodyIsStreamedWithProgress) {
  FakeHttpServer server;
  server.on("POST", "/upload", Reply::json("{}"));
  const std::string content(300000, 'x');
  const auto path = write_file("audio.mp3", content);
  auto client = make_client();
  std::uint64_t last_sent = 0, last_total = 0;
  Request req{.method = Method::post, .url = server.base_url() + "/upload", .body = FileBody{path, "audio/mpeg"}};
  req.on_upload_progress = [&](std::uint64_t sent, std::uint64_t total) {
    // Progress never goes back, but the same amount may be reported twice.
    EXPECT_GE(sent, last_sent);
    last_sent = sent;
    last_total = total;
  };
  auto r = client->send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto got = server.requests_to("/upload").at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, content);
  EXPECT_EQ(got.header("content-type").value_or(""), "audio/mpeg");
  // The last report has to reach the full 300000 bytes, or a progress display would stop short of
  // the end.
  EXPECT_EQ(last_total, content.size());
  EXPECT_EQ(last_sent, content.size());

  // A body file that is not there makes the call fail with an error instead of sending an empty
  // body.
  auto missing = client->send({.method = Method::put,
                               .url = server.base_url() + "/upload",
                               .body = FileBody{root() / "nope.mp3", "audio/mpeg"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, TransportKind::other);
}

}  // namespace
}  // namespace parlix::http

namespace parlix::http {
namespace {

class HttpTlsTest : public testing::TempHome {};

// A server whose certificate no authority signed: the client must refuse it while connecting.
TEST_F(HttpTlsTest, UnverifiedCertificateIsRefused) {
  const auto cert = root() / "cert.pem", key = root() / "key.pem";
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' >/dev/null 2>&1",
      key.string(), cert.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // Binding comes before the listener thread so that the port is known when the address is built.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread listener([&] { server.listen_after_bind(); });
  auto client = make_client();
  auto r = client->send({.url = fmt::format("https://127.0.0.1:{}/", port)});
  // The server is stopped before the checks because the listener is joined on leaving the test,
  // and a failed check that left earlier would wait for it forever.
  server.stop();
  ASSERT_FALSE(r.has_value());
  // The handshake is part of connecting, so a refused certificate has the same kind as a refused
  // port.
  EXPECT_EQ(r.error().kind, TransportKind::connect) << r.error().message;
}

}  // namespace
}  // namespace parlix::http

namespace parlix::http {
namespace {

TEST(SharedHttpClient, OneClientWithTheStandardSettings) {
  HttpClient* seen[4] = {};
  {
    // The block ends by joining the threads, so all four pointers are written before they are
    // compared.
    std::vector<std::jthread> threads;
    // The threads may all ask for the client at once, and still they must get the same one. Each
    // writes to its own slot, so the slots need no lock.
    for (auto& s : seen) threads.emplace_back([&s] { s = &HTTP_CLIENT(); });
  }
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  const auto& o = seen[0]->options();
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(o.request_timeout, std::chrono::seconds(60));
  EXPECT_EQ(o.idle_lifetime, std::chrono::seconds(90));
  EXPECT_EQ(o.keepalive_idle, std::chrono::seconds(30));
  EXPECT_EQ(o.keepalive_interval, std::chrono::seconds(10));
  EXPECT_TRUE(o.keepalive);
}

}  // namespace
}  // namespace parlix::http
