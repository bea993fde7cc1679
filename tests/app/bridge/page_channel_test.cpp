/*
 * Raw message texts enter through handle_page_message, which checks their size and then leads them
 * to shell operations, commands or event subscriptions. The fixture turns each result into a small
 * JSON object, so a test compares one value for success and failure alike. The last tests cover
 * the opposite direction, the text of event frames and replies sent to the page.
 */
#include "app/bridge/page_channel.h"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/text.h"

namespace parlix::app {
namespace {

using json::Json;

// The members build on one another: the dispatcher needs the pool, and the endpoints need the
// dispatcher, the set and the operations. Keep this order.
class PageChannelTest : public ::testing::Test {
 protected:
  // Gives {"ok": value} or {"error": text}. The answer has to arrive before handle_page_message
  // returns, because nothing waits for it, and a missing one yields null instead of an access out
  // of range.
  Json answer(std::string_view message) {
    std::vector<CommandResult> answers;
    handle_page_message(message, endpoints_, [&](CommandResult r) { answers.push_back(std::move(r)); });
    EXPECT_EQ(answers.size(), 1u) << "every message is answered exactly once";
    if (answers.empty()) return nullptr;
    return answers[0] ? Json{{"ok", *answers[0]}} : Json{{"error", answers[0].error()}};
  }

  TaskPool pool_{1};
  CommandDispatcher dispatcher_{pool_};
  ListenedEvents listened_;
  shell::Operations shell_ = shell::make_operations("1.0.6", "http://127.0.0.1:9/tok/");
  PageEndpoints endpoints_{dispatcher_, listened_, shell_};
};

TEST_F(PageChannelTest, ShellOperationsInsideTheCapabilityAnswer) {
  EXPECT_EQ(answer(R"({"shell":"app.version"})"), Json({{"ok", "1.0.6"}}));
  EXPECT_EQ(
      answer(R"({"shell":"path.convert_file_src","args":{"path":"/home/u/Parlix/a b.mp3","scheme":"audiostream"}})"),
      Json({{"ok", "http://127.0.0.1:9/tok/%2Fhome%2Fu%2FParlix%2Fa%20b.mp3"}}));
  // A different scheme, a missing path and a path that is no string are each refused. The doubled
  // braces below are how fmt writes literal ones.
  for (const auto* bad_args : {R"({"scheme":"file","path":"/a"})", R"({})", R"({"path":5})"}) {
    SCOPED_TRACE(bad_args);
    EXPECT_TRUE(answer(fmt::format(R"({{"shell":"path.convert_file_src","args":{}}})", bad_args)).contains("error"));
  }
}

TEST_F(PageChannelTest, EverythingElseTheCapabilityRefuses) {
  // The last name differs from an allowed one only by a trailing blank, so names have to match
  // exactly.
  for (const auto* op : {"process.exit", "window.close", "window.set_position", "fs.read_file", "app.version "}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(answer(json::dump(Json{{"shell", op}})),
              Json({{"error", fmt::format("shell operation {} not allowed", op)}}));
  }
  EXPECT_EQ(answer(R"({"shell":"process.restart"})"),
            Json({{"error", "shell operation process.restart not available"}}))
      << "allowed, but its body has not been installed";

  // An empty base URL means that there is no audio server. The operation is still allowed, but it
  // answers with an error instead of a broken address.
  const auto offline = shell::make_operations("1.0.6", "");
  PageEndpoints endpoints{dispatcher_, listened_, offline};
  std::string error;
  handle_page_message(R"({"shell":"path.convert_file_src","args":{"path":"/a"}})", endpoints,
                      [&](CommandResult r) { error = r.error(); });
  EXPECT_EQ(error, "the session-audio server is not running");
}

TEST_F(PageChannelTest, OtherMessagesGoToTheBridge) {
  EXPECT_EQ(answer(R"({"listen":"debug"})"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(listened_.contains("debug"));
  EXPECT_EQ(answer(R"({"cmd":"nope","args":{}})"), Json({{"error", "Command nope not found"}}));
  // A shell value that is no string is reported as a malformed message, not as an operation that
  // is not allowed.
  EXPECT_TRUE(answer(R"({"shell":5})")["error"].get<std::string>().starts_with("malformed bridge message"));
  EXPECT_TRUE(answer("{").contains("error"));
}

TEST_F(PageChannelTest, OversizedMessagesAreRefusedUnread) {
  // {"listen":"<name>"} of exactly `size` bytes.
  const auto listen_of = [](std::size_t size) {
    // The frame around the name takes 13 bytes, so a size of 100 leaves a name of 87. The letter
    // "e" is one byte and needs no escape, which keeps the total exact.
    const std::string name(size - std::string_view(R"({"listen":""})").size(), 'e');
    return std::pair{name, R"({"listen":")" + name + R"("})"};
  };
  // A message of exactly the limit is accepted, and one byte more is refused.
  const auto [largest_name, largest] = listen_of(kMaxPageMessageBytes);
  EXPECT_EQ(answer(largest), Json({{"ok", nullptr}}));
  EXPECT_TRUE(listened_.contains(largest_name));
  const auto [too_long_name, too_large] = listen_of(kMaxPageMessageBytes + 1);
  EXPECT_EQ(answer(too_large),
            Json({{"error", fmt::format("bridge message refused: {} bytes, more than the {} a message may have",
                                        kMaxPageMessageBytes + 1, kMaxPageMessageBytes)}}));
  // The refused message must have had no effect, so its name is absent from the set.
  EXPECT_FALSE(listened_.contains(too_long_name));
}

TEST_F(PageChannelTest, ErrorsQuoteLongNamesOnlyInPart) {
  // The name has 1048576 bytes and must stay below the message limit. Otherwise the size check
  // would answer first and the shortening would not be tested.
  const std::string name(1 << 20, 'n');
  const auto reply = answer(json::dump(Json{{"cmd", name}, {"args", Json::object()}}));
  EXPECT_EQ(reply, Json({{"error", "Command " + name.substr(0, text::kMaxExcerptBytes) + "\u2026 not found"}}));
  const auto shell = answer(json::dump(Json{{"shell", name}}));
  EXPECT_EQ(shell,
            Json({{"error", "shell operation " + name.substr(0, text::kMaxExcerptBytes) + "\u2026 not allowed"}}));
}

TEST(PageChannel, EventFrameIsOneLineOfJson) {
  EXPECT_EQ(event_frame("mic-level", "0.5"), R"({"event":"mic-level","payload":0.5})");
  // The payload is inserted as finished JSON. Its line break is already escaped as a backslash and
  // an "n", so the frame stays on one line.
  EXPECT_EQ(event_frame("debug", json::dump(Json("a\nb"))), R"({"event":"debug","payload":"a\nb"})");
}

// A reply is its compact JSON; a text a command joined itself goes as it is.
TEST(PageChannel, ReplyTextIsCompactJsonAndARawTextAsItIs) {
  // The text holds a line break, a comma and brackets, so writing that treated such characters
  // inside a string as structure would show up in the comparison.
  const Json record = Json{{"id", "a"}, {"text", "one\ntwo, [three]"}, {"nested", Json::array({1, Json::array({2})})}};
  const struct {
    Json reply;
    std::string text;
  } cases[] = {
      {Json::array({record, Json{{"id", "b"}}}), "[" + json::dump(record) + R"(,{"id":"b"}])"},
      {Json::array(), "[]"},
      {record, json::dump(record)},
      {Json("a\nb"), R"("a\nb")"},
      {nullptr, "null"},
      {json::raw("[\n{\"id\":1}\n]"), "[\n{\"id\":1}\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_text(c.reply), c.text);
}

}  // namespace
}  // namespace parlix::app
