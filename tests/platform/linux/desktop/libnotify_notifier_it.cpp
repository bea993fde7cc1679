// libnotify against a fake notification service on the private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "platform/linux/desktop/libnotify_notifier.h"
#include "support/fake_bus_service.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

// org.freedesktop.Notifications on the session bus; it records what it was asked to show.
class FakeNotificationService {
 public:
  // Hands `this` to the bus service as the user data that on_call gets back, which ties the
  // service's life to this object. `markup` stays fixed for the instance and decides whether
  // GetCapabilities lists body-markup.
  explicit FakeNotificationService(bool markup)
      : markup_(markup),
        service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kXml,
                 GDBusInterfaceVTable{&on_call, nullptr, nullptr, {}}, this) {}
  bool owned() const { return service_.owned(); }

  // What the test checks of one Notify call, held as copies because the strings read from a call's
  // parameters do not outlive it.
  struct Shown {
    std::string summary;
    std::string body;
    std::string icon;
    // Empty when the call carried no desktop-entry hint of string type.
    std::string desktop_entry;
  };
  // Returns a copy made under the lock, so the caller can walk it while on_call may still be
  // appending.
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // The argument positions here are the ones on_call reads by index: icon 2, summary 3, body 4,
  // hints 6. Change the two together.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";

  // Answers each call exactly once, whichever branch it takes; a call without an answer would keep
  // its sender waiting until the sender's own timeout.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotificationService*>(self_ptr);
    const std::string name = method;
    if (name == "Notify") {
      // The "&s" format lends pointers into `params` instead of copying, so there is nothing to
      // free and the text must be copied before the call is answered.
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      GVariant* hints = g_variant_get_child_value(params, 6);
      const gchar* entry = nullptr;
      const bool has_entry = g_variant_lookup(hints, "desktop-entry", "&s", &entry);
      {
        // The block ends the lock before the answer is built: shown() below takes the same mutex,
        // which is not recursive, and would deadlock under it.
        std::lock_guard lock(self->mutex_);
        self->shown_.push_back({summary, body, icon, has_entry ? entry : ""});
      }
      // Only now, since `entry` points into the hints and had to be copied into `shown_` first.
      g_variant_unref(hints);
      // The id is the count so far, this one included: 1 for the first notification, 2 for the
      // second.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint32(self->shown().size())));
    } else if (name == "GetCapabilities") {
      // The null ends the list; "^as" reads the array up to it.
      const gchar* with[] = {"body", "body-markup", nullptr};
      const gchar* without[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", self->markup_ ? with : without));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "parlix", "1", "1.2"));
    } else {
      // CloseNotification comes here. It has no out arguments, so null is its complete answer.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  bool markup_;
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  testing::FakeBusService service_;  // last: it calls into the members above
};

TEST(LibnotifyNotifier, ShowsInOrderWithTheBodyEscapedForAMarkupServer) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");
  for (const bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "server reads markup" : "plain-text server");
    FakeNotificationService service(markup);
    ASSERT_TRUE(service.owned());
    {
      auto notifier = make_libnotify_notifier();
      notifier->show("Parlix", "Tom & Jerry <b>bold</b>");
      notifier->show("Recording saved", "second");
    }  // the notifier shows what it was handed before it goes
    const auto shown = service.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].summary, "Parlix");
    // The ampersand has to be escaped before the angle brackets, or the ampersands of their own
    // escapes would be escaped a second time. A plain-text server must get the body untouched.
    EXPECT_EQ(shown[0].body, markup ? "Tom &amp; Jerry &lt;b&gt;bold&lt;/b&gt;" : "Tom & Jerry <b>bold</b>");
    EXPECT_EQ(shown[1].summary, "Recording saved");
    for (const auto& n : shown) {
      EXPECT_EQ(n.icon, "com.parlix.app") << "the icon the install puts in the theme";
      EXPECT_EQ(n.desktop_entry, "com.parlix.app") << "the installed launcher";
    }
  }
}

TEST(LibnotifyNotifier, WithoutANotificationServiceLogsOneLine) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");
  std::mutex m;
  std::vector<std::string> lines;
  // The lock is there because a line can come from the notifier's worker thread; the view is
  // copied, as it need not outlive the call.
  log::set_sink([&](std::string_view l) {
    std::lock_guard lock(m);
    lines.emplace_back(l);
  });
  {
    auto notifier = make_libnotify_notifier();
    for (int i = 0; i < 3; ++i) notifier->show("Parlix", "nobody listens");
  }
  // The sink refers to `m` and `lines` by reference, so it goes before they do. The notifier has
  // ended by now, which lets the lines be read without the lock.
  log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[notify] no notification service on the session bus; not shown");
}

// A notifier dropped right after it was made races its worker's first wait; a stop lost
// there would hang the join (and the process's exit) for good.
TEST(LibnotifyNotifier, DroppedAtOnceAlwaysEnds) {
  // The race shows only when the threads happen to interleave badly, so one round would prove
  // little.
  for (int i = 0; i < 500; ++i) {
    auto notifier = make_libnotify_notifier();
  }
  // Nothing to compare: getting here is the result, as a lost stop would hang the loop above.
  SUCCEED();
}
}  // namespace
}  // namespace parlix::platform
