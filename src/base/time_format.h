#pragma once
// Time stamps as they appear in records (UTC, milliseconds) and in file names and transcripts
// (local time).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace parlix::timefmt {

// strftime pattern applied to the local time of t ("%Y-%m-%d_%H-%M-%S").
std::string local(std::chrono::system_clock::time_point t, const char* pattern);

// "2026-12-16T08:15:02.123Z"
std::string utc_millis(std::chrono::system_clock::time_point t);

// Parses the form written by utc_millis (fractional digits optional, any count).
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text);

}  // namespace parlix::timefmt
