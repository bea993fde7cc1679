#pragma once
// The page's upgrade commands over the one upgrade queue: start_session_upgrade,
// list_upgrades, get_upgrade, retry_upgrade, delete_upgrade.
#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"

namespace parlix::app::commands {

void register_upgrade_commands(CommandDispatcher& dispatcher, const SharedContext& context);

}  // namespace parlix::app::commands
