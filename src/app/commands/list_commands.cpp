#include "app/commands/list_commands.h"

#include <sys/stat.h>


#include "app/commands/session_commands.h"
#include "base/files.h"
#include "base/try.h"

namespace parlix::app::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDictionary = "dictionary.json";
constexpr std::string_view kChecklists = "checklists.json";

// Members sorted by name, as nlohmann::json keeps them.
nlohmann::json sorted(const json::Json& value) { return nlohmann::json::parse(json::dump(value)); }

CommandResult read_list(const CommandContext& c, std::string_view name) {
  auto folder = TRY(storage_folder(c));
  const fs::path path = folder / name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return json::Json::array();
  auto text = files::read_text(path);
  if (!text) return std::unexpected(text.error().message());
  auto parsed = json::parse_strict(*text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return json::Json(sorted(*parsed));
}

CommandResult write_list(const CommandContext& c, std::string_view name, const std::string& file_text) {
  auto folder = TRY(storage_folder(c));
  if (auto written = files::write_atomic(folder / name, file_text, "json.tmp"); !written)
    return std::unexpected(written.error().message());
  return nullptr;
}

// The list as the file's text, made while the page's value is still in the arguments.
struct ListArg {
  std::string file_text;
};

ParamsDecoder<ListArg> list_arg(std::string key) {
  return [key = std::move(key)](const CommandArgs& args) -> ArgResult<ListArg> {
    auto value = TRY(args.any(key));
    return ListArg{list_file_text(*value)};
  };
}

struct ActiveParams {
  std::string name;
  std::vector<std::string> items;
};

CommandResult set_active_checklist(const CommandContext& c, ActiveParams p) {
  c.recording->set_active_checklist(std::move(p.name), std::move(p.items));
  return nullptr;
}

}  // namespace

std::string list_file_text(const json::Json& value) { return json::dump(sorted(value), 2); }

void register_list_commands(CommandDispatcher& d, SharedContext context) {
  const auto& c = context;
  d.add<NoArgs>("get_dictionary", no_args, [c](NoArgs) { return read_list(*c, kDictionary); });
  d.add<ListArg>("save_dictionary", list_arg("words"),
                 [c](ListArg p) { return write_list(*c, kDictionary, p.file_text); });
  d.add<NoArgs>("get_checklists", no_args, [c](NoArgs) { return read_list(*c, kChecklists); });
  d.add<ListArg>("save_checklists", list_arg("checklists"),
                 [c](ListArg p) { return write_list(*c, kChecklists, p.file_text); });
  d.add<ActiveParams>(
      "set_active_checklist",
      [](const CommandArgs& args) -> ArgResult<ActiveParams> {
        auto name = TRY(args.text("name"));
        auto items = TRY(args.texts("items"));
        return ActiveParams{std::move(name), std::move(items)};
      },
      [c](ActiveParams p) { return set_active_checklist(*c, std::move(p)); });
}

}  // namespace parlix::app::commands
