#pragma once
// The page's account-service commands: send_summary_email, submit_report, get_report_status,
// get_activation_status, reset_activation, mark_activation_feature, and the install-source
// check is_microsoft_store_install.
#include <string_view>

#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"

namespace parlix::app::commands {

void register_account_commands(CommandDispatcher& dispatcher, const SharedContext& context);

// True when the executable path lies in a folder named WindowsApps (any letter case) between
// two separators of one kind.
bool is_store_install_path(std::string_view path);

// An e-mail address the summary may be sent to: one "@" with text on both sides, no blanks or
// control characters (which could smuggle further recipients or headers into the mail).
bool is_email_address(std::string_view text);

}  // namespace parlix::app::commands
