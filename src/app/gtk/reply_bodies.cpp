#include "app/gtk/reply_bodies.h"

#include <algorithm>

#include "base/random_token.h"

namespace parlix::app::gtk {

std::vector<std::string> ReplyBodies::keep(std::string text) {
  const std::uint64_t reply = ++replies_;
  // Drops the oldest replies' parts until there is room for this one.
  const auto oldest_kept = [&] { return kept_.empty() ? reply : kept_.front().reply; };
  while (!kept_.empty() && reply - oldest_kept() >= kMaxKept) kept_.pop_front();
  // Where each part ends: never inside a character, a continuation byte goes with the one it
  // continues.
  std::vector<std::size_t> ends;
  for (std::size_t end = 0; end < text.size() || ends.empty();) {
    end = std::min(text.size(), end + kPartBytes);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ends.push_back(end);
  }
  // Unguessable, though only the page's own origin can fetch from the page scheme at all.
  const auto new_path = [] { return std::string(kPathPrefix) + random_token(); };
  std::vector<std::string> paths;
  if (ends.size() == 1) {
    paths.push_back(new_path());
    kept_.push_back({reply, paths.back(), std::move(text)});
    return paths;
  }
  paths.reserve(ends.size());
  std::size_t at = 0;
  for (const std::size_t end : ends) {
    paths.push_back(new_path());
    kept_.push_back({reply, paths.back(), text.substr(at, end - at)});
    at = end;
  }
  return paths;
}

std::optional<std::string> ReplyBodies::take(std::string_view path) {
  const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.path == path; });
  if (it == kept_.end()) return std::nullopt;
  std::string text = std::move(it->text);
  kept_.erase(it);
  return text;
}

}  // namespace parlix::app::gtk
