#pragma once
// The events a page only shows while it can be seen: the microphone's level and the recording's
// clock. While the window is hidden (closed to the tray or minimised) they are not sent at all,
// as they would only wake the web engine for a picture nobody sees; the last clock reading is
// kept and sent once the page is shown again, so it catches up at once. Every other event goes
// through as it comes. Thread-safe: events pass on the emitting threads, visibility changes on
// the shell's thread.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::app {

struct HeldEvent {
  std::string name;
  std::shared_ptr<const std::string> payload_json;
};

class ShownPageEvents {
 public:
  // Whether `event` is sent now; when not, the payload may be kept for the show.
  bool pass(std::string_view event, const std::shared_ptr<const std::string>& payload_json);

  // The page is hidden from now on.
  void hidden();
  // The page is shown again: the events kept meanwhile, to be sent before any that come after.
  std::vector<HeldEvent> shown();

  bool is_shown() const;

 private:
  mutable std::mutex mutex_;
  bool shown_ = true;
  std::vector<HeldEvent> held_;
};

}  // namespace parlix::app
