// Paste keys through the RemoteDesktop portal, against a portal of the test's own on the test
// session bus: the session is opened at the first paste and kept, asked for again after the
// user declined or the desktop closed it; each key goes as a keysym, pressed and released. The
// permission persists through the restore token the portal hands back.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/paste_parts.h"
#include "platform/linux/remote_desktop_keys.h"
#include "support/fake_bus_service.h"
#include "support/read_file.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// The portal as xdg-desktop-portal answers: each request returns its handle and its result
// comes as the handle's Response signal to the caller.
class FakeRemoteDesktop {
 public:
  FakeRemoteDesktop() {
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    service_ = std::make_unique<testing::FakeBusService>("org.freedesktop.portal.Desktop",
                                                         "/org/freedesktop/portal/desktop", kXml, vtable, this);
  }
  bool owned() const { return service_->owned(); }

  // What the user answers to the next Start: 0 allows, 1 declines.
  void answer_start(std::uint32_t code) {
    std::lock_guard l(m_);
    start_answer_ = code;
  }
  // The desktop ends every session (the user stopped the sharing).
  void close_sessions() {
    std::lock_guard l(m_);
    open_.clear();
  }
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  static std::string sender_part(const gchar* sender) {
    std::string s = sender + 1;
    for (char& c : s)
      if (c == '.') c = '_';
    return s;
  }
  static std::string token(GVariant* options, const char* key) {
    const char* value = "t";
    g_variant_lookup(options, key, "&s", &value);
    return value;
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeRemoteDesktop*>(data);
    const std::string_view name = method;
    if (name == "NotifyKeyboardKeysym") {
      const char* session = nullptr;
      GVariant* options = nullptr;
      gint32 keysym = 0;
      guint32 state = 0;
      g_variant_get(parameters, "(&o@a{sv}iu)", &session, &options, &keysym, &state);
      g_variant_unref(options);
      std::lock_guard l(self->m_);
      if (self->open_ != session) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                   "No such session");
        return;
      }
      self->calls_.push_back(fmt::format("key {:#x} {}", keysym, state ? "down" : "up"));
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    const std::string request = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender_part(sender),
                                            token(options, "handle_token"));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    std::uint32_t code = 0;
    {
      std::lock_guard l(self->m_);
      if (name == "CreateSession") {
        self->pending_ = fmt::format("/org/freedesktop/portal/desktop/session/{}/{}", sender_part(sender),
                                     token(options, "session_handle_token"));
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(self->pending_.c_str()));
        self->calls_.push_back("CreateSession");
      } else if (name == "SelectDevices") {
        std::uint32_t types = 0, persist = 0;
        const char* restore = nullptr;
        g_variant_lookup(options, "types", "u", &types);
        std::string call = fmt::format("SelectDevices types={}", types);
        if (g_variant_lookup(options, "persist_mode", "u", &persist)) call += fmt::format(" persist={}", persist);
        self->restoring_.clear();
        if (g_variant_lookup(options, "restore_token", "&s", &restore)) {
          call += fmt::format(" restore={}", restore);
          self->restoring_ = restore;
        }
        self->calls_.push_back(call);
      } else if (name == "Start") {
        // A token the portal handed out restores the permission without asking; one it does not
        // know is refused, as GNOME's portal refuses a token of a permission the user revoked.
        const bool restored = !self->restoring_.empty() && self->issued_.contains(self->restoring_);
        code = !self->restoring_.empty() && !restored ? 2 : restored ? 0 : self->start_answer_;
        self->calls_.push_back(code == 0   ? (restored ? "Start restored" : "Start allowed")
                               : code == 1 ? "Start declined"
                                           : "Start refused");
        if (!self->restoring_.empty()) self->issued_.erase(self->restoring_);  // each token serves once
        if (code == 0) {
          self->open_ = self->pending_;
          g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
          const std::string next = fmt::format("token-{}", ++self->tokens_);
          self->issued_.insert(next);
          g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(next.c_str()));
        }
      }
    }
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", code, &results), nullptr);
  }

  std::mutex m_;
  std::uint32_t start_answer_ = 0;
  std::string pending_, open_, restoring_;
  std::set<std::string> issued_;
  unsigned tokens_ = 0;
  std::vector<std::string> calls_;
  std::unique_ptr<testing::FakeBusService> service_;  // last: it calls on_call with the members above
};

class RemoteDesktopKeysIt : public testing::TempHome {
 protected:
  void SetUp() override {
    PARLIX_REQUIRE_SERVICE(g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "session bus");
    ASSERT_TRUE(portal_.owned()) << "the portal's name is taken on the test bus";
  }
  FakeRemoteDesktop portal_;
};

TEST_F(RemoteDesktopKeysIt, OpensOneSessionAtTheFirstPasteAndAgainOnlyWhenItIsGone) {
  auto keys = make_remote_desktop_keys();
  ASSERT_TRUE(keys->ready()) << keys->ready().error();
  EXPECT_TRUE(portal_.calls().empty()) << "nothing is asked before the first paste";

  // The user declines: no key is sent, and the paste fails with the reason.
  portal_.answer_start(1);
  auto declined = keys->press(paste_chord(PasteKeys::ctrl_v));
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().find("declined"), std::string::npos) << declined.error();

  portal_.answer_start(0);
  ASSERT_TRUE(keys->press(paste_chord(PasteKeys::ctrl_v)));
  ASSERT_TRUE(keys->press(paste_chord(PasteKeys::shift_insert)));
  portal_.close_sessions();
  ASSERT_TRUE(keys->press(std::array<KeySym, 1>{kKeyEscape}));

  const std::vector<std::string> session{"CreateSession", "SelectDevices types=1", "Start allowed"};
  std::vector<std::string> expected{"CreateSession", "SelectDevices types=1", "Start declined"};
  expected.insert(expected.end(), session.begin(), session.end());
  for (const char* key : {"key 0xffe3 down", "key 0x76 down", "key 0x76 up", "key 0xffe3 up",       // Ctrl+V
                          "key 0xffe1 down", "key 0xff63 down", "key 0xff63 up", "key 0xffe1 up"})  // Shift+Insert
    expected.emplace_back(key);
  // The closed session: one new one, then the key.
  expected.insert(expected.end(), session.begin(), session.end());
  expected.emplace_back("key 0xff1b down");
  expected.emplace_back("key 0xff1b up");
  EXPECT_EQ(portal_.calls(), expected);
}

TEST_F(RemoteDesktopKeysIt, KeepsTheRestoreTokenAndStartsTheNextRunWithIt) {
  const fs::path token = root() / "state/Parlix/remote-desktop-token";
  const auto mode = [&] {
    struct stat st {};
    return ::stat(token.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // The first run asks the user, with the permission to persist, and keeps the token.
  ASSERT_TRUE(make_remote_desktop_keys(token)->press(std::array<KeySym, 1>{kKeyEscape}));
  EXPECT_EQ(testing::read_file(token), "token-1\n");
  EXPECT_EQ(mode(), 0600u) << "readable by the user alone";
  // The next run gives it back: no dialog, and the new token replaces the spent one.
  ASSERT_TRUE(make_remote_desktop_keys(token)->press(std::array<KeySym, 1>{kKeyEscape}));
  EXPECT_EQ(testing::read_file(token), "token-2\n");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_FALSE(fs::exists(root() / "state/Parlix/remote-desktop-token.tmp"));

  const auto session = [](std::string select, const char* start) {
    return std::vector<std::string>{"CreateSession", std::move(select), start, "key 0xff1b down", "key 0xff1b up"};
  };
  std::vector<std::string> expected = session("SelectDevices types=1 persist=2", "Start allowed");
  for (auto& call : session("SelectDevices types=1 persist=2 restore=token-1", "Start restored"))
    expected.push_back(call);
  EXPECT_EQ(portal_.calls(), expected);
}

TEST_F(RemoteDesktopKeysIt, ARefusedTokenFallsBackToTheDialogOnce) {
  const fs::path token = write_file("state/remote-desktop-token", "revoked-by-the-user\n");
  // Refused, then the dialog, which the user allows: a fresh token is kept.
  ASSERT_TRUE(make_remote_desktop_keys(token)->press(std::array<KeySym, 1>{kKeyEscape}));
  EXPECT_EQ(testing::read_file(token), "token-1\n");
  const std::vector<std::string> allowed{"CreateSession",
                                         "SelectDevices types=1 persist=2 restore=revoked-by-the-user",
                                         "Start refused",
                                         "CreateSession",
                                         "SelectDevices types=1 persist=2",
                                         "Start allowed",
                                         "key 0xff1b down",
                                         "key 0xff1b up"};
  EXPECT_EQ(portal_.calls(), allowed);

  // Refused, and the user declines the dialog: the paste fails, asked once, and no token is kept.
  write_file("state/remote-desktop-token", "another-stale-one");
  portal_.answer_start(1);
  const auto declined = make_remote_desktop_keys(token)->press(std::array<KeySym, 1>{kKeyEscape});
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().find("declined"), std::string::npos) << declined.error();
  EXPECT_FALSE(fs::exists(token));
  auto calls = portal_.calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(allowed.size()));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "CreateSession", "SelectDevices types=1 persist=2 restore=another-stale-one", "Start refused",
                       "CreateSession", "SelectDevices types=1 persist=2", "Start declined"}));
}

}  // namespace
}  // namespace parlix::platform
