#include "library/session_id.h"

#include "base/text.h"

namespace parlix::sessions {

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.find("..") != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < id.size();) {
    char32_t c = 0;
    pos += text::decode_char(id, pos, c);
    if (c == '/' || c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace parlix::sessions
