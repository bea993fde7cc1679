/*
 * Checks how an HTTP outcome becomes one failure value. A status alone is classified by
 * status_kind, while failure_of takes a response, a transport error or a whole send result and
 * fills in kind, status and body. The first two tests run hand-made values through tables. The
 * last one sends requests through HttpClient to a fake server, so that the transport error under
 * test is one the client built itself. A result that is a success converts to an empty failure.
 */
#include "base/http_failure.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace parlix::http {
namespace {

using testing::FakeHttpServer;
using testing::Reply;

// The rows sit on the edges of the ranges: 599 still counts as server_busy but 600 is
// unexpected_status, and so is a redirect such as 302. Within the 400s, 408 gets the general
// client_error while 413 and 429 have kinds of their own.
TEST(HttpFailure, StatusKinds) {
  const std::pair<int, FailureKind> table[] = {
      {400, FailureKind::bad_request},  {401, FailureKind::unauthorized},      {403, FailureKind::unauthorized},
      {404, FailureKind::not_found},    {408, FailureKind::client_error},      {413, FailureKind::too_large},
      {429, FailureKind::rate_limited}, {500, FailureKind::server_busy},       {503, FailureKind::server_busy},
      {599, FailureKind::server_busy},  {302, FailureKind::unexpected_status}, {600, FailureKind::unexpected_status},
  };
  for (const auto& [status, kind] : table) {
    SCOPED_TRACE(status);
    EXPECT_EQ(status_kind(status), kind);
    const auto failure = failure_of(Response{.status = status, .body = "b"});
    EXPECT_EQ(failure.kind, kind);
    EXPECT_EQ(failure.status, status);
    EXPECT_EQ(failure.body, "b");
  }
  // Wrapped in an expected on purpose: a bare Response picks the overload used above, which
  // returns a failure directly and cannot say that there is none.
  EXPECT_FALSE(failure_of(std::expected<Response, TransportError>(Response{.status = 204})));
}

TEST(HttpFailure, TransportKindsAndTheStatusThatArrivedFirst) {
  struct Case {
    TransportError error;
    FailureKind kind;
    int status;
    std::string text;
    bool transient;
  } cases[] = {
      {{TransportKind::timeout, "slow"}, FailureKind::timeout, 0, "timeout: slow", true},
      {{TransportKind::connect, "refused"}, FailureKind::network, 0, "network: refused", true},
      {{TransportKind::send, "reset"}, FailureKind::network, 0, "network: reset", true},
      {{TransportKind::cancelled, "request cancelled"},
       FailureKind::cancelled,
       0,
       "cancelled: request cancelled",
       false},
      {{TransportKind::other, "bad url"}, FailureKind::other, 0, "other: bad url", false},
      // A success status says nothing about why the body broke off.
      {{TransportKind::other, "cut", 200, "part"}, FailureKind::other, 0, "other: cut", false},
      // Once a failure status has arrived it decides, whatever became of the body.
      {{TransportKind::other, "cut", 503, "part"}, FailureKind::server_busy, 503, "server_busy: cut", true},
      {{TransportKind::timeout, "slow body", 429, ""}, FailureKind::rate_limited, 429, "rate_limited: slow body", true},
      {{TransportKind::cancelled, "request cancelled", 503, ""},
       FailureKind::cancelled,
       0,
       "cancelled: request cancelled",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto failure = failure_of(c.error);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.status, c.status);
    EXPECT_EQ(failure.with_code(), c.text);
    EXPECT_EQ(is_transient(failure.kind), c.transient);
    // The account service's and cloud storage's wording: a time-out is a network failure too.
    EXPECT_EQ(failure.as_network(), "network: " + c.error.message);
  }
}

TEST(HttpFailure, ABodyCutOffAfterAFailureStatusKeepsTheStatus) {
  FakeHttpServer server;
  Reply cut = Reply::stream({"partial "}, "text/plain");
  cut.status = 503;
  cut.cut_after_chunks = true;
  server.on("GET", "/busy", cut);
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  // The body is collected by the client in one round and handed to a callback in the other. The
  // callback drops its pieces, so the text found in the error must have been kept by the client.
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    Request req{.url = server.base_url() + "/busy"};
    if (streamed) req.on_body_piece = [](std::string_view) { return true; };
    const auto result = (*client)->send(req);
    // The send fails although a status line arrived, so the error is the only carrier of the 503.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 503);
    EXPECT_EQ(result.error().body, "partial ");
    const auto failure = failure_of(result);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, FailureKind::server_busy);
    EXPECT_EQ(failure->status, 503);
    EXPECT_EQ(failure->body, "partial ");
  }
}

}  // namespace
}  // namespace parlix::http
