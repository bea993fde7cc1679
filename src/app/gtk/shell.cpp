#include "app/gtk/shell.h"

#include <glib-unix.h>

#include <csignal>
#include <string>

#include "app/command_line.h"
#include "base/log.h"

namespace parlix::app::gtk {

Shell::Shell(ShellOptions options, const CommandDispatcher& dispatcher, EventEmitter& emitter)
    : options_(std::move(options)), dispatcher_(dispatcher), emitter_(emitter) {
  // The window's WM_CLASS ("parlix", "Parlix"): the launcher's StartupWMClass names it, so the
  // desktop groups the window under the launcher and its icon. The command line never reaches
  // GTK, which would otherwise take the name from it.
  if (!g_get_prgname()) g_set_prgname("parlix");
  gdk_set_program_class("Parlix");
  app_ = gtk_application_new(options_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // Lets the session manager tell us about logout (query-end, then a quit).
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(on_shutdown), this);
  g_signal_connect(app_, "query-end", G_CALLBACK(on_query_end), this);
  add_shortcut_actions();
}

void Shell::add_shortcut_actions() {
  // Exported with the application on its bus name: `parlix --ptt-press` activates them there.
  for (const auto& o : command_line::kShortcutOptions) {
    GSimpleAction* action = g_simple_action_new(std::string(o.action).c_str(), nullptr);
    g_object_set_data(G_OBJECT(action), "parlix-shortcut", const_cast<command_line::ShortcutOption*>(&o));
    g_signal_connect(action, "activate", G_CALLBACK(on_shortcut_action), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  }
}

void Shell::on_shortcut_action(GSimpleAction* action, GVariant*, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  const auto* o =
      static_cast<const command_line::ShortcutOption*>(g_object_get_data(G_OBJECT(action), "parlix-shortcut"));
  if (self->options_.on_shortcut) self->options_.on_shortcut(o->kind);
}

Shell::~Shell() {
  for (guint id : signal_sources_) g_source_remove(id);
  window_ptr_.store(nullptr);
  window_.reset();
  g_signal_handlers_disconnect_by_data(app_, this);
  for (const auto& o : command_line::kShortcutOptions)
    g_action_map_remove_action(G_ACTION_MAP(app_), std::string(o.action).c_str());
  g_object_unref(app_);
}

Instance Shell::register_instance() {
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    // Without a working session bus there is no guard to ask; run as the only instance.
    log::line("STARTUP", "single-instance guard unavailable: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
    g_application_set_flags(G_APPLICATION(app_), G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      log::line("STARTUP", "cannot start the application: {}", error ? error->message : "unknown error");
      g_clear_error(&error);
    }
  }
  registered_ = true;
  GApplication* app = G_APPLICATION(app_);
  return g_application_get_is_registered(app) && g_application_get_is_remote(app) ? Instance::secondary
                                                                                  : Instance::primary;
}

int Shell::run() {
  if (!registered_) register_instance();
  return g_application_run(G_APPLICATION(app_), 0, nullptr);
}

void Shell::on_startup(GApplication*, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) self->signal_sources_.push_back(g_unix_signal_add(sig, on_signal, self));
  if (self->options_.on_started) self->options_.on_started();
}

void Shell::on_activate(GApplication*, gpointer self_ptr) {
  // First start and every later launch (the second instance's activation arrives here).
  auto* self = static_cast<Shell*>(self_ptr);
  self->build_window();
  self->window_->show_and_focus();
}

void Shell::build_window() {
  // Built after start-up has opened the log, so the web processes inherit it as their standard
  // error. The window keeps the loop alive while hidden.
  if (window_) return;
  window_ = std::make_unique<MainWindow>(app_, options_.window, dispatcher_, emitter_, queue_);
  window_ptr_.store(window_.get());
}

void Shell::on_shutdown(GApplication*, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  for (const auto& hook : self->shutdown_hooks_) hook();
}

void Shell::on_query_end(GtkApplication*, gpointer self_ptr) {
  log::write_line("STARTUP", "session ending");
  static_cast<Shell*>(self_ptr)->quit_for_real_.store(true);
}

gboolean Shell::on_signal(gpointer self_ptr) {
  log::write_line("STARTUP", "termination signal received");
  static_cast<Shell*>(self_ptr)->quit_for_real();
  return G_SOURCE_CONTINUE;
}

bool Shell::request_exit() {
  if (!quit_for_real_.load()) {
    if (window_) window_->hide();
    return false;
  }
  g_application_quit(G_APPLICATION(app_));
  return true;
}

void Shell::quit_for_real() {
  quit_for_real_.store(true);
  request_exit();
}

void Shell::release_instance() {
  GApplication* app = G_APPLICATION(app_);
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus || !g_application_get_is_registered(app) || g_application_get_is_remote(app)) return;
  // GLib releases the name only at finalisation, without waiting: too late for an exec.
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReleaseName", g_variant_new("(s)", options_.app_id.c_str()), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    log::line("STARTUP", "cannot release the single-instance name: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

void Shell::add_shutdown_hook(std::function<void()> hook) { shutdown_hooks_.push_back(std::move(hook)); }

}  // namespace parlix::app::gtk
