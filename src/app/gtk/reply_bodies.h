#pragma once
// Long replies to the page, kept for the page to fetch from the page scheme: the window's
// message reply carries only where to fetch such a reply, and the text then reaches the page as
// response bodies do, in pieces the page decodes and parses between its frames (handed over
// whole as a string, the engine converted and copied all of it on the main thread, half a second
// for a library of ten thousand sessions, while the page drew no frame). A reply is kept in
// parts of about kPartBytes, each fetched once, one after the other: a body of megabytes came
// in so fast that the page drew no frame until all of it was there. The parts of the oldest
// reply go beyond kMaxKept replies. Main thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::app::gtk {

class ReplyBodies {
 public:
  // Replies from this long on are fetched; shorter ones stay in the message reply.
  static constexpr std::size_t kFetchedMin = std::size_t{256} * 1024;
  // A part ends at the first character that starts past this many bytes.
  static constexpr std::size_t kPartBytes = std::size_t{1} << 20;
  // Replies kept at most: those of a page that went before it fetched them are dropped in time.
  static constexpr std::size_t kMaxKept = 8;
  // The page scheme's paths below which the bodies are served.
  static constexpr std::string_view kPathPrefix = "/bridge-reply/";

  // Keeps the text and answers the paths its parts are fetched from once, in order (kPathPrefix
  // and a random token each). The parts are split between characters, never inside one.
  std::vector<std::string> keep(std::string text);
  // The part kept for the path, which it no longer is; none for an unknown path.
  std::optional<std::string> take(std::string_view path);
  // Drops every part (a new document fetches none of the old one's).
  void clear() { kept_.clear(); }
  // The parts kept.
  std::size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    std::uint64_t reply;
    std::string path;
    std::string text;
  };
  std::deque<Kept> kept_;
  std::uint64_t replies_ = 0;
};

}  // namespace parlix::app::gtk
