#include "app/commands/page_commands.h"

#include "app/commands/account_commands.h"
#include "app/commands/import_commands.h"
#include "app/commands/list_commands.h"
#include "app/commands/model_commands.h"
#include "app/commands/session_commands.h"
#include "app/commands/settings_commands.h"
#include "app/commands/system_commands.h"
#include "library/config_dir.h"

namespace parlix::app::commands {

std::shared_ptr<CommandContext> register_page_commands(CommandDispatcher& dispatcher, platform::Platform platform,
                                                       platform::AppHandle& app) {
  auto context = std::make_shared<CommandContext>();
  context->platform = std::move(platform);
  context->app = &app;
  context->config_dir = config_dir::user_config_dir();
  register_settings_commands(dispatcher, context);
  register_session_commands(dispatcher, context);
  register_list_commands(dispatcher, context);
  register_import_commands(dispatcher, context);
  register_model_commands(dispatcher, context);
  register_system_commands(dispatcher, context);
  register_account_commands(dispatcher, context);
  return context;
}

}  // namespace parlix::app::commands
