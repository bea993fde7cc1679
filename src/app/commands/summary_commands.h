#pragma once
// The page's summary commands over the one summary queue: start_session_summary,
// get_summary_backend (what a summary started now would use), list_summaries, get_summary,
// retry_summary, delete_summary.
#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"

namespace parlix::app::commands {

void register_summary_commands(CommandDispatcher& dispatcher, const SharedContext& context);

}  // namespace parlix::app::commands
