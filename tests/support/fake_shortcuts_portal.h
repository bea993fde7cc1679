#pragma once
// A shortcuts portal (org.freedesktop.portal.GlobalShortcuts of org.freedesktop.portal.Desktop)
// on the test's session bus: it makes sessions, takes the shortcuts to bind and answers each
// request with a Response signal as the portal does; the test then activates and deactivates
// the shortcuts. How it answers is set before the client calls.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_bus_service.h"

namespace parlix::testing {

class FakeShortcutsPortal {
 public:
  // The response code of a request's answer (0 done, 1 cancelled, 2 failed); nullopt: never
  // answered, as a dialog left open.
  struct Answers {
    std::optional<unsigned> create_session = 0;
    std::optional<unsigned> bind_shortcuts = 0;
  };
  struct Bound {
    std::string id;
    std::string description;
    std::string preferred_trigger;
    bool operator==(const Bound&) const = default;
  };

  explicit FakeShortcutsPortal(Answers answers);
  ~FakeShortcutsPortal();
  bool owned() const { return service_.owned(); }

  // Waits until the client has asked to bind; the shortcuts it asked for (empty after 60 s).
  std::vector<Bound> wait_for_binding();
  std::string session() const;
  // Sends Activated or Deactivated of `id` for `session` (the client's own when empty).
  void activate(const std::string& id, bool down, const std::string& session = {});

 private:
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer);
  void call(GDBusConnection* bus, const std::string& sender, const std::string& method, GVariant* parameters,
            GDBusMethodInvocation* invocation);

  const Answers answers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  GDBusConnection* bus_ = nullptr;  // the client's calls came on it; signals go out on it
  std::string client_;
  std::string session_;
  std::optional<std::vector<Bound>> bound_;
  FakeBusService service_;  // last: it calls into the members above
};

}  // namespace parlix::testing
