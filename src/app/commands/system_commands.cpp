/*
 * Carries the page's requests about permissions, login start, notifications and restart to the
 * platform side. The permission handlers share one Permissions object made at registration, and
 * each successful reply is a permission snapshot. Changing the login start, notifying and
 * restarting have nothing to report, so they answer null once the call has been made.
 */
#include "app/commands/system_commands.h"

#include "app/system/notify.h"
#include "app/system/permissions.h"
#include "app/system/startup.h"
#include "base/try.h"

namespace parlix::app::commands {
namespace {

// Used by the two commands that act on a permission by name, which can fail; the error text
// reaches the page unchanged.
CommandResult snapshot_reply(std::expected<permissions::PermissionSnapshot, std::string> snapshot) {
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return permissions::to_json(*snapshot);
}

struct EnabledArg {
  bool enabled = false;
};

ArgResult<EnabledArg> enabled_arg(const CommandArgs& args) {
  auto enabled = TRY(args.boolean("enabled"));
  return EnabledArg{enabled};
}

struct NotifyArgs {
  std::string title;
  std::string body;
};

ArgResult<NotifyArgs> notify_args(const CommandArgs& args) {
  auto title = TRY(args.text("title"));
  auto body = TRY(args.text("body"));
  return NotifyArgs{std::move(title), std::move(body)};
}

}  // namespace

void register_system_commands(CommandDispatcher& d, const SharedContext& context) {
  const auto& c = context;
  // The saved push-to-talk decides whether the shortcut portal can carry it; unreadable
  // settings leave the default's.
  auto push_to_talk = [c] {
    // The settings are loaded anew at each call, so a value saved after registration is seen by
    // the next one.
    auto loaded = c->settings_file().load_settings();
    return loaded ? loaded->hotkey_push_to_talk : settings::Settings{}.hotkey_push_to_talk;
  };
  // The handlers capture this shared_ptr by value, which keeps the object alive after registration
  // returns.
  auto perms = std::make_shared<const permissions::Permissions>(
      c->platform.permission_probe, c->platform.desktop_settings, permissions::kProbeBound, std::move(push_to_talk));
  d.add<NoArgs>("get_permissions_status", no_args,
                [perms](NoArgs) -> CommandResult { return permissions::to_json(perms->snapshot()); });
  d.add<TextArg>("request_permission", text_arg("name"),
                 [perms](const TextArg& p) { return snapshot_reply(perms->request_permission(p.value)); });
  d.add<TextArg>("fix_permission", text_arg("name"),
                 [perms](const TextArg& p) { return snapshot_reply(perms->fix(p.value)); });
  d.add<NoArgs>("fix_all_permissions", no_args,
                [perms](NoArgs) -> CommandResult { return permissions::to_json(perms->fix_all()); });

  d.add<NoArgs>("get_auto_start", no_args, [](NoArgs) -> CommandResult { return startup::is_auto_start_enabled(); });
  d.add<EnabledArg>("set_auto_start", enabled_arg, [c](EnabledArg p) -> CommandResult {
    if (auto set = startup::set_auto_start(p.enabled, *c->platform.process_control); !set)
      return std::unexpected(std::move(set.error()));
    return nullptr;
  });

  // Through the same handle as the app's own notifications.
  d.add<NotifyArgs>("notify_system", notify_args, [c](const NotifyArgs& p) -> CommandResult {
    notify::show(c->app, p.title, p.body);
    return nullptr;
  });
  d.add<NoArgs>("restart_app", no_args, [c](NoArgs) -> CommandResult {
    // The context may hold no restart handle; without this check the request below would go
    // through an empty one.
    if (!c->restart) return std::unexpected(std::string("Restart is not available here"));
    // The answer may or may not reach the page before the window goes; it does not wait for it.
    c->restart->request();
    return nullptr;
  });
}

}  // namespace parlix::app::commands
