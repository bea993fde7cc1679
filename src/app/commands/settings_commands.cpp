#include "app/commands/settings_commands.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/try.h"
#include "library/session_files.h"
#include "library/settings_json.h"
#include "speech/transcription_endpoint.h"

namespace parlix::app::commands {
namespace {

constexpr std::array<std::string_view, 3> kVendors = {credentials::groq, credentials::openai, credentials::gemini};
constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::size_t kShownTailMinLength = 12;
constexpr std::string_view kNoRelayToken = "No relay token is stored, so the relay cannot be switched on";

bool is_vendor(std::string_view vendor) {
  for (const auto v : kVendors)
    if (v == vendor) return true;
  return false;
}

struct SaveParams {
  settings::Settings settings;
};

struct StoreKeyParams {
  std::string vendor;
  std::string api_key;
};

CommandResult get_settings(const CommandContext& c) {
  auto loaded = c.settings_file().load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  return settings::settings_to_json(loaded->redacted());
}

// A recording's session and the pieces it keeps belong to the folder it started in; the page
// would look for the session in the new one.
constexpr std::string_view kFolderWhileRecording =
    "The storage folder can be changed once the recording has been saved";

bool changes_storage_folder(const CommandContext& c, const settings::Settings& record) {
  auto current = c.settings_file().load_settings();
  return current &&
         session_files::get_storage_dir(current->storage_path) != session_files::get_storage_dir(record.storage_path);
}

CommandResult save_settings(const CommandContext& c, const settings::Settings& record) {
  if (c.recording && c.recording->has_live_session() && changes_storage_folder(c, record))
    return std::unexpected(std::string(kFolderWhileRecording));
  // A save makes the first language the one in force again, ending a toggled one.
  c.lang->on_settings_saved(record.language, record.translate_language);
  c.app->emit("language-changed", json::Json(record.language));
  // Keys reach the store only through store_api_key; a key sent inside the record would
  // otherwise land in config.json in clear.
  if (auto saved = c.settings_file().save_settings(record.redacted()); !saved)
    return std::unexpected(saved.error().message);
  c.refresh_tray();
  return nullptr;
}

CommandResult get_all_api_keys(const CommandContext& c) {
  const auto store = c.credentials();
  json::Json keys = json::Json::object();
  for (const auto vendor : kVendors) keys[std::string(vendor)] = mask_key(store.get_key(vendor).value_or(""));
  return keys;
}

CommandResult get_api_key(const CommandContext& c, const std::string& vendor) {
  if (!is_vendor(vendor)) return std::unexpected(invalid_vendor(vendor));
  auto key = c.credentials().get_key(vendor);
  if (!key) return std::unexpected(key.error().message);
  return mask_key(*key);
}

CommandResult store_api_key(const CommandContext& c, const StoreKeyParams& p) {
  if (!is_vendor(p.vendor)) return std::unexpected(invalid_vendor(p.vendor));
  const auto store = c.credentials();
  if (!p.api_key.empty()) {
    // The page handing back the masked form means the user did not type a new key.
    const auto stored = store.get_key(p.vendor);
    if (stored && !stored->empty() && mask_key(*stored) == p.api_key) return nullptr;
  }
  if (auto done = store.store_key(p.vendor, p.api_key); !done) return std::unexpected(done.error().message);
  // Pieces whose texts wait for a key are tried with it.
  if (!p.api_key.empty() && c.credentials_stored) c.credentials_stored();
  return nullptr;
}

// The relay can stand in for the user's own keys only with its token; without one, switching it
// on would change nothing but the settings file.
CommandResult enable_relay(const CommandContext& c) {
  if (!transcription::relay_token_stored(c.credentials())) return std::unexpected(std::string(kNoRelayToken));
  const auto file = c.settings_file();
  // Load and save under the file's lock, so a save_settings in between is not undone.
  std::lock_guard guard(files::path_lock(file.settings_path()));
  auto loaded = file.load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  loaded->use_relay = true;
  if (auto saved = file.save_settings(*loaded); !saved) return std::unexpected(saved.error().message);
  return nullptr;
}

}  // namespace

std::string mask_key(std::string_view key) {
  if (key.empty()) return {};
  std::string masked(kBullets);
  if (key.size() >= kShownTailMinLength) masked += key.substr(key.size() - 4);
  return masked;
}

bool is_masked_key(std::string_view text) { return text.starts_with(kBullets); }

std::string invalid_vendor(std::string_view vendor) { return fmt::format("Invalid vendor: {}", text::excerpt(vendor)); }

void register_settings_commands(CommandDispatcher& d, const SharedContext& context) {
  const auto& c = context;
  d.add<NoArgs>("get_settings", no_args, [c](NoArgs) { return get_settings(*c); });
  d.add<SaveParams>(
      "save_settings",
      [](const CommandArgs& args) -> ArgResult<SaveParams> {
        auto record = TRY(args.record<settings::Settings>("newSettings", settings::settings_from_json));
        return SaveParams{std::move(record)};
      },
      [c](const SaveParams& p) { return save_settings(*c, p.settings); });
  d.add<NoArgs>("get_all_api_keys", no_args, [c](NoArgs) { return get_all_api_keys(*c); });
  d.add<TextArg>("get_api_key", text_arg("vendor"), [c](const TextArg& p) { return get_api_key(*c, p.value); });
  d.add<StoreKeyParams>(
      "store_api_key",
      [](const CommandArgs& args) -> ArgResult<StoreKeyParams> {
        auto vendor = TRY(args.text("vendor"));
        auto key = TRY(args.text("apiKey"));
        return StoreKeyParams{std::move(vendor), std::move(key)};
      },
      [c](const StoreKeyParams& p) { return store_api_key(*c, p); });
  d.add<NoArgs>("enable_relay", no_args, [c](NoArgs) { return enable_relay(*c); });
  d.add<NoArgs>("is_relay_available", no_args,
                [c](NoArgs) -> CommandResult { return transcription::relay_token_stored(c->credentials()); });
  // The page's colours follow the theme by themselves; the window's title bar keeps the desktop's.
  d.add<TextArg>("set_titlebar_theme", text_arg("theme"), [](const TextArg&) -> CommandResult { return nullptr; });
}

}  // namespace parlix::app::commands
