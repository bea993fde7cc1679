#pragma once
// The page's dictionary and checklist commands: get_dictionary, save_dictionary,
// get_checklists, save_checklists, set_active_checklist. Both lists live in the storage folder
// as the page sent them, pretty-printed with their object members sorted by name. A save of
// another shape (the dictionary is an array of texts, the checklists an array of {id, name,
// items: [{id, text}]}) is refused, and a file that cannot be read as its list is never replaced.
#include <string>

#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"
#include "base/json.h"

namespace parlix::app::commands {

void register_list_commands(CommandDispatcher& dispatcher, const SharedContext& context);

// The bytes written for a list: two-space indent, members in byte order of their names,
// non-ASCII text unescaped, no newline at the end.
std::string list_file_text(const json::Json& value);

}  // namespace parlix::app::commands
