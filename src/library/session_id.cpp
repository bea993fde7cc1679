#include "library/session_id.h"

#include "base/text.h"

namespace parlix::sessions {

namespace {

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = 0;
    pos += text::decode_char(name, pos, c);
    if (c == '/' || c == '\\' || text::is_control(c)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_file_name(std::string_view name) {
  if (name.size() > kMaxFileNameBytes || !is_plain_name(name)) return false;
  // A name is also a path segment of the page's URLs, which a server may decode: "%2e%2e" and
  // "%2F" are refused as what they stand for.
  return name.find('%') == std::string_view::npos || is_plain_name(text::percent_decode(name));
}

bool is_valid_session_id(std::string_view id) { return id.size() <= kMaxSessionIdBytes && is_valid_file_name(id); }

std::vector<std::string_view> split_session_id(std::string_view id) {
  std::vector<std::string_view> parts;
  for (int i = 0; i < 2; ++i) {
    const std::size_t us = id.find('_');
    if (us == std::string_view::npos) break;
    parts.push_back(id.substr(0, us));
    id.remove_prefix(us + 1);
  }
  parts.push_back(id);
  return parts;
}

bool is_companion_stem(std::string_view stem) { return stem.ends_with("_upgrade") || stem.ends_with("_summary"); }

}  // namespace parlix::sessions
