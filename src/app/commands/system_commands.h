#pragma once
// Commands of the operating-system side: privacy permissions, start at login, notifications and
// restart.
#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"

namespace parlix::app::commands {

void register_system_commands(CommandDispatcher& dispatcher, const SharedContext& context);

}  // namespace parlix::app::commands
