#include "base/log.h"

#include <unistd.h>

#include <mutex>

#include "base/redact.h"

namespace parlix::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

void set_sink(Sink s) {
  std::lock_guard guard(sink_mutex());
  sink() = std::move(s);
}

void write_line(std::string_view tag, std::string_view message) {
  std::string text;
  text.reserve(tag.size() + message.size() + 4);
  text += '[';
  text += tag;
  text += "] ";
  // A line quoting a reply carries neither a secret nor a line break of its own.
  text += redact::for_log(message);
  {
    std::lock_guard guard(sink_mutex());
    if (sink()) {
      sink()(text);
      return;
    }
  }
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace parlix::log
