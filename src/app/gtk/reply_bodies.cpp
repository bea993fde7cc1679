#include "app/gtk/reply_bodies.h"

#include <algorithm>

#include "base/random_token.h"

namespace parlix::app::gtk {

std::string ReplyBodies::keep(std::string text) {
  if (kept_.size() >= kMaxKept) kept_.pop_front();
  // Unguessable, though only the page's own origin can fetch from the page scheme at all.
  std::string path = std::string(kPathPrefix) + random_token();
  kept_.push_back({path, std::move(text)});
  return path;
}

std::optional<std::string> ReplyBodies::take(std::string_view path) {
  const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.path == path; });
  if (it == kept_.end()) return std::nullopt;
  std::string text = std::move(it->text);
  kept_.erase(it);
  return text;
}

}  // namespace parlix::app::gtk
