#pragma once
// Cuts a server-sent event stream into events as its bytes arrive, in chunks of any size.
#include <functional>
#include <string>
#include <string_view>

namespace parlix::sse {

// The data of one event: its "data:" lines (one blank after the colon dropped) joined with
// nothing between them, decoded as UTF-8 with invalid sequences replaced. Lines may end in
// "\n" or "\r\n"; other fields (event, id, comments) are ignored.
std::string event_data(std::string_view event);

class EventReader {
 public:
  using OnData = std::function<void(std::string_view data)>;

  // Appends bytes and hands the data of every event completed by them to on_data, in order.
  // Events are separated by a blank line ("\n\n" or "\r\n\r\n", whichever comes first); an
  // event with no data, or data "[DONE]", is passed over.
  void feed(std::string_view bytes, const OnData& on_data);

  // Bytes of an event whose separator has not arrived; the end of the stream discards them.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes already known to hold no separator start
};

}  // namespace parlix::sse
