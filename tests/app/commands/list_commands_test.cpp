/*
 * Checks how the dictionary and the checklists travel between the page's commands and their JSON
 * files in the storage folder, and that a file the commands cannot use is reported and kept. The
 * fixture saves settings that name the folder, and the tests then call the commands and compare
 * replies with the bytes on disk. Tests that apply to both lists loop over the same table of
 * saves, breaking the file first, then reading, then saving. The active checklist is the
 * exception: it is checked in the recording's state and not in a file.
 */
#include "app/commands/list_commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/command_fixture.h"
#include "base/files.h"
#include "library/dictionary_words.h"
#include "library/list_file.h"
#include "library/settings_file.h"
#include "support/small_disk.h"

namespace parlix::app::commands {
namespace {

using json::Json;
namespace fs = std::filesystem;

// A save of each list, with a value its file takes, and the command that reads it back.
struct ListSave {
  const char* command;
  const char* file;
  Json args;
  const char* read;
};
// The arguments are valid for their commands, so when a test sees one of these saves refused, the
// cause is the state of the file or the disk and not the value sent.
std::vector<ListSave> list_saves() {
  return {{"save_dictionary", "dictionary.json", {{"words", {"new"}}}, "get_dictionary"},
          {"save_checklists", "checklists.json", {{"checklists", Json::array()}}, "get_checklists"}};
}

// Gives each test an empty "store" folder that the saved settings already point at, so the first
// command finds a reachable folder with no list in it.
class ListCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    register_list_commands(dispatcher, context);
    use_folder("store");
  }
  // Points the settings at the folder and also creates it. Both are needed for a save to work,
  // since saving into a folder that does not exist fails.
  void use_folder(const std::string& name) {
    point_storage_at(name);
    fs::create_directories(root() / name);
  }
  // Changes the settings alone and creates nothing, which lets a test aim the storage at a path
  // that is not a folder. A failed ASSERT_TRUE returns from this helper only; the test that called
  // it goes on, except during SetUp, where a fatal failure keeps the test body from running.
  void point_storage_at(const std::string& name) {
    auto s = settings::Settings::defaults();
    s.storage_path = (root() / name).string();
    ASSERT_TRUE(context->settings_file().save_settings(s));
  }
  // This stays the "store" folder even after use_folder or point_storage_at has moved the settings
  // elsewhere, so it can be used to look at the first folder's files from outside.
  fs::path folder() const { return root() / "store"; }
};

TEST_F(ListCommands, AbsentFilesReadAsEmptyArraysAndAreNotCreated) {
  EXPECT_EQ(call("get_dictionary"), CommandResult(Json::array()));
  EXPECT_EQ(call("get_checklists"), CommandResult(Json::array()));
  // Reading must not write: a file created by a read would make a list that was never saved look
  // like one saved empty.
  EXPECT_FALSE(fs::exists(folder() / "dictionary.json"));
  EXPECT_FALSE(fs::exists(folder() / "checklists.json"));
}

TEST_F(ListCommands, DictionaryRoundTripAndFileBytes) {
  ASSERT_EQ(call("save_dictionary", {{"words", Json::array()}}), CommandResult(nullptr));
  // An empty list is written as the two bytes [] with no line break inside or after them.
  EXPECT_EQ(read_file(folder() / "dictionary.json"), "[]");
  EXPECT_EQ(call("get_dictionary"), CommandResult(Json::array()));

  ASSERT_EQ(call("save_dictionary", {{"words", {"Zoë", "a \"q\""}}}), CommandResult(nullptr));
  EXPECT_EQ(read_file(folder() / "dictionary.json"), "[\n  \"Zoë\",\n  \"a \\\"q\\\"\"\n]");
  // load_words reads the same file by another road than get_dictionary, so this shows that what
  // the command writes is what that reader understands.
  EXPECT_EQ(dictionary::load_words(folder()), (std::vector<std::string>{"Zoë", "a \"q\""}));

  // A value the readers could not use is refused before anything is written.
  for (const Json& odd : {Json(5), Json("text"), Json(nullptr), Json({{"b", 1}, {"a", 2}}), Json::array({"x", 3})}) {
    SCOPED_TRACE(odd.dump());
    const auto refused = call("save_dictionary", {{"words", odd}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("invalid args `words` for command `save_dictionary`: invalid type: "))
        << refused.error();
    // A list is refused whole: for ["x", 3] the usable word "x" is not saved on its own, and the
    // two words from the last good save remain byte for byte.
    EXPECT_EQ(read_file(folder() / "dictionary.json"), "[\n  \"Zoë\",\n  \"a \\\"q\\\"\"\n]");
  }
}

TEST_F(ListCommands, ChecklistsOfAnotherShapeAreRefused) {
  const Json good = Json::parse(R"([{"id":"c1","items":[{"id":"i1","text":"Blockers"}],"name":"Standup"}])");
  ASSERT_EQ(call("save_checklists", {{"checklists", good}}), CommandResult(nullptr));
  // Taken after a good save so that each refusal below has something to damage; the comparison
  // would prove little against a missing file.
  const std::string stored = read_file(folder() / "checklists.json");
  // Each value has a single fault, and the faults move inwards from the outer value to the members
  // of an item. The expected text therefore pins down which check refused it: [[]] passes as a
  // sequence and fails as a checklist map, while a checklist with "items":["x"] passes up to its
  // first item.
  const struct {
    const char* value;
    const char* why;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected a sequence of checklists"},
      {"\"text\"", "invalid type: string \"text\", expected a sequence of checklists"},
      {"null", "invalid type: null, expected a sequence of checklists"},
      {"[[]]", "invalid type: sequence, expected a checklist map"},
      {R"([{"name":"n","items":[]}])", "missing field `id`"},
      {R"([{"id":"c","name":7,"items":[]}])", "invalid type: integer `7`, expected a string"},
      {R"([{"id":"c","name":"n"}])", "missing field `items`"},
      {R"([{"id":"c","name":"n","items":{}}])", "invalid type: map, expected a sequence of items"},
      {R"([{"id":"c","name":"n","items":["x"]}])", "invalid type: string \"x\", expected an item map"},
      {R"([{"id":"c","name":"n","items":[{"id":"i"}]}])", "missing field `text`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(call("save_checklists", {{"checklists", Json::parse(c.value)}}).error(),
              std::string("invalid args `checklists` for command `save_checklists`: ") + c.why);
    EXPECT_EQ(read_file(folder() / "checklists.json"), stored);
  }
  // Members of the page's own beyond the three are kept.
  ASSERT_EQ(call("save_checklists", {{"checklists", Json::parse(R"([{"id":"c","name":"n","items":[],"x":1}])")}}),
            CommandResult(nullptr));
  // The extra member "x" comes back with its value. The members are in order of name, so "items"
  // now precedes "name" although the page sent them the other way round.
  EXPECT_EQ(json::dump(*call("get_checklists")), R"([{"id":"c","items":[],"name":"n","x":1}])");
}

// What the user would lose: a file that exists but cannot be read as its list stays as it is,
// whatever the save brings. The read and the save both name the file, so the user knows which
// one to mend, and the read never passes it off as an empty list.
TEST_F(ListCommands, AFileThatCannotBeReadAsItsListIsNamedAndNeverReplaced) {
  // The first three kinds make the file unreadable as a list, while read_only leaves a readable
  // list that may not be replaced. That is why the checks below treat read_only apart when reading
  // and alike when saving.
  enum class Damage { bytes, folder, dangling_link, read_only };
  const struct {
    const char* what;
    Damage damage;
    // A std::string and not a C string, because the "binary" case begins with a zero byte: its
    // length of 5 is given explicitly, or the text would end before its first byte. The folder and
    // the dangling link have no content and leave this empty.
    std::string bytes;
  } cases[] = {
      {"empty", Damage::bytes, ""},
      {"cut off", Damage::bytes, "[\n  \"Zo"},
      {"not UTF-8", Damage::bytes, "[\"\xff\xfe\"]"},
      {"binary", Damage::bytes, std::string("\0\x01\x02PK", 5)},
      {"duplicate member", Damage::bytes, R"([{"id":"a","id":"b","name":"n","items":[]}])"},
      {"a number", Damage::bytes, "5"},
      {"a text", Damage::bytes, "\"text\""},
      {"null", Damage::bytes, "null"},
      {"an object", Damage::bytes, R"({"words":["kept"]})"},
      {"a folder", Damage::folder, ""},
      {"a dangling link", Damage::dangling_link, ""},
      {"read-only", Damage::read_only, "[]"},
  };
  const auto saves = list_saves();
  for (const auto& save : saves) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(save.command) + ": " + c.what);
      const fs::path path = folder() / save.file;
      // Clears what the case before left, whether file, folder or link. A link is removed itself
      // and is not followed.
      fs::remove_all(path);
      switch (c.damage) {
        case Damage::bytes: write_file(fs::path("store") / save.file, c.bytes); break;
        case Damage::folder: fs::create_directory(path); break;
        // The link's target lies in a folder that does not exist. A plain existence check follows
        // the link and answers no, so code relying on it would take this for an absent list and
        // overwrite the link.
        case Damage::dangling_link: fs::create_symlink(root() / "unmounted" / save.file, path); break;
        case Damage::read_only:
          write_file(fs::path("store") / save.file, c.bytes);
          fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
          break;
      }
      const auto read = call(save.read);
      if (c.damage == Damage::read_only) {
        // Lacking write permission does not hinder reading, so the stored [] is answered as an
        // ordinary empty list.
        EXPECT_EQ(read, CommandResult(Json::array()));
      } else {
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(path.string() + " could not be read and was left as it is: "))
            << read.error();
      }
      // The save is tried after the read has already failed, as it would happen on a page that
      // shows the error and then saves its own list.
      const auto refused = call(save.command, save.args);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().starts_with(path.string() + " was not replaced: ")) << refused.error();
      switch (c.damage) {
        case Damage::bytes:
        case Damage::read_only: EXPECT_EQ(read_file(path), c.bytes); break;
        case Damage::folder: EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))); break;
        case Damage::dangling_link:
          // symlink_status looks at the link itself; status would follow it and report that
          // nothing is there. The next check shows that the save did not create the target's
          // folder by writing through the link.
          EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
          EXPECT_FALSE(fs::exists(root() / "unmounted"));
          break;
      }
      // A save goes by way of a temporary file beside the list, and a refused one must not leave
      // it there.
      EXPECT_FALSE(fs::exists(files::temp_sibling(path, "json.tmp")));
      // Adds the owner's write permission to those already set, so the file is an ordinary one
      // again when it is cleared away.
      if (c.damage == Damage::read_only) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    }
  }
}

// A list past the bound is refused by its size, unread, by the read, the save and the
// dictation's reader, named with its size and left as it is; one at the bound is read as usual.
// A save that would write one past the bound is refused and keeps the file.
TEST_F(ListCommands, ListsPastTheirBoundAreRefusedNamedAndKept) {
  // Taken from the library's own constant, so the sizes below follow when the bound is changed.
  const std::uint64_t bound = list_file::kMaxListBytes;
  const struct {
    const char* what;
    std::optional<std::uint64_t> size;  // none: no file
    bool sparse;                        // zeros the system need not store, never JSON
  } cases[] = {
      {"missing", std::nullopt, false},
      {"at the bound", bound, false},
      {"one byte over", bound + 1, false},
      {"200 MB", 200'000'000, true},
  };
  const auto saves = list_saves();
  for (const auto& save : saves) {
    // Made a string_view because save.file is a plain pointer: the comparison then goes by the
    // text and not by the address.
    const bool dictionary = std::string_view(save.file) == list_file::kDictionaryName;
    // For the dictionary a real word is used, so that reading the file at the bound can be told
    // from the empty answer given for a missing or refused one.
    const std::string list = dictionary ? R"(["w"])" : "[]";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(save.file) + ": " + c.what);
      const fs::path path = folder() / save.file;
      fs::remove_all(path);
      std::string bytes;
      if (c.size && c.sparse) {
        write_file(fs::path("store") / save.file, "");
        // Growing the empty file sets its length without writing 200 million bytes; the added part
        // reads as zeros.
        fs::resize_file(path, *c.size);
      } else if (c.size) {
        bytes = list;
        // Pads with spaces before the closing bracket, so the file is valid JSON of exactly the
        // wanted size. For [] that means size - 2 spaces at position 1, and for ["w"], which is 5
        // bytes, size - 5 spaces at position 4. A refusal can then only be due to the size.
        bytes.insert(bytes.size() - 1, *c.size - bytes.size(), ' ');
        write_file(fs::path("store") / save.file, bytes);
      }
      // The bound itself is allowed: a file of bound bytes is read and replaced, and bound + 1 is
      // the first size refused.
      const bool over = c.size && *c.size > bound;
      const std::string too_large =
          c.size ? fmt::format("it holds {} bytes, more than the {} it may have", *c.size, bound) : "";

      const auto read = call(save.read);
      if (over) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), path.string() + " could not be read and was left as it is: " + too_large);
      } else {
        EXPECT_EQ(read, CommandResult(c.size ? Json::parse(list) : Json::array()));
      }
      if (dictionary) {
        // load_words has no error to return, so a list past the bound gives it no words, the same
        // answer as a missing file. The commands are what tells the user.
        EXPECT_EQ(dictionary::load_words(folder()),
                  (c.size && !over ? std::vector<std::string>{"w"} : std::vector<std::string>{}));
      }

      const auto saved = call(save.command, save.args);
      if (over) {
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), path.string() + " was not replaced: " + too_large);
        // The size is compared for both oversized files, but the content only for the one that was
        // written out, as bytes is empty for the sparse file.
        EXPECT_EQ(fs::file_size(path), *c.size);
        if (!c.sparse) EXPECT_EQ(read_file(path), bytes);
      } else {
        EXPECT_EQ(saved, CommandResult(nullptr));
      }
      EXPECT_FALSE(fs::exists(files::temp_sibling(path, "json.tmp")));
    }

    // The page's list itself too large for its file: the list there stays.
    SCOPED_TRACE(std::string(save.file) + ": a list too large to save");
    const fs::path path = folder() / save.file;
    fs::remove_all(path);
    // Puts a small valid list in place first, so there is something to keep when the oversized one
    // is refused.
    ASSERT_EQ(call(save.command, save.args), CommandResult(nullptr));
    const std::string kept = read_file(path);
    // A single word of bound letters is enough: the quotes and brackets around it push the written
    // list past the bound. The checklist gets there in the same way, through its name, and is
    // otherwise of the right shape, so the shape check does not refuse it first.
    Json huge = dictionary ? Json{{"words", {std::string(bound, 'w')}}}
                           : Json{{"checklists", Json::parse(R"([{"id":"c","name":"n","items":[]}])")}};
    if (!dictionary) huge["checklists"][0]["name"] = std::string(bound, 'n');
    const auto refused = call(save.command, huge);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(path.string() + " was not saved: the list takes ")) << refused.error();
    // The size of the refused list is left out of the comparison, because it depends on how the
    // list is laid out when written; only the bound in the message is fixed.
    EXPECT_NE(refused.error().find(fmt::format("bytes, more than the {} a list may have", bound)), std::string::npos);
    EXPECT_EQ(read_file(path), kept);
  }
}

TEST_F(ListCommands, ChecklistMembersAreSortedByName) {
  // The members are set out of order on purpose, name, items, id and inside the item text before
  // id, so an output that merely kept the order of insertion would fail. The file and the reply
  // must both have id, items, name.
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
  EXPECT_EQ(json::dump(*back), R"([{"id":"c1","items":[{"id":"i1","text":"Blockers"}],"name":"Standup"}])");

  // Another storage folder has its own file.
  use_folder("other");
  EXPECT_EQ(call("get_checklists"), CommandResult(Json::array()));
  // folder() is still "store" here: its checklists remain while the new folder answers with an
  // empty list.
  EXPECT_TRUE(fs::exists(folder() / "checklists.json"));
}

TEST_F(ListCommands, ReadAndWriteErrors) {
  write_file("store/dictionary.json", "");
  const auto empty = call("get_dictionary");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("line 1"), std::string::npos) << empty.error();
  EXPECT_EQ(read_file(folder() / "dictionary.json"), "");

  // A storage folder that cannot be reached hides whether the file is there: that is no empty list.
  write_file("plain", "");
  point_storage_at("plain");
  const fs::path unreachable = root() / "plain" / "checklists.json";
  EXPECT_EQ(call("get_checklists").error(),
            unreachable.string() + " could not be read and was left as it is: Not a directory");
  use_folder("store");

  // With the folder itself gone, a read still answers with an empty list, but a save fails and
  // does not create the folder again.
  fs::remove_all(folder());
  EXPECT_EQ(call("get_checklists"), CommandResult(Json::array()));
  EXPECT_EQ(call("save_checklists", {{"checklists", Json::array()}}).error(),
            (folder() / "checklists.json").string() + " was not saved: No such file or directory");
  EXPECT_FALSE(fs::exists(folder()));
  // An argument that is missing altogether has its own message, different from the one for a value
  // of the wrong type.
  EXPECT_EQ(call("save_dictionary", Json::object()).error(),
            "invalid args `words` for command `save_dictionary`: command save_dictionary missing required key words");
}

// A save that cannot be written says which file was not saved, as the settings' save does, and
// keeps what the file held.
TEST_F(ListCommands, AWriteThatFailsNamesTheFile) {
  const auto saves = list_saves();
  enum class Disk { read_only, full };
  for (const Disk disk_state : {Disk::read_only, Disk::full}) {
    // Mounted over the storage folder and declared inside the loop, so the read-only and the full
    // state each get a disk of their own. The settings lie outside it and stay readable.
    testing::SmallDisk disk(folder(), 64 * 1024);
    // GTEST_SKIP leaves the whole test, since mounting is often not permitted to an ordinary user
    // or in a container.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
    if (disk_state == Disk::read_only) {
      ASSERT_TRUE(disk.make_read_only());
    } else {
      disk.fill();
    }
    for (const auto& save : saves) {
      SCOPED_TRACE(std::string(save.command) + (disk_state == Disk::full ? " on a full disk" : " on a read-only disk"));
      const fs::path path = folder() / save.file;
      const auto refused = call(save.command, save.args);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().starts_with(path.string() + " was not saved: ")) << refused.error();
      // Nothing was there before the save, so neither a half-written list nor its temporary file
      // may be there after it.
      EXPECT_FALSE(fs::exists(path));
      EXPECT_FALSE(fs::exists(files::temp_sibling(path, "json.tmp")));
    }
  }
}

TEST_F(ListCommands, ActiveChecklist) {
  ASSERT_EQ(call("set_active_checklist", {{"name", "Standup"}, {"items", {"a", "b"}}}), CommandResult(nullptr));
  // Held for the whole test and asked again through get() after each command, so it shows the
  // value in force at that moment.
  const auto& active = context->recording->checklist();
  EXPECT_EQ(active.name->get(), "Standup");
  EXPECT_EQ(active.items->get(), (std::vector<std::string>{"a", "b"}));

  // The name "X" is valid but the item 3 is not a string, and nothing of the call may take effect:
  // the name stays "Standup".
  EXPECT_FALSE(call("set_active_checklist", {{"name", "X"}, {"items", Json::array({"a", 3})}}));
  EXPECT_EQ(active.name->get(), "Standup");

  // An empty name with no items is accepted and not refused as missing, which is how an active
  // checklist is cleared.
  ASSERT_EQ(call("set_active_checklist", {{"name", ""}, {"items", Json::array()}}), CommandResult(nullptr));
  EXPECT_EQ(active.name->get(), "");
  EXPECT_TRUE(active.items->get().empty());
}

}  // namespace
}  // namespace parlix::app::commands
