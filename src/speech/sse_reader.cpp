#include "speech/sse_reader.h"

#include "base/text.h"

namespace parlix::sse {

std::string event_data(std::string_view event) {
  const std::string decoded = text::from_utf8_lossy(event);
  std::string data;
  for (const std::string_view line : text::split_lines(decoded)) {
    if (line.starts_with("data: ")) {
      data += line.substr(6);
    } else if (line.starts_with("data:")) {
      data += line.substr(5);
    }
  }
  return data;
}

void EventReader::feed(std::string_view bytes, const OnData& on_data) {
  buffer_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    // Resume a little before the end of the previous scan, so a separator split across two
    // chunks is found; a large event is then scanned once, not once per chunk.
    const std::size_t from = std::max(start, scanned_ >= 3 ? scanned_ - 3 : 0);
    const auto lf = buffer_.find("\n\n", from);
    const auto crlf = buffer_.find("\r\n\r\n", from);
    if (lf == std::string::npos && crlf == std::string::npos) {
      scanned_ = buffer_.size();
      break;
    }
    const bool crlf_first = crlf < lf;
    const std::size_t at = crlf_first ? crlf : lf;
    const std::string data = event_data(std::string_view(buffer_).substr(start, at - start));
    start = at + (crlf_first ? 4 : 2);
    scanned_ = start;
    if (!data.empty() && text::trim(data) != "[DONE]") on_data(data);
  }
  buffer_.erase(0, start);
  scanned_ -= start;
}

}  // namespace parlix::sse
