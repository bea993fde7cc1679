#pragma once
// Registers every command group built so far over one shared context.
#include <memory>

#include "app/commands/command_dispatcher.h"
#include "app/commands/command_context.h"

namespace parlix::app::commands {

// The context (over the user's configuration folder) that the registered bodies hold; start-up
// hands its language and checklist state to the dictation and recording threads.
std::shared_ptr<CommandContext> register_page_commands(CommandDispatcher& dispatcher, platform::Platform platform,
                                                       platform::AppHandle& app);

}  // namespace parlix::app::commands
