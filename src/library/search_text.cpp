#include "library/search_text.h"

#include <glib.h>

#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace parlix::sessions {

namespace {

bool is_alpha(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  char32_t c = 0;
  text::decode_char(text, pos, c);
  return g_unichar_isalpha(static_cast<gunichar>(c));
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Loads eight bytes; true when all of them are ASCII.
bool ascii8(const unsigned char* p, std::uint64_t& w) {
  std::memcpy(&w, p, 8);
  return (w & kHighBits) == 0;
}

// Decodes the character at pos; false for an invalid sequence (a literal U+FFFD is valid).
bool decode_valid(std::string_view text, std::size_t& pos, char32_t& c) {
  const std::size_t len = text::decode_char(text, pos, c);
  const bool valid = c != 0xFFFD || text.substr(pos, len) == "\xEF\xBF\xBD";
  pos += len;
  return valid;
}

}  // namespace

bool lower_into(std::string_view text, std::string& out) {
  out.clear();
  out.resize(text.size());
  std::size_t o = 0;
  bool valid = true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: set 0x20 on each upper-case letter.
    while (i + 8 <= n) {
      std::uint64_t w;
      if (!ascii8(s + i, w)) break;
      const std::uint64_t ge_a = w + 0x3f3f3f3f3f3f3f3full;  // high bit set where byte >= 'A'
      const std::uint64_t gt_z = w + 0x2525252525252525ull;  // high bit set where byte > 'Z'
      const std::uint64_t upper = ge_a & ~gt_z & kHighBits;
      w |= upper >> 2;
      std::memcpy(out.data() + o, &w, 8);
      i += 8;
      o += 8;
    }
    if (i >= n) break;
    const unsigned char b = s[i];
    if (b < 0x80) {
      out[o++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t c = 0;
    if (!decode_valid(text, i, c)) valid = false;
    char buf[8];
    std::size_t bytes = 0;
    const auto put = [&](char32_t u) {
      bytes += static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(u), buf + bytes));
    };
    if (c == 0x0130) {
      put('i');
      put(0x0307);
    } else if (c == 0x03A3) {
      put(is_alpha(text, i) ? 0x03C3 : 0x03C2);
    } else {
      put(g_unichar_tolower(static_cast<gunichar>(c)));
    }
    // Lower-casing may lengthen a character; keep room for the rest of the input.
    if (o + bytes + (n - i) > out.size()) out.resize(o + bytes + (n - i));
    std::memcpy(out.data() + o, buf, bytes);
    o += bytes;
  }
  out.resize(o);
  return valid;
}

bool is_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint64_t w;
    while (i + 8 <= n && ascii8(s + i, w)) i += 8;
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    if (!decode_valid(text, i, c)) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out;
  lower_into(text, out);
  return out;
}

}  // namespace parlix::sessions
