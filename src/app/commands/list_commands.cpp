/*
 * Loads and saves the dictionary and checklist files in the storage folder, and hands the active
 * checklist to the recording state. Each file is paired with a shape check, which is applied to
 * the page's value before it becomes file text and is also handed to the load and save calls. A
 * save therefore runs from argument to shape check to sorted text to file, and a value of the
 * wrong shape fails while the arguments are decoded.
 */
#include "app/commands/list_commands.h"

#include <initializer_list>

#include "app/commands/session_commands.h"
#include "base/json_fields.h"
#include "base/try.h"
#include "library/list_file.h"

namespace parlix::app::commands {
namespace {

namespace fs = std::filesystem;

// Members sorted by name, as nlohmann::json keeps them.
nlohmann::json sorted(const json::Json& value) { return nlohmann::json::parse(json::dump(value)); }

using Shape = std::expected<void, std::string>;

// Each named member of `object` is a string.
Shape string_members(const json::Json& object, std::initializer_list<std::string_view> names) {
  // Callers must have tested that `object` is an object. The order of the names decides which
  // error comes first: an empty object checked for id and name reports id. Members not named are
  // not looked at.
  for (const std::string_view name : names) {
    const auto it = object.find(name);
    if (it == object.end()) return std::unexpected(json_fields::missing_field(name));
    if (!it->is_string()) return std::unexpected(json_fields::invalid_type(*it, "a string"));
  }
  return {};
}

// The page's dictionary: an array of texts.
Shape word_list_shape(const json::Json& value) {
  if (!value.is_array()) return std::unexpected(json_fields::invalid_type(value, "a sequence of strings"));
  // An empty dictionary passes, as there is no word to refuse.
  for (const auto& word : value)
    if (!word.is_string()) return std::unexpected(json_fields::invalid_type(word, "a string"));
  return {};
}

// The page's checklists: an array of {id, name, items: [{id, text}]}; other members are kept.
Shape checklists_shape(const json::Json& value) {
  if (!value.is_array()) return std::unexpected(json_fields::invalid_type(value, "a sequence of checklists"));
  for (const auto& list : value) {
    // Must precede the member checks, which look up keys in the entry.
    if (!list.is_object()) return std::unexpected(json_fields::invalid_type(list, "a checklist map"));
    TRY(string_members(list, {"id", "name"}));
    const auto items = list.find("items");
    if (items == list.end()) return std::unexpected(json_fields::missing_field("items"));
    // The list must be there but may be empty, so a checklist without any items yet can be saved.
    if (!items->is_array()) return std::unexpected(json_fields::invalid_type(*items, "a sequence of items"));
    for (const auto& item : *items) {
      if (!item.is_object()) return std::unexpected(json_fields::invalid_type(item, "an item map"));
      TRY(string_members(item, {"id", "text"}));
    }
  }
  return {};
}

// Keeps a file's name and its check together, so reading and writing cannot apply different rules.
struct ListFile {
  std::string_view name;
  Shape (*shape)(const json::Json&);
};

constexpr ListFile kDictionaryFile{list_file::kDictionaryName, word_list_shape};
constexpr ListFile kChecklistsFile{list_file::kChecklistsName, checklists_shape};

CommandResult read_list(const CommandContext& c, const ListFile& file) {
  auto folder = TRY(storage_folder(c));
  auto list = TRY(list_file::load(folder / file.name, file.shape));
  // Sorting here gives the page one member order, even if the file on disk has another.
  return json::Json(sorted(list));
}

CommandResult write_list(const CommandContext& c, const ListFile& file, const std::string& file_text) {
  auto folder = TRY(storage_folder(c));
  TRY(list_file::save(folder / file.name, file_text, file.shape));
  return nullptr;
}

// The list as the file's text, made while the page's value is still in the arguments. A value
// of another shape is refused: the readers of the file could not use it.
struct ListArg {
  std::string file_text;
};

// The returned decoder outlives this call and refers to `file` without copying it, so `file` must
// have static lifetime, as the two constants above do. The key is moved in and owned.
ParamsDecoder<ListArg> list_arg(std::string key, const ListFile& file) {
  return [key = std::move(key), &file](const CommandArgs& args) -> ArgResult<ListArg> {
    return args.record<ListArg>(key, [&file](const json::Json& value) -> std::expected<ListArg, std::string> {
      // A shape error returned here gets the usual "invalid args" prefix from record.
      TRY(file.shape(value));
      return ListArg{list_file_text(value)};
    });
  };
}

struct ActiveParams {
  std::string name;
  std::vector<std::string> items;
};

// Changes the recording state and writes no file; `recording` must be set in the context.
CommandResult set_active_checklist(const CommandContext& c, ActiveParams p) {
  c.recording->set_active_checklist(std::move(p.name), std::move(p.items));
  return nullptr;
}

}  // namespace

// Sorting makes the text independent of the order in which the page sent the members: {"name":
// "A", "id": "1"} is written with id first. The order of array elements is kept.
std::string list_file_text(const json::Json& value) { return json::dump(sorted(value), 2); }

void register_list_commands(CommandDispatcher& d, const SharedContext& context) {
  const auto& c = context;
  d.add<NoArgs>("get_dictionary", no_args, [c](NoArgs) { return read_list(*c, kDictionaryFile); });
  // The key names the argument that holds the whole list: "words" here, "checklists" for the other
  // file.
  d.add<ListArg>("save_dictionary", list_arg("words", kDictionaryFile),
                 [c](const ListArg& p) { return write_list(*c, kDictionaryFile, p.file_text); });
  d.add<NoArgs>("get_checklists", no_args, [c](NoArgs) { return read_list(*c, kChecklistsFile); });
  d.add<ListArg>("save_checklists", list_arg("checklists", kChecklistsFile),
                 [c](const ListArg& p) { return write_list(*c, kChecklistsFile, p.file_text); });
  d.add<ActiveParams>(
      "set_active_checklist",
      [](const CommandArgs& args) -> ArgResult<ActiveParams> {
        auto name = TRY(args.text("name"));
        // Plain strings here, unlike the {id, text} objects of a saved checklist; such an object
        // would be refused as not a string.
        auto items = TRY(args.texts("items"));
        return ActiveParams{std::move(name), std::move(items)};
      },
      [c](ActiveParams p) { return set_active_checklist(*c, std::move(p)); });
}

}  // namespace parlix::app::commands
