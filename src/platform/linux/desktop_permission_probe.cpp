/*
 * Finds out which permissions and key routes work at the moment of asking; no answer is cached.
 * For keys, the session's route list is walked in order and each route is tested until one works.
 * For sound, a query is started on the shared PulseAudio connection under its lock, a callback
 * writes what it learns into a struct on the caller's stack and signals the connection, and the
 * method reads the struct once finish() reports success.
 */
#include "platform/linux/desktop_permission_probe.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"

#include "platform/linux/desktop_portal.h"
#include "platform/linux/key_routes.h"
#include "platform/linux/pulse.h"
#include "platform/linux/x_display.h"
#include "platform/session_kind.h"

namespace parlix::platform {
namespace {

// Passed when asking for the connection; the queries made on it are given no limit here.
constexpr auto kPulseTimeout = std::chrono::seconds(2);

// Xlib is not made thread-safe in this process (no XInitThreads), and the input extension keeps
// state for the whole process: the questions, asked at once, ask the X server one at a time.
std::mutex g_x11_questions;

// Needs both XTEST, used to send keys, and XInput 2, used to read them, so the X11 route gets the
// same answer in either direction.
bool x11_input_extensions() {
  std::lock_guard lock(g_x11_questions);
  // Declared after the lock, so the display is closed before the next question may begin.
  XDisplayPtr display = open_x_display();
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display.get(), "XTEST", &opcode, &event, &error)) return false;
  if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error)) return false;
  // Goes in as the version this client asks for, 2.0, and comes back as the version the server
  // answers with.
  int major = 2, minor = 0;
  return XIQueryVersion(display.get(), &major, &minor) == Success && major >= 2;
}

struct Sources {
  pulse::Connection* connection = nullptr;
  bool microphone = false;
};

// Runs once per source, then once more with eol set and no info. A source that monitors a sink is
// playback being looped back, not a microphone, so a machine with only such sources yields false.
// The signal is sent on every call, including the end marker and an error.
void on_probed_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* s = static_cast<Sources*>(userdata);
  if (eol == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) s->microphone = true;
  s->connection->signal();
}

// Filled in two steps: the server query gives the name, then the sink query for that name gives
// the monitor source.
struct DefaultSink {
  pulse::Connection* connection = nullptr;
  std::string name;
  std::string monitor;
};

// PulseAudio's strings last only for the callback, so the name is copied.
void on_probed_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* d = static_cast<DefaultSink*>(userdata);
  if (info != nullptr && info->default_sink_name) d->name = info->default_sink_name;
  d->connection->signal();
}

void on_probed_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* d = static_cast<DefaultSink*>(userdata);
  if (eol == 0 && info != nullptr && info->monitor_source_name) d->monitor = info->monitor_source_name;
  d->connection->signal();
}

constexpr std::string_view kVirtualKeyboard = "zwp_virtual_keyboard_manager_v1";
constexpr std::string_view kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";

class DesktopPermissionProbe final : public PermissionProbe {
 public:
  DesktopPermissionProbe(std::shared_ptr<pulse::Context> pulse, DesktopSession session, KeyFacilities keys)
      : pulse_(std::move(pulse)), session_(session), keys_(std::move(keys)) {}

  DesktopSession session() override { return session_; }

  // The first route of the desktop's that works, as the key backends try them.
  KeyRoute key_reading() override { return first_working(key_routes(session_).reading); }
  KeyRoute key_sending() override { return first_working(key_routes(session_).sending); }

  // False covers an unreachable sound server and a failed query as well as the lack of a
  // microphone.
  bool microphone() override {
    auto c = pulse_->connection(kPulseTimeout);
    if (!c) return false;
    Sources s{c->get(), false};
    pulse::Connection::Lock lock(**c);
    if (!(*c)->finish(pa_context_get_source_info_list((*c)->context(), &on_probed_source, &s))) return false;
    return s.microphone;
  }

  bool system_audio() override {
    auto c = pulse_->connection(kPulseTimeout);
    if (!c) return false;
    DefaultSink d{c->get(), {}, {}};
    pulse::Connection::Lock lock(**c);
    // The sink can only be looked up by name, so this query must finish first; a server without a
    // default sink ends the probe here.
    if (!(*c)->finish(pa_context_get_server_info((*c)->context(), &on_probed_server, &d)) || d.name.empty())
      return false;
    if (!(*c)->finish(pa_context_get_sink_info_by_name((*c)->context(), d.name.c_str(), &on_probed_sink, &d)))
      return false;
    return !d.monitor.empty();
  }

 private:
  // Stops at the first route that works, so later ones are not tested; an empty list gives none.
  KeyRoute first_working(std::span<const KeyRoute> routes) const {
    for (const KeyRoute route : routes)
      if (works(route)) return route;
    return KeyRoute::none;
  }

  bool works(KeyRoute route) const {
    switch (route) {
      case KeyRoute::none: return false;
      case KeyRoute::x11: return x11_input_extensions();
      case KeyRoute::input_devices: return keyboard_readable(keys_.input_folder);
      case KeyRoute::global_shortcuts_portal: return keys_.portal_offers(kGlobalShortcuts);
      case KeyRoute::uinput: return device_writable(keys_.uinput_device);
      case KeyRoute::virtual_keyboard: return keys_.compositor_offers(kVirtualKeyboard);
      case KeyRoute::remote_desktop_portal: return keys_.portal_offers(kRemoteDesktopInterface);
    }
    // Reached only by a value outside the named routes, which counts as not working.
    return false;
  }

  std::shared_ptr<pulse::Context> pulse_;
  const DesktopSession session_;
  const KeyFacilities keys_;
};

}  // namespace

std::shared_ptr<PermissionProbe> make_desktop_permission_probe(std::shared_ptr<pulse::Context> pulse,
                                                               DesktopSession session, KeyFacilities keys) {
  return std::make_shared<DesktopPermissionProbe>(std::move(pulse), session, std::move(keys));
}

void log_key_routes_in_background(std::shared_ptr<PermissionProbe> probe) {
  // The thread is detached and owns a share of the probe, so the probe outlives the caller's own
  // reference. The two questions run one after the other, so their waits add up.
  std::thread([probe = std::move(probe)] {
    const KeyRoute reading = probe->key_reading();
    const KeyRoute sending = probe->key_sending();
    log::line("PLATFORM", "Keys read through: {}; keys sent through: {}", key_route_code(reading),
              key_route_code(sending));
  }).detach();
}

}  // namespace parlix::platform
