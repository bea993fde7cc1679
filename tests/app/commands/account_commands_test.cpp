/*
 * Runs the account commands through the dispatcher against a local fake HTTP server and checks
 * both the answers and the exact requests sent. The stored device secret decides the path: without
 * it, sending commands fail or do nothing before any request is made, and with it requests carry
 * it as a bearer token. Activation marks are also tested directly through Marker, which works in
 * the background and reports through the application handle. The closing test checks the plain
 * functions for install paths and e-mail addresses.
 */
#include "app/commands/account_commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/account/account_service.h"
#include "app/account/activation.h"
#include "app/commands/command_fixture.h"
#include "base/log.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"

namespace parlix::app::commands {
namespace {

using json::Json;
using testing::Reply;

class AccountCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    register_account_commands(dispatcher, context);
  }
  // The fixture starts without this secret, so each test chooses the moment from which requests
  // can go out.
  void store_secret() { store().put("api_key_device_secret", "dev-secret"); }
  std::string progress() const { return "/api/activation/" + account::account_id(); }

  testing::FakeHttpServer server;
  // Needs the running server's address, so it must stay declared after the server; members are
  // built in declaration order.
  testing::ScopedHosts hosts{server.base_url()};
};

TEST_F(AccountCommands, SummaryEmailBodyWithAndWithoutDate) {
  store_secret();
  server.on("POST", "/api/email/send-summary", Reply::text("", 204));
  const Json base = {{"recipient", "ann@example.org"}, {"sessionTitle", "Weekly"}, {"summaryMd", "# S"}};
  // A null date has to be treated like an absent one: the first two bodies must be identical, with
  // no session_date key at all.
  Json with_null = base;
  with_null["sessionDate"] = nullptr;
  Json with_date = base;
  with_date["sessionDate"] = "2026-12-16 10:00";
  for (const auto& args : {base, with_null, with_date})
    ASSERT_EQ(call("send_summary_email", args), CommandResult(nullptr));

  const auto sent = server.requests_to("/api/email/send-summary");
  ASSERT_EQ(sent.size(), 3U);
  const std::string id = account::account_id();
  // Bodies are compared as text, so key order counts too. With a date, session_date comes between
  // recipient and session_title.
  const std::string plain =
      R"({"device_id":")" + id + R"(","recipient":"ann@example.org","session_title":"Weekly","summary_md":"# S"})";
  EXPECT_EQ(sent[0].body, plain);
  EXPECT_EQ(sent[1].body, plain);
  EXPECT_EQ(sent[2].body, R"({"device_id":")" + id +
                              R"(","recipient":"ann@example.org","session_date":"2026-12-16 10:00",)"
                              R"("session_title":"Weekly","summary_md":"# S"})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer dev-secret");
}

TEST_F(AccountCommands, EmailAndReportFailures) {
  const Json email = {{"recipient", "ann@example.org"}, {"sessionTitle", "t"}, {"summaryMd", "m"}};
  const Json report = {{"category", "bug"}, {"message", "it broke"}};
  EXPECT_EQ(call("send_summary_email", email),
            CommandResult(std::unexpected(std::string(account::kMissingCredential))));
  // An empty stored secret counts as no secret, and the report is refused just as the e-mail was.
  store().put("api_key_device_secret", "");
  EXPECT_EQ(call("submit_report", report), CommandResult(std::unexpected(std::string(account::kMissingCredential))));
  // Both refusals came before any network traffic.
  EXPECT_TRUE(server.requests().empty());

  store_secret();
  server.on("POST", "/api/email/send-summary", Reply::text("recipient blocked", 422));
  server.on("POST", "/api/report", Reply::text("", 500));
  EXPECT_EQ(
      call("send_summary_email", email),
      CommandResult(std::unexpected(std::string("Email send failed (422 Unprocessable Entity): recipient blocked"))));
  // The server's body is appended even when it is empty, which leaves the message ending in a
  // colon and a space.
  EXPECT_EQ(call("submit_report", report),
            CommandResult(std::unexpected(std::string("Report failed (500 Internal Server Error): "))));

  Json bad = email;
  // A line break in the address could add a mail header, here a Bcc, so the address is refused as
  // a whole.
  bad["recipient"] = "ann@example.org\r\nBcc: all@example.org";
  // rfind with position 0 tests for a prefix without searching the rest of the text.
  EXPECT_EQ(call("send_summary_email", bad).error().rfind("Invalid e-mail address: ", 0), 0U);
  // The one request is the earlier send that got 422; the bad address added none.
  EXPECT_EQ(server.requests_to("/api/email/send-summary").size(), 1U);
  EXPECT_EQ(call("submit_report", {{"category", "bug"}}).error(),
            "invalid args `message` for command `submit_report`: command submit_report missing required key message");
}

TEST_F(AccountCommands, ReportCarriesVersionAndNoSecret) {
  store_secret();
  server.on("POST", "/api/report", Reply::text("", 200));
  ASSERT_EQ(call("submit_report", {{"category", "other"}, {"message", "hello"}}), CommandResult(nullptr));
  const auto sent = server.requests_to("/api/report");
  ASSERT_EQ(sent.size(), 1U);
  // The whole body is compared, so a field added to the report makes this fail until it is listed
  // here.
  EXPECT_EQ(sent[0].body, R"({"app_version":")" PARLIX_VERSION R"(","category":"other","device_id":")" +
                              account::account_id() + R"(","message":"hello"})");
  EXPECT_EQ(sent[0].body.find("dev-secret"), std::string::npos);
}

TEST_F(AccountCommands, ActivationStatus) {
  // No secret: a fresh user, nothing sent.
  const Json all_false = Json::parse(
      R"({"tried_inline_dictation":false,"tried_recording":false,"tried_upload":false,"tried_summary":false,"dismissed":false})");
  // A missing secret is not an error for this command: it answers with every flag false.
  EXPECT_EQ(call("get_activation_status"), CommandResult(all_false));
  EXPECT_TRUE(server.requests().empty());

  store_secret();
  struct Case {
    Reply reply;
    std::string expected;  // a record's JSON, or the error's start
  };
  // Flags missing from the reply read as false and unknown keys are ignored. A null or text flag,
  // a repeated key, text after the object and a reply that is not an object are all parse errors
  // rather than defaults.
  const std::vector<Case> cases = {
      {Reply::json(R"({"tried_recording":true,"extra":5})"),
       R"({"tried_inline_dictation":false,"tried_recording":true,"tried_upload":false,"tried_summary":false,"dismissed":false})"},
      {Reply::json(R"({"tried_upload":null})"), "activation parse error: "},
      {Reply::json(R"({"tried_upload":"yes"})"), "activation parse error: "},
      {Reply::json(R"({"dismissed":true,"dismissed":false})"), "activation parse error: "},
      {Reply::json(R"({"dismissed":true} x)"), "activation parse error: "},
      {Reply::json("[]"), "activation parse error: "},
      {Reply::text("nope", 404), "activation GET error: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // Each round replaces the reply for the same path, so a case sees only its own answer.
    server.on("GET", progress(), c.reply);
    const auto r = call("get_activation_status");
    // The expected text tells the two kinds of case apart: an opening brace means a full record,
    // anything else the start of an error.
    if (c.expected.starts_with("{")) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json::parse(c.expected));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0U) << r.error();
    }
  }
  EXPECT_EQ(server.requests_to(progress())[0].header("authorization"), "Bearer dev-secret");
}

TEST_F(AccountCommands, ResetEmitsOnlyOnSuccessAndMarkAlwaysAnswersNull) {
  EXPECT_EQ(call("reset_activation"), CommandResult(std::unexpected(std::string(account::kMissingCredential))));
  // Unlike the reset, a mark without a secret still answers null, so the page never has to handle
  // a failure from it.
  EXPECT_EQ(call("mark_activation_feature", {{"feature", "anything"}}), CommandResult(nullptr));
  EXPECT_TRUE(server.requests().empty());

  store_secret();
  // The first reset gets 503 and the second 204, so the event count must go from none to one
  // between the two calls.
  server.on_sequence("POST", progress() + "/reset", {Reply::text("", 503), Reply::text("", 204)});
  EXPECT_EQ(call("reset_activation"),
            CommandResult(std::unexpected(std::string("activation reset error: 503 Service Unavailable"))));
  EXPECT_TRUE(app.events_named("activation-updated").empty());
  EXPECT_EQ(call("reset_activation"), CommandResult(nullptr));
  ASSERT_EQ(app.events_named("activation-updated").size(), 1U);
  EXPECT_EQ(app.events_named("activation-updated")[0].payload, Json("reset"));
  EXPECT_TRUE(server.requests_to(progress() + "/reset")[1].body.empty());

  server.on("POST", progress() + "/mark", Reply::text("", 500));
  // The feature name is sent on as given, without a check against known keys, and the server's 500
  // is not passed to the page.
  EXPECT_EQ(call("mark_activation_feature", {{"feature", "not-a-key"}}), CommandResult(nullptr));
  ASSERT_EQ(server.requests_to(progress() + "/mark").size(), 1U);
  EXPECT_EQ(server.requests_to(progress() + "/mark")[0].body, R"({"feature":"not-a-key"})");
  // Still the single event from the reset: this command emits nothing for its failed mark, whereas
  // a background mark emits even then.
  EXPECT_EQ(app.events_named("activation-updated").size(), 1U);
}

TEST_F(AccountCommands, BackgroundMarksNeverBlockAndAlwaysEmit) {
  store_secret();
  // The service answers slowly; the caller must not wait for it.
  server.on("POST", progress() + "/mark", Reply{.status = 500, .delay = std::chrono::milliseconds(300)});
  {
    // Without the application handle a mark is still sent, but nobody is told.
    activation::Marker early(context->credentials());
    // Fails with 500 as well, so the lack of an event below comes from the missing handle and not
    // from the reply.
    early.spawn_mark_activation("recording");
  }
  EXPECT_TRUE(app.events_named("activation-updated").empty());
  {
    activation::Marker marker(context->credentials());
    marker.set_app_handle(&app);
    const auto start = std::chrono::steady_clock::now();
    marker.spawn_mark_activation("summary");
    // The same key again on purpose: repeated marks are not merged, and each brings its own
    // request and event.
    marker.spawn_mark_activation("summary");
    // One reply takes 300 ms, so a caller that waited for even one mark would go over the 200 ms
    // limit. Leaving the scope, in contrast, has to see both marks through, because their events
    // are counted right after it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
  // One from the marker without a handle and two from this one.
  EXPECT_EQ(server.requests_to(progress() + "/mark").size(), 3U);
  const auto events = app.events_named("activation-updated");
  ASSERT_EQ(events.size(), 2U);
  for (const auto& e : events) EXPECT_EQ(e.payload, Json("summary"));
}

// Without an account credential every dictation, recording and summary would log the same
// failure: the marker says it once, and other failures each time.
TEST_F(AccountCommands, AMissingCredentialIsLoggedOncePerRun) {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The marks may log from other threads, hence the lock. Lines about anything else are skipped so
  // that the counts below cover marks alone.
  log::set_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    if (line.find("background mark") != std::string_view::npos) lines.emplace_back(line);
  });
  {
    activation::Marker marker(context->credentials());
    marker.set_app_handle(&app);
    for (const char* key : {"inline_dictation", "recording", "summary"}) marker.spawn_mark_activation(key);
  }
  // All three marks emit although none could be sent; three events therefore show that all of them
  // have ended.
  EXPECT_TRUE(app.wait_for_event("activation-updated", 3)) << "the three marks did not end";
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1U);
    // The key in the message is left open, since any of the three marks may be the first to fail.
    EXPECT_TRUE(lines[0].starts_with("[activation] background mark '")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("' failed: No account credential is stored")) << lines[0];
  }
  store_secret();
  server.on("POST", progress() + "/mark", Reply::text("", 500));
  {
    activation::Marker marker(context->credentials());
    // With a secret stored, the failure is now the server's 500, which is logged for each mark:
    // one earlier line plus two makes three.
    marker.spawn_mark_activation("summary");
    marker.spawn_mark_activation("summary");
  }
  // The sink refers to the local mutex and lines, so it has to be gone before they are.
  log::set_sink(nullptr);
  EXPECT_EQ(lines.size(), 3U) << "other failures are each logged";
}

// The report dialog learns before the user writes whether a report can be sent, and where the
// diagnostic log is.
TEST_F(AccountCommands, ReportStatusTellsWhetherAReportCanGoAndWhereTheLogIs) {
  auto status = call("get_report_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["can_send"], false);
  EXPECT_TRUE((*status)["log_path"].get<std::string>().ends_with("/Parlix/debug.log")) << json::dump(*status);
  store_secret();
  // The secret is looked up on each call, so a sign-in shows without a restart.
  EXPECT_EQ((*call("get_report_status"))["can_send"], true);
}

TEST(AccountChecks, StorePathsAndAddresses) {
  struct PathCase {
    const char* path;
    bool store;
  };
  // The folder name matches in any case but must have the same separator on both sides. The mixed
  // slashes in the fourth path and the missing closing slash in the last one make them fail.
  for (const auto& c : std::initializer_list<PathCase>{{R"(C:\Program Files\WindowsApps\Parlix\parlix.exe)", true},
                                                       {"/opt/windowsAPPS/parlix", true},
                                                       {"/usr/bin/parlix", false},
                                                       {R"(C:\x/WindowsApps\y)", false},
                                                       {"/windowsapps", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_store_install_path(c.path), c.store);
  }
  for (const char* ok : {"ann@example.org", "a.b+c@d"}) EXPECT_TRUE(is_email_address(ok)) << ok;
  // There must be exactly one @ with text on both sides. Spaces, line breaks, commas and angle
  // brackets are refused, which rules out lists and display forms; a domain without a dot, as in
  // "a.b+c@d", is accepted above.
  for (const char* bad : {"", "ann", "@x", "x@", "a@b@c", "a b@c", "a@b\nc", "a@b,c@d", "<a@b>"})
    EXPECT_FALSE(is_email_address(bad)) << bad;
}

}  // namespace
}  // namespace parlix::app::commands
