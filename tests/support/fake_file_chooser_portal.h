#pragma once
// The desktop's file-chooser portal on the test's session bus (org.freedesktop.portal.Desktop,
// interface org.freedesktop.portal.FileChooser, version 3): it notes each OpenFile request and
// answers it only when the test says how (as the user would, in the desktop's own dialog).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_bus_service.h"

namespace parlix::testing {

class FakeFileChooserPortal {
 public:
  struct Request {
    std::string parent_window;  // "x11:<window id>" for a window on X11
    std::string title;
    bool directory = false;
    bool modal = false;
    std::string handle;  // the request's object path
    std::string sender;  // the caller's unique name, which the answer goes to
  };

  FakeFileChooserPortal();
  bool owned() const { return service_->owned(); }
  // The last request, once one came.
  std::optional<Request> last() const;
  // Answers the last request: 0 chosen (with `uri`), 1 cancelled.
  bool respond(std::uint32_t response, const std::string& uri = {});

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer);

  mutable std::mutex mutex_;
  std::optional<Request> last_;
  std::unique_ptr<FakeBusService> service_;  // last: it calls on_call with the members above
};

}  // namespace parlix::testing
