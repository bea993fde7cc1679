/*
 * Feeds JSON text messages to the page bridge and compares the JSON replies, with no web view
 * involved. A message of kind "invoke" goes to a dispatcher lambda that records accepted calls,
 * and one of kind "shell" goes to the operations the fixture points to. Both answer through one
 * reply callback, as an object holding either "ok" or "error". The last test checks the event and
 * reply text directly.
 */
#include "app/page_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace parlix::page_bridge {
namespace {

struct Call {
  std::string name;
  json::Json args;
};

class PageBridgeTest : public ::testing::Test {
 protected:
  // The targets hold a pointer to shell_ and the lambda captures this, so both work only while the
  // fixture lives.
  PageBridgeTest() : shell_(shell::make_operations("1.0.6", "http://127.0.0.1:9/tok/")) {
    targets_.shell = &shell_;
    targets_.dispatch = [this](std::string_view name, json::Json args, CommandReply reply) {
      // False means the name is unknown and no reply was made; handle_message then answers
      // "Command nope not found" itself.
      if (name != "rename_session" && name != "fails") return false;
      calls_.push_back({std::string(name), args});
      if (name == "fails") reply(std::unexpected(std::string("Session not found: x")));
      else reply(json::Json{{"id", args.value("newTitle", "")}});
      return true;
    };
  }

  // The callback writes to a local vector, so the reply has to come before handle_message returns.
  // With no reply the result is a null value, which avoids calling front() on an empty vector.
  json::Json send(std::string_view message) {
    std::vector<std::string> replies;
    handle_message(message, targets_, [&](std::string r) { replies.push_back(std::move(r)); });
    EXPECT_EQ(replies.size(), 1u) << "every message is answered exactly once";
    return replies.empty() ? json::Json() : json::Json::parse(replies.front());
  }

  shell::Operations shell_;
  Targets targets_;
  std::vector<Call> calls_;
};

TEST_F(PageBridgeTest, CommandsReachTheDispatcherWithTheirArguments) {
  EXPECT_EQ(send(R"({"kind":"invoke","cmd":"rename_session","args":{"id":"a","newTitle":"b"}})"),
            json::Json::parse(R"({"ok":{"id":"b"}})"));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].args, json::Json::parse(R"({"id":"a","newTitle":"b"})"));
  EXPECT_EQ(send(R"({"kind":"invoke","cmd":"fails","args":{}})"),
            json::Json::parse(R"({"error":"Session not found: x"})"));
  EXPECT_EQ(send(R"({"kind":"invoke","cmd":"rename_session"})")["ok"], json::Json({{"id", ""}}))
      << "missing args are an empty object";
}

TEST_F(PageBridgeTest, UnknownCommandsAndMalformedMessagesGetAnError) {
  EXPECT_EQ(send(R"({"kind":"invoke","cmd":"nope","args":{}})")["error"], "Command nope not found");
  // Covers text that is not JSON, wrong types, missing fields and a repeated key: two "cmd"
  // entries are refused, not settled by taking the last.
  for (const auto* bad : {"", "[]", "{", R"({"kind":"x"})", R"({"kind":"invoke","cmd":1})",
                          R"({"kind":"invoke","cmd":"a","args":[]})", R"({"kind":"shell"})",
                          R"({"kind":"invoke","cmd":"a","cmd":"b"})"}) {
    SCOPED_TRACE(bad);
    const auto reply = send(bad);
    ASSERT_TRUE(reply.contains("error"));
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("malformed bridge message: "));
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PageBridgeTest, ShellOperationsOutsideTheCapabilityAreRefused) {
  EXPECT_EQ(send(R"({"kind":"shell","op":"app.version"})")["ok"], "1.0.6");
  // The trailing space in the last name shows that names must match exactly.
  for (const auto* op : {"process.exit", "window.close", "window.set_position", "fs.read", "app.version "}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(send(json::dump(json::Json{{"kind", "shell"}, {"op", op}}))["error"],
              std::string("shell operation ") + op + " not allowed");
  }
  // This name passes the permission check, so its error is "not available" instead of "not
  // allowed".
  EXPECT_EQ(send(R"({"kind":"shell","op":"process.restart"})")["error"], "shell operation process.restart not available");
}

TEST_F(PageBridgeTest, FilePathsBecomeSessionAudioUrls) {
  // The whole path becomes one URL segment: each slash turns into %2F and the space into %20,
  // appended to the base address.
  EXPECT_EQ(send(R"({"kind":"shell","op":"path.convert_file_src","args":{"path":"/home/u/Parlix/a b.mp3","scheme":"audiostream"}})")["ok"],
            "http://127.0.0.1:9/tok/%2Fhome%2Fu%2FParlix%2Fa%20b.mp3");
  EXPECT_TRUE(send(R"({"kind":"shell","op":"path.convert_file_src","args":{"path":"/a","scheme":"file"}})").contains("error"));
  EXPECT_TRUE(send(R"({"kind":"shell","op":"path.convert_file_src","args":{}})").contains("error"));

  const auto offline = shell::make_operations("1.0.6", "");
  // The pointer now refers to a local, which outlives the one send below.
  targets_.shell = &offline;
  EXPECT_EQ(send(R"({"kind":"shell","op":"path.convert_file_src","args":{"path":"/a"}})")["error"],
            "the session-audio server is not running");
}

TEST(PageBridge, EventsAndRepliesAreOneJsonObjectEach) {
  EXPECT_EQ(event_text("mic-level", 0.5), R"({"event":"mic-level","payload":0.5})");
  EXPECT_EQ(event_text("session-complete", nullptr), R"({"event":"session-complete","payload":null})");
  // The newline is escaped as backslash n, and the single byte FF becomes the three bytes EF BF
  // BD.
  EXPECT_EQ(event_text("debug", "line\nwith \xff"), "{\"event\":\"debug\",\"payload\":\"line\\nwith \xEF\xBF\xBD\"}")
      << "one line, invalid UTF-8 replaced";
  EXPECT_EQ(reply_text(json::Json(nullptr)), R"({"ok":null})");
}

}  // namespace
}  // namespace parlix::page_bridge
