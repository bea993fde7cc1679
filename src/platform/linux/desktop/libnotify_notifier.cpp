#include "platform/linux/desktop/libnotify_notifier.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/app_id.h"
#include "base/log.h"

namespace parlix::platform {
namespace {

// The application id, which names the launcher and the icon in the desktop's theme.

struct PendingNotice {
  std::string title;
  std::string body;
};

bool no_service(const GError* error) {
  return error && ((error->domain == G_DBUS_ERROR &&
                    (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) ||
                   error->domain == G_IO_ERROR);
}

bool server_takes_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    markup = markup || g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0;
  g_list_free_full(caps, g_free);
  return markup;
}

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier() : thread_([this](std::stop_token stop) { run(stop); }) {}

  ~LibnotifyNotifier() override {
    // Under the lock: a stop raised between the worker's look at the queue and its wait would
    // otherwise be missed, and the join would never end.
    {
      std::lock_guard lock(mutex_);
      thread_.request_stop();
    }
    changed_.notify_all();
  }

  void show(std::string_view title, std::string_view body) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({std::string(title), std::string(body)});
    }
    changed_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    bool initialised = false;
    bool told_no_service = false;
    for (;;) {
      PendingNotice next;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || stop.stop_requested(); });
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!initialised) initialised = notify_init("Parlix");
      if (!initialised) {
        log::line("notify", "notification failed: libnotify could not start");
        continue;
      }
      // A server that reads markup would take "<" or "&" in dictated text for markup.
      gchar* escaped =
          server_takes_markup() ? g_markup_escape_text(next.body.c_str(), -1) : g_strdup(next.body.c_str());
      NotifyNotification* n = notify_notification_new(next.title.c_str(), escaped, kAppId);
      g_free(escaped);
      // The installed launcher: the notification server shows its name and icon and groups by it.
      notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kAppId));
      GError* error = nullptr;
      if (notify_notification_show(n, &error)) {
        told_no_service = false;
      } else if (no_service(error)) {
        if (!told_no_service) log::line("notify", "no notification service on the session bus; not shown");
        told_no_service = true;
      } else {
        log::line("notify", "notification failed: {}", error ? error->message : "unknown error");
      }
      g_clear_error(&error);
      g_object_unref(n);
    }
    if (initialised) notify_uninit();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PendingNotice> queue_;
  std::jthread thread_;  // last: it stops before the queue goes
};

}  // namespace

std::shared_ptr<Notifier> make_libnotify_notifier() { return std::make_shared<LibnotifyNotifier>(); }

}  // namespace parlix::platform
