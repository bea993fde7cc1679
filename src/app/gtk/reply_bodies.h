#pragma once
// Long replies to the page, kept for the page to fetch from the page scheme: the window's
// message reply carries only where to fetch such a reply, and the text then reaches the page as
// a response body does, in pieces the page decodes and parses between its frames (handed over
// whole as a string, the engine converted and copied all of it on the main thread, half a second
// for a library of ten thousand sessions, while the page drew no frame). Each body is fetched
// once; the oldest is dropped beyond kMaxKept. Main thread only.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace parlix::app::gtk {

class ReplyBodies {
 public:
  // Replies from this long on are fetched; shorter ones stay in the message reply.
  static constexpr std::size_t kFetchedMin = std::size_t{256} * 1024;
  // Bodies kept at most: those of a page that went before it fetched them are dropped in time.
  static constexpr std::size_t kMaxKept = 8;
  // The page scheme's paths below which the bodies are served.
  static constexpr std::string_view kPathPrefix = "/bridge-reply/";

  // Keeps the text and answers the path it is fetched from once (kPathPrefix and a random token).
  std::string keep(std::string text);
  // The body kept for the path, which it no longer is; none for an unknown path.
  std::optional<std::string> take(std::string_view path);
  // Drops every body (a new document fetches none of the old one's).
  void clear() { kept_.clear(); }
  std::size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    std::string path;
    std::string text;
  };
  std::deque<Kept> kept_;
};

}  // namespace parlix::app::gtk
