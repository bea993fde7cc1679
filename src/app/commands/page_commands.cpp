/*
 * Passes one dispatcher and one shared context to each command group in turn, so a single call
 * makes all these groups available to the page. Each group adds its own handlers, and no command
 * runs here.
 */
#include "app/commands/page_commands.h"

#include "app/commands/account_commands.h"
#include "app/commands/import_commands.h"
#include "app/commands/list_commands.h"
#include "app/commands/model_commands.h"
#include "app/commands/recording_commands.h"
#include "app/commands/session_commands.h"
#include "app/commands/settings_commands.h"
#include "app/commands/summary_commands.h"
#include "app/commands/system_commands.h"
#include "app/commands/upgrade_commands.h"

namespace parlix::app::commands {

void register_page_commands(CommandDispatcher& dispatcher, const SharedContext& context) {
  register_settings_commands(dispatcher, context);
  register_session_commands(dispatcher, context);
  register_list_commands(dispatcher, context);
  register_import_commands(dispatcher, context);
  register_model_commands(dispatcher, context);
  // This group copies the context's recording pointer while registering, so that pointer must be
  // set by now.
  register_recording_commands(dispatcher, context);
  register_upgrade_commands(dispatcher, context);
  register_summary_commands(dispatcher, context);
  register_system_commands(dispatcher, context);
  register_account_commands(dispatcher, context);
}

}  // namespace parlix::app::commands
