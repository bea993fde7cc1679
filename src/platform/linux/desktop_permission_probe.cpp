#include "platform/linux/desktop_permission_probe.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <memory>
#include <string>

#include "platform/linux/pulse.h"

namespace parlix::platform {
namespace {

constexpr auto kPulseTimeout = std::chrono::seconds(2);

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

bool x11_input_extensions() {
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display.get(), "XTEST", &opcode, &event, &error)) return false;
  if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  return XIQueryVersion(display.get(), &major, &minor) == Success && major >= 2;
}

struct Sources {
  pulse::Connection* connection = nullptr;
  bool microphone = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* s = static_cast<Sources*>(userdata);
  if (eol == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) s->microphone = true;
  s->connection->signal();
}

struct DefaultSink {
  pulse::Connection* connection = nullptr;
  std::string name;
  std::string monitor;
};

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* d = static_cast<DefaultSink*>(userdata);
  if (info != nullptr && info->default_sink_name) d->name = info->default_sink_name;
  d->connection->signal();
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* d = static_cast<DefaultSink*>(userdata);
  if (eol == 0 && info != nullptr && info->monitor_source_name) d->monitor = info->monitor_source_name;
  d->connection->signal();
}

class DesktopPermissionProbe final : public PermissionProbe {
 public:
  explicit DesktopPermissionProbe(std::shared_ptr<pulse::Context> pulse) : pulse_(std::move(pulse)) {}

  bool keyboard_control() override { return x11_input_extensions(); }

  bool microphone() override {
    auto c = pulse_->connection(kPulseTimeout);
    if (!c) return false;
    Sources s{c->get(), false};
    pulse::Connection::Lock lock(**c);
    if (!(*c)->finish(pa_context_get_source_info_list((*c)->context(), &on_source, &s))) return false;
    return s.microphone;
  }

  bool system_audio() override {
    auto c = pulse_->connection(kPulseTimeout);
    if (!c) return false;
    DefaultSink d{c->get(), {}, {}};
    pulse::Connection::Lock lock(**c);
    if (!(*c)->finish(pa_context_get_server_info((*c)->context(), &on_server, &d)) || d.name.empty()) return false;
    if (!(*c)->finish(pa_context_get_sink_info_by_name((*c)->context(), d.name.c_str(), &on_sink, &d))) return false;
    return !d.monitor.empty();
  }

 private:
  std::shared_ptr<pulse::Context> pulse_;
};

}  // namespace

std::shared_ptr<PermissionProbe> make_desktop_permission_probe(std::shared_ptr<pulse::Context> pulse) {
  return std::make_shared<DesktopPermissionProbe>(std::move(pulse));
}

}  // namespace parlix::platform
