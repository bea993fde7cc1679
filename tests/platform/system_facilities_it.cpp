// The desktop's permission probes under Xvfb with the test PulseAudio, the settings launcher, and
// libnotify against a fake notification service on the private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/system/permissions.h"
#include "base/log.h"
#include "platform/linux/desktop_permission_probe.h"
#include "platform/linux/desktop_settings_launcher.h"
#include "platform/linux/key_facilities.h"
#include "platform/linux/libnotify_notifier.h"
#include "platform/linux/pulse.h"
#include "support/eventually.h"
#include "support/fake_bus_service.h"
#include "support/pulse_env.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps only the pointer to the name, so the name must outlive the object; the callers pass
  // literals. A null value removes the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the setenv below may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was not set before is removed again and not left empty.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DesktopPermissionProbe, GrantsWhatXvfbAndPulseAudioOfferAndNothingWithoutThem) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && testing::pulse_available(), "X display and PulseAudio");
  const permissions::Permissions perms(make_desktop_permission_probe(std::make_shared<pulse::Context>()),
                                       make_desktop_settings_launcher());
  // Compared as one string, so the names, their order and each value are all fixed by this test.
  EXPECT_EQ(permissions::to_json(perms.snapshot()).dump(),
            R"({"accessibility":"granted","microphone":"granted","screen_recording":"granted",)"
            R"("keyboard":{"session":"x11","desktop":"other","read":"x11","send":"x11","remedies":[]}})");

  // Under Wayland the same X server is XWayland, whose keys reach X windows only.
  const auto empty = fs::path(::testing::TempDir()) / "parlix-no-input-devices";
  // Every route but X11 is closed: the folder holds no devices, uinput is missing, and neither
  // compositor nor portal offers anything. DISPLAY still works at this point, so the answer "none"
  // shows that a working X server does not count under Wayland.
  const auto wayland =
      make_desktop_permission_probe(std::make_shared<pulse::Context>(), {SessionKind::wayland, Desktop::gnome},
                                    {.input_folder = empty,
                                     .uinput_device = empty / "uinput",
                                     .compositor_offers = [](std::string_view) { return false; },
                                     .portal_offers = [](std::string_view) { return false; }});
  EXPECT_EQ(wayland->key_reading(), KeyRoute::none);
  EXPECT_EQ(wayland->key_sending(), KeyRoute::none);

  // Set before the second pair is built, and put back when the test ends. With no such display and
  // no such PulseAudio socket, nothing may be reported as granted.
  ScopedEnv no_display("DISPLAY", ":99999");
  const permissions::Permissions absent(
      make_desktop_permission_probe(std::make_shared<pulse::Context>("unix:/nonexistent/pulse")),
      make_desktop_settings_launcher());
  EXPECT_EQ(
      permissions::to_json(absent.snapshot()).dump(),
      R"({"accessibility":"notdetermined","microphone":"denied","screen_recording":"notdetermined",)"
      R"("keyboard":{"session":"x11","desktop":"other","read":"none","send":"none","remedies":["x11_extensions"]}})");
}

// A desktop portal on the session bus that offers one interface, with its "version".
class FakePortal {
 public:
  // The interface name goes straight into the introspection XML, so this one class can stand for a
  // portal with or without a given feature. Only the property getter is filled in, as the
  // interface has no methods.
  explicit FakePortal(const std::string& interface)
      : service_("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "<node><interface name='" + interface +
                     "'><property name='version' type='u' access='read'/>"
                     "</interface></node>",
                 GDBusInterfaceVTable{nullptr, &on_get, nullptr, {}}, nullptr) {}
  bool owned() const { return service_.owned(); }

 private:
  // Need not look at the property's name, because "version" is the only one declared.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    return g_variant_new_uint32(1);
  }
  testing::FakeBusService service_;
};

TEST(KeyFacilities, PortalInterfacesAreAskedOnTheSessionBus) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");
  // Has to come before the fake portal is made, while the bus name has no owner.
  EXPECT_FALSE(portal_offers("org.freedesktop.portal.RemoteDesktop")) << "no portal on the bus";
  FakePortal portal("org.freedesktop.portal.RemoteDesktop");
  ASSERT_TRUE(portal.owned());
  EXPECT_TRUE(portal_offers("org.freedesktop.portal.RemoteDesktop"));
  EXPECT_FALSE(portal_offers("org.freedesktop.portal.GlobalShortcuts")) << "an interface the portal lacks";
}

class DesktopSettingsLauncherIt : public testing::TempHome {};

TEST_F(DesktopSettingsLauncherIt, StartsTheFirstInstalledSettingsApplication) {
  const fs::path bin = root() / "bin";
  const fs::path marker = root() / "opened";
  write_file("bin/pavucontrol", "#!/bin/sh\necho \"pavucontrol $*\" > '" + marker.string() + "'\n");
  ::chmod((bin / "pavucontrol").c_str(), 0755);
  auto launcher = make_desktop_settings_launcher();
  {
    // Only the test's folder is searched, so settings programs installed on the machine cannot be
    // started by accident.
    ScopedEnv path("PATH", bin.c_str());
    EXPECT_TRUE(launcher->open(SettingsPane::sound));
    // Waits for the content and not just for the file, since the shell creates the file before it
    // writes. Nothing after the space means that no arguments were passed.
    ASSERT_TRUE(testing::eventually([&] { return read_file(marker) == "pavucontrol \n"; }, 10s)) << read_file(marker);
    EXPECT_FALSE(launcher->open(SettingsPane::keyboard)) << "no keyboard settings installed";
  }
  // A folder that does not exist: with no program to be found, open() must report failure.
  ScopedEnv empty("PATH", (root() / "none").c_str());
  EXPECT_FALSE(launcher->open(SettingsPane::sound));
}

// org.freedesktop.Notifications on the session bus; it records what it was asked to show.
class FakeNotificationService {
 public:
  // `markup` decides only what GetCapabilities answers, which is how a client learns whether the
  // body is read as markup.
  explicit FakeNotificationService(bool markup)
      : markup_(markup),
        service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kXml,
                 GDBusInterfaceVTable{&on_call, nullptr, nullptr, {}}, this) {}
  bool owned() const { return service_.owned(); }

  struct Shown {
    std::string summary;
    std::string body;
    std::string icon;
    std::string desktop_entry;
  };
  // Returns a copy made under the lock, since the bus callback may add to the list meanwhile.
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // The order of Notify's arguments here fixes the indexes that on_call reads: 0 application, 2
  // icon, 3 summary, 4 body, 6 hints.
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

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    // GDBus takes a plain function, so the object comes back through the user data given in the
    // constructor.
    auto* self = static_cast<FakeNotificationService*>(self_ptr);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // "&s" borrows the string from `params` without copying, so nothing is freed here. The
      // strings are copied when the record is stored.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      // This gives a new reference, released below only after `entry`, which points into the
      // hints, has been copied.
      GVariant* hints = g_variant_get_child_value(params, 6);
      const gchar* entry = nullptr;
      // Leaves `entry` null when the hint is missing or is not a string; the record then gets an
      // empty one.
      const bool has_entry = g_variant_lookup(hints, "desktop-entry", "&s", &entry);
      {
        // The lock must end with this block: shown() takes the same mutex for the reply, and
        // locking it twice on one thread would hang.
        std::lock_guard lock(self->mutex_);
        self->shown_.push_back({summary, body, icon, has_entry ? entry : ""});
      }
      g_variant_unref(hints);
      // The reply is the notification's id. Using the number stored so far gives 1, then 2, and
      // never 0.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint32(self->shown().size())));
    } else if (name == "GetCapabilities") {
      // Both lists end in a null pointer, which "^as" needs to find their end.
      const gchar* with[] = {"body", "body-markup", nullptr};
      const gchar* without[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", self->markup_ ? with : without));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "parlix", "1", "1.2"));
    } else {
      // CloseNotification has no out arguments, so an empty reply completes the call. Without any
      // reply the caller would wait for its timeout.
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
  // Each round has its own service, destroyed before the next begins, so the bus name is free
  // again and the new capabilities are the ones asked for.
  for (const bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "server reads markup" : "plain-text server");
    FakeNotificationService service(markup);
    ASSERT_TRUE(service.owned());
    {
      // The inner block is what makes the check possible: destroying the notifier waits for the
      // queued messages, so the list can be read at once without polling.
      auto notifier = make_libnotify_notifier();
      notifier->show("Parlix", "Tom & Jerry <b>bold</b>");
      notifier->show("Recording saved", "second");
    }  // the notifier shows what it was handed before it goes
    const auto shown = service.shown();
    // Stops the test here if one is missing, because the lines below index both entries.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].summary, "Parlix");
    // A markup server would show the unescaped text in bold and stumble over the bare ampersand. A
    // plain-text server would show the escapes as they are, so it must get the text untouched.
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
  // Declared before the sink that captures them by reference. The lock is there because the
  // notifier may log from its worker thread.
  std::mutex m;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) {
    std::lock_guard lock(m);
    lines.emplace_back(l);
  });
  {
    auto notifier = make_libnotify_notifier();
    // Three messages, yet one line is expected: the missing service is reported once and not for
    // each message.
    for (int i = 0; i < 3; ++i) notifier->show("Parlix", "nobody listens");
  }
  // Removed before `lines` is read without the lock, and before the captured variables go out of
  // scope.
  log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[notify] no notification service on the session bus; not shown");
}

// A notifier dropped right after it was made races its worker's first wait; a stop lost
// there would hang the join (and the process's exit) for good.
TEST(LibnotifyNotifier, DroppedAtOnceAlwaysEnds) {
  // One round would seldom hit the short moment between the thread's start and its first wait, so
  // it is repeated. A lost stop shows as a test that hangs, not as a failed check.
  for (int i = 0; i < 500; ++i) {
    auto notifier = make_libnotify_notifier();
  }
  SUCCEED();
}

}  // namespace
}  // namespace parlix::platform
