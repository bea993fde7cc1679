/*
 * Reads typed values out of a command's JSON arguments and checks the exact error text for each
 * way a read can fail. Every message starts with the key and the command, and the reason follows:
 * a missing key, a wrong kind, or the explanation of a record decoder. Three argument shapes are
 * told apart: an object, JSON that is not an object and so has no keys, and a bytes payload that
 * refuses every read.
 */
#include "app/commands/command_args.h"

#include <gtest/gtest.h>

#include "base/json_fields.h"

namespace parlix::app {
namespace {

using json::Json;

// Takes the result of any reader, whatever its value type. A read that succeeds by mistake shows
// up as "<ok>" in the failed comparison.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

TEST(CommandArgs, MissingRequiredKeyNamesKeyAndCommandTwice) {
  const CommandArgs args("rename_session", Json{{"id", "a"}});
  EXPECT_EQ(
      error_of(args.text("newTitle")),
      "invalid args `newTitle` for command `rename_session`: command rename_session missing required key newTitle");
  // The number reader reports a missing key in the same words as the text reader.
  EXPECT_EQ(error_of(args.u32("durationSeconds")),
            "invalid args `durationSeconds` for command `rename_session`: command rename_session missing required key "
            "durationSeconds");
}

TEST(CommandArgs, WrongKindsGiveTheReadersExplanation) {
  struct Case {
    Json value;
    std::string kind;
    std::string explanation;
  };
  // An integer outside the range is an invalid value, while any other kind, a fraction included,
  // is an invalid type. The largest u32 is 4294967295, so 4294967296 is the first one too large.
  // Quotes and line breaks in a quoted string are escaped, and 2.0 keeps its decimal so that it
  // does not look like an integer.
  const std::vector<Case> cases = {
      {5, "text", "invalid type: integer `5`, expected a string"},
      {nullptr, "text", "invalid type: null, expected a string"},
      {"true", "bool", "invalid type: string \"true\", expected a boolean"},
      {-1, "u32", "invalid value: integer `-1`, expected u32"},
      {12.5, "u32", "invalid type: floating point `12.5`, expected u32"},
      {-5LL, "u32", "invalid value: integer `-5`, expected u32"},
      {4294967296ULL, "u32", "invalid value: integer `4294967296`, expected u32"},
      {"7", "u32", "invalid type: string \"7\", expected u32"},
      {Json::object(), "texts", "invalid type: map, expected a sequence"},
      {Json::array({"a", 1}), "texts", "invalid type: integer `1`, expected a string"},
      {Json::array(), "opt", "invalid type: sequence, expected a string"},
      {true, "opt", "invalid type: boolean `true`, expected a string"},
      {2.0, "text", "invalid type: floating point `2.0`, expected a string"},
      {"say \"hi\"\n", "u32", "invalid type: string \"say \\\"hi\\\"\\n\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(c.value) + " as " + c.kind);
    const CommandArgs args("cmd", Json{{"k", c.value}});
    // Stays empty if a case names a kind not listed below, so a misspelt kind fails the comparison
    // instead of passing unnoticed.
    std::string error;
    if (c.kind == "text") error = error_of(args.text("k"));
    if (c.kind == "bool") error = error_of(args.boolean("k"));
    if (c.kind == "u32") error = error_of(args.u32("k"));
    if (c.kind == "texts") error = error_of(args.texts("k"));
    if (c.kind == "opt") error = error_of(args.optional_text("k"));
    EXPECT_EQ(error, "invalid args `k` for command `cmd`: " + c.explanation);
  }
}

TEST(CommandArgs, ReadsEachKindAndIgnoresExtraKeys) {
  const CommandArgs args("cmd", Json{{"t", "x"},
                                     {"n", 4294967295ULL},
                                     {"zero", 0},
                                     {"b", false},
                                     {"list", Json::array({"a", "b"})},
                                     {"j", {{"deep", 1}}},
                                     {"nul", nullptr},
                                     {"extra", 1}});
  EXPECT_EQ(args.text("t").value(), "x");
  // The largest value that fits; one more is refused in the table above.
  EXPECT_EQ(args.u32("n").value(), 4294967295U);
  EXPECT_EQ(args.u32("zero").value(), 0U);
  EXPECT_FALSE(args.boolean("b").value());
  EXPECT_EQ(args.texts("list").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*args.any("j").value(), (Json{{"deep", 1}}));
  // A key that holds null is present for any(), while the absent key at the end of this test is an
  // error.
  EXPECT_EQ(*args.any("nul").value(), Json(nullptr));
  // For optional text, null and a missing key mean the same: no value and no error.
  EXPECT_EQ(args.optional_text("nul").value(), std::nullopt);
  EXPECT_EQ(args.optional_text("absent").value(), std::nullopt);
  EXPECT_EQ(args.optional_text("t").value(), "x");
  EXPECT_FALSE(args.any("absent").has_value());
}

// The array contains "x", but as an element and not as a key. A required read therefore reports it
// missing and an optional one finds nothing.
TEST(CommandArgs, NonObjectArgumentsCarryNoKeys) {
  const CommandArgs args("cmd", Json::array({"x"}));
  EXPECT_EQ(error_of(args.text("x")), "invalid args `x` for command `cmd`: command cmd missing required key x");
  EXPECT_EQ(args.optional_text("x").value(), std::nullopt);
}

TEST(CommandArgs, BytesPayloadFailsEveryRead) {
  const auto args = CommandArgs::bytes("notify_system");
  const std::string expected =
      "invalid args `title` for command `notify_system`: command notify_system expected a value for key title but the "
      "IPC call used a bytes payload";
  EXPECT_EQ(error_of(args.text("title")), expected);
  // Even an optional read fails here. Treating the key as absent would hide that the call came in
  // the wrong form.
  EXPECT_EQ(error_of(args.optional_text("title")), expected);
}

TEST(CommandArgs, RecordDecoderExplanationGetsThePrefix) {
  const CommandArgs args("save_settings", Json{{"newSettings", Json::object()}});
  // The decoder returns only its own explanation; record() puts the key and command in front. The
  // empty object takes the first branch, as it has no storage_path.
  const std::function<std::expected<int, std::string>(const Json&)> decode = [](const Json& v) {
    if (!v.contains("storage_path"))
      return std::expected<int, std::string>(std::unexpected(json_fields::missing_field("storage_path")));
    return std::expected<int, std::string>(1);
  };
  EXPECT_EQ(error_of(args.record<int>("newSettings", decode)),
            "invalid args `newSettings` for command `save_settings`: missing field `storage_path`");
}

}  // namespace
}  // namespace parlix::app
