#include "app/commands/list_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/command_fixture.h"
#include "library/dictionary_words.h"
#include "library/settings_file.h"

namespace parlix::app::commands {
namespace {

using json::Json;
namespace fs = std::filesystem;

class ListCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    register_list_commands(dispatcher, context);
    use_folder("store");
  }
  void use_folder(const std::string& name) {
    auto s = settings::Settings::defaults();
    s.storage_path = (root() / name).string();
    ASSERT_TRUE(context->settings_file().save_settings(s));
    fs::create_directories(root() / name);
  }
  fs::path folder() const { return root() / "store"; }
};

TEST_F(ListCommands, AbsentFilesReadAsEmptyArraysAndAreNotCreated) {
  EXPECT_EQ(call("get_dictionary"), CommandResult(Json::array()));
  EXPECT_EQ(call("get_checklists"), CommandResult(Json::array()));
  EXPECT_FALSE(fs::exists(folder() / "dictionary.json"));
  EXPECT_FALSE(fs::exists(folder() / "checklists.json"));
}

TEST_F(ListCommands, DictionaryRoundTripAndFileBytes) {
  ASSERT_EQ(call("save_dictionary", {{"words", Json::array()}}), CommandResult(nullptr));
  EXPECT_EQ(read_file(folder() / "dictionary.json"), "[]");
  EXPECT_EQ(call("get_dictionary"), CommandResult(Json::array()));

  ASSERT_EQ(call("save_dictionary", {{"words", {"Zoë", "a \"q\""}}}), CommandResult(nullptr));
  EXPECT_EQ(read_file(folder() / "dictionary.json"), "[\n  \"Zoë\",\n  \"a \\\"q\\\"\"\n]");
  EXPECT_EQ(dictionary::load_words(folder()), (std::vector<std::string>{"Zoë", "a \"q\""}));

  // Whatever the page sends is kept; the recording readers then see no words.
  for (const Json& odd : {Json(5), Json({{"b", 1}, {"a", 2}}), Json::array({"x", 3})}) {
    SCOPED_TRACE(odd.dump());
    ASSERT_EQ(call("save_dictionary", {{"words", odd}}), CommandResult(nullptr));
    EXPECT_EQ(json::dump(*call("get_dictionary")), json::dump(json::Json(nlohmann::json(odd))));
    EXPECT_TRUE(dictionary::load_words(folder()).empty());
  }
}

TEST_F(ListCommands, ChecklistMembersAreSortedByName) {
  Json list = Json::array({Json::object()});
  list[0]["name"] = "Standup";
  list[0]["items"] = Json::array({Json::object()});
  list[0]["items"][0]["text"] = "Blockers";
  list[0]["items"][0]["id"] = "i1";
  list[0]["id"] = "c1";
  ASSERT_EQ(call("save_checklists", {{"checklists", list}}), CommandResult(nullptr));
  EXPECT_EQ(read_file(folder() / "checklists.json"),
            "[\n  {\n    \"id\": \"c1\",\n    \"items\": [\n      {\n        \"id\": \"i1\",\n        \"text\": "
            "\"Blockers\"\n      }\n    ],\n    \"name\": \"Standup\"\n  }\n]");
  const auto back = call("get_checklists");
  ASSERT_TRUE(back);
  EXPECT_EQ(json::dump(*back),
            R"([{"id":"c1","items":[{"id":"i1","text":"Blockers"}],"name":"Standup"}])");

  // Another storage folder has its own file.
  use_folder("other");
  EXPECT_EQ(call("get_checklists"), CommandResult(Json::array()));
  EXPECT_TRUE(fs::exists(folder() / "checklists.json"));
}

TEST_F(ListCommands, ReadAndWriteErrors) {
  write_file("store/dictionary.json", "");
  const auto empty = call("get_dictionary");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("line 1"), std::string::npos) << empty.error();
  EXPECT_EQ(read_file(folder() / "dictionary.json"), "");

  fs::remove_all(folder());
  EXPECT_EQ(call("save_checklists", {{"checklists", Json::array()}}).error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(call("save_dictionary", Json::object()).error(),
            "invalid args `words` for command `save_dictionary`: command save_dictionary missing required key words");
}

TEST_F(ListCommands, ActiveChecklist) {
  ASSERT_EQ(call("set_active_checklist", {{"name", "Standup"}, {"items", {"a", "b"}}}), CommandResult(nullptr));
  const auto& active = context->recording->checklist();
  EXPECT_EQ(active.name->get(), "Standup");
  EXPECT_EQ(active.items->get(), (std::vector<std::string>{"a", "b"}));

  EXPECT_FALSE(call("set_active_checklist", {{"name", "X"}, {"items", Json::array({"a", 3})}}));
  EXPECT_EQ(active.name->get(), "Standup");

  ASSERT_EQ(call("set_active_checklist", {{"name", ""}, {"items", Json::array()}}), CommandResult(nullptr));
  EXPECT_EQ(active.name->get(), "");
  EXPECT_TRUE(active.items->get().empty());
}

}  // namespace
}  // namespace parlix::app::commands
