#include "app/bridge/shown_page_events.h"

#include <algorithm>
#include <array>
#include <utility>

namespace parlix::app {

namespace {

struct ShownOnly {
  std::string_view name;
  bool caught_up;  // its last payload is sent on show
};

// The level moves several times a second and is stale at once; the clock's last second is what
// the page should show when it comes back (it also tells the page the recording still runs).
constexpr std::array<ShownOnly, 2> kShownOnly = {{{"mic-level", false}, {"recording-time", true}}};

}  // namespace

bool ShownPageEvents::pass(std::string_view event, const std::shared_ptr<const std::string>& payload_json) {
  const auto* only = std::find_if(kShownOnly.begin(), kShownOnly.end(), [&](const auto& o) { return o.name == event; });
  if (only == kShownOnly.end()) return true;
  std::lock_guard lock(mutex_);
  if (shown_) return true;
  if (only->caught_up) {
    auto kept = std::find_if(held_.begin(), held_.end(), [&](const HeldEvent& h) { return h.name == event; });
    if (kept == held_.end())
      held_.push_back({std::string(event), payload_json});
    else
      kept->payload_json = payload_json;
  }
  return false;
}

void ShownPageEvents::hidden() {
  std::lock_guard lock(mutex_);
  shown_ = false;
}

std::vector<HeldEvent> ShownPageEvents::shown() {
  std::lock_guard lock(mutex_);
  shown_ = true;
  return std::exchange(held_, {});
}

bool ShownPageEvents::is_shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace parlix::app
