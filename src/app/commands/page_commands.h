#pragma once
// Registers every command body over one shared context.
#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"

namespace parlix::app::commands {

// The context arrives whole: the setup step fills in the platform, the handle, the
// configuration folder and the shared state before the page can call anything.
void register_page_commands(CommandDispatcher& dispatcher, const SharedContext& context);

}  // namespace parlix::app::commands
