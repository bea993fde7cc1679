#include "app/bridge/bridge_messages.h"

#include <gtest/gtest.h>

namespace parlix::app {
namespace {

using json::Json;

TEST(BridgeMessages, ParsesEachMessageForm) {
  auto call = parse_bridge_message(R"({"cmd":"rename_session","args":{"id":"a","newTitle":"b"}})");
  ASSERT_TRUE(call.has_value());
  const auto& args = std::get<CommandArgs>(*call);
  EXPECT_EQ(args.command(), "rename_session");
  EXPECT_EQ(args.text("newTitle").value(), "b");

  auto no_args = parse_bridge_message(R"({"cmd":"get_sessions"})");
  ASSERT_TRUE(no_args.has_value());
  EXPECT_EQ(std::get<CommandArgs>(*no_args).json(), Json::object());

  auto bytes = parse_bridge_message(R"({"cmd":"notify_system","bytes":true})");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(std::get<CommandArgs>(*bytes).text("title").error().find("bytes payload"), std::string::npos);

  auto listen = parse_bridge_message(R"({"listen":"recording-time"})");
  ASSERT_TRUE(listen.has_value());
  EXPECT_EQ(std::get<ListenMessage>(*listen).event, "recording-time");
  auto unlisten = parse_bridge_message(R"({"unlisten":"recording-time"})");
  ASSERT_TRUE(unlisten.has_value());
  EXPECT_EQ(std::get<UnlistenMessage>(*unlisten).event, "recording-time");
}

TEST(BridgeMessages, RefusesMalformedMessages) {
  for (const char* text : {"", "[1]", R"({"cmd":5})", R"({"cmd":"a","cmd":"b"})", R"({"other":1})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_bridge_message(text).has_value());
  }
}

TEST(BridgeMessages, ListenAndUnlistenTrackTheSetAndCommandsReachTheDispatcher) {
  TaskPool pool(2);
  CommandDispatcher dispatcher(pool);
  ListenedEvents listened;
  std::vector<CommandResult> answers;
  const auto respond = [&](CommandResult r) { answers.push_back(std::move(r)); };

  handle_bridge_message(ListenMessage{"recording-time"}, dispatcher, listened, respond);
  EXPECT_TRUE(listened.contains("recording-time"));
  handle_bridge_message(UnlistenMessage{"recording-time"}, dispatcher, listened, respond);
  EXPECT_FALSE(listened.contains("recording-time"));
  handle_bridge_message(CommandArgs("nope", Json::object()), dispatcher, listened, respond);
  ASSERT_EQ(answers.size(), 3U);
  EXPECT_EQ(answers[0].value(), Json(nullptr));
  EXPECT_EQ(answers[2].error(), "Command nope not found");
}

}  // namespace
}  // namespace parlix::app
