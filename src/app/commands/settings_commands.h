#pragma once
// The page's settings and API-key commands: get_settings, save_settings, get_all_api_keys,
// get_api_key, store_api_key, enable_relay, is_relay_available (whether a relay token is stored),
// set_titlebar_theme.
//
// Stored keys never travel to the page in clear: the key commands answer with mask_key's form,
// and store_api_key leaves the stored key alone when it is handed that form back.
#include <string>
#include <string_view>

#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"

namespace parlix::app::commands {

void register_settings_commands(CommandDispatcher& dispatcher, const SharedContext& context);

// "" for no key; otherwise eight bullets followed by the key's last four characters when the
// key is at least 12 bytes long, so the user can tell two keys apart without the page ever
// holding one.
std::string mask_key(std::string_view key);

// True for a text mask_key may have made.
bool is_masked_key(std::string_view text);

// "Invalid vendor: <vendor>"
std::string invalid_vendor(std::string_view vendor);

}  // namespace parlix::app::commands
