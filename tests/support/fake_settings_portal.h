#pragma once
// The desktop's settings portal on the test's session bus (org.freedesktop.portal.Desktop,
// interface org.freedesktop.portal.Settings), holding one setting: the appearance's
// `color-scheme`. set() changes it and sends SettingChanged, as a desktop does when the user
// switches between light and dark.
#include <atomic>
#include <cstdint>
#include <memory>

#include "support/fake_bus_service.h"

namespace parlix::testing {

class FakeSettingsPortal {
 public:
  enum class Calls { read_and_read_one, read_only, no_color_scheme };

  explicit FakeSettingsPortal(std::uint32_t color_scheme, Calls calls = Calls::read_and_read_one);
  bool owned() const { return service_->owned(); }
  void set(std::uint32_t color_scheme);
  // Sends a change of another setting, which must change nothing.
  void send_other_change();
  int reads() const { return reads_.load(); }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

  std::atomic<std::uint32_t> color_scheme_;
  const Calls calls_;
  std::atomic<int> reads_ = 0;
  std::unique_ptr<FakeBusService> service_;  // last: it calls on_call with the members above
};

}  // namespace parlix::testing
