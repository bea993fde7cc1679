#pragma once
// Diagnostic lines "[TAG] message" on standard error, which start-up sends into debug.log.
// No levels, no time stamps; every message passes redact::for_log, so no secret and no line
// break of a quoted body ever goes into a line.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace parlix::log {

// Writes "[tag] message\n" in one write, so lines from several threads never mix.
void write_line(std::string_view tag, std::string_view message);

template <class... Args>
void line(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  write_line(tag, fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture lines here; a null function restores standard error.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

}  // namespace parlix::log
