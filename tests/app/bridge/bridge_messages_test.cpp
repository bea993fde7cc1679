/*
 * Page messages are JSON texts that parse into one of four forms: command, shell operation, listen
 * or unlisten. The first tests check that parsing and its refusals. The last one hands ready-made
 * messages to handle_bridge_message and checks that each reaches its endpoint and is answered
 * through the callback.
 */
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
  // Absent args become an empty object, so a handler gets the same type with or without them.
  EXPECT_EQ(std::get<CommandArgs>(*no_args).json(), Json::object());

  auto bytes = parse_bridge_message(R"({"cmd":"notify_system","bytes":true})");
  ASSERT_TRUE(bytes.has_value());
  // The message itself parses. The error comes later, when a named text argument is read from a
  // call marked as bytes.
  EXPECT_NE(std::get<CommandArgs>(*bytes).text("title").error().find("bytes payload"), std::string::npos);

  // Carries both "shell" and "cmd" to fix the precedence: the shell form wins and the command name
  // is ignored.
  auto shell = parse_bridge_message(R"({"shell":"path.convert_file_src","args":{"path":"/a"},"cmd":"x"})");
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(std::get<ShellMessage>(*shell).operation, "path.convert_file_src");
  EXPECT_EQ(std::get<ShellMessage>(*shell).args, Json({{"path", "/a"}}));
  auto no_shell_args = parse_bridge_message(R"({"shell":"app.version"})");
  ASSERT_TRUE(no_shell_args.has_value());
  EXPECT_EQ(std::get<ShellMessage>(*no_shell_args).args, Json::object());

  auto listen = parse_bridge_message(R"({"listen":"recording-time"})");
  ASSERT_TRUE(listen.has_value());
  EXPECT_EQ(std::get<ListenMessage>(*listen).event, "recording-time");
  auto unlisten = parse_bridge_message(R"({"unlisten":"recording-time"})");
  ASSERT_TRUE(unlisten.has_value());
  EXPECT_EQ(std::get<UnlistenMessage>(*unlisten).event, "recording-time");
}

TEST(BridgeMessages, RefusesMalformedMessages) {
  // The repeated "cmd" is refused as a whole, so neither value silently wins. An empty text and a
  // JSON value that is no object fail too.
  for (const char* text : {"", "[1]", R"({"cmd":5})", R"({"shell":5})", R"({"cmd":"a","cmd":"b"})", R"({"other":1})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_bridge_message(text).has_value());
  }
}

TEST(BridgeMessages, ListenAndUnlistenTrackTheSetAndCallsReachTheirEndpoints) {
  TaskPool pool(2);
  CommandDispatcher dispatcher(pool);
  ListenedEvents listened;
  const auto shell = shell::make_operations("1.0.6", "");
  // The endpoints refer to the local set, so the changes made by listen and unlisten can be
  // checked on listened itself.
  const PageEndpoints to{dispatcher, listened, shell};
  std::vector<CommandResult> answers;
  const auto respond = [&](CommandResult r) { answers.push_back(std::move(r)); };

  handle_bridge_message(ListenMessage{"recording-time"}, to, respond);
  EXPECT_TRUE(listened.contains("recording-time"));
  handle_bridge_message(UnlistenMessage{"recording-time"}, to, respond);
  EXPECT_FALSE(listened.contains("recording-time"));
  handle_bridge_message(CommandArgs("nope", Json::object()), to, respond);
  handle_bridge_message(ShellMessage{"app.version", Json::object()}, to, respond);
  // Nothing waits for the pool, so all four answers, the unknown command's included, must be there
  // once the calls return. They are indexed in call order.
  ASSERT_EQ(answers.size(), 4U);
  EXPECT_EQ(answers[0].value(), Json(nullptr));
  EXPECT_EQ(answers[2].error(), "Command nope not found");
  EXPECT_EQ(answers[3].value(), Json("1.0.6"));
}

}  // namespace
}  // namespace parlix::app
