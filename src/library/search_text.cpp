#include "library/search_text.h"

#include <glib.h>

#include <array>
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

// A well-formed two-byte sequence at i (U+0080 to U+07FF): its character, else 0. Transcripts
// in most European languages have one every few words, too many to hand each to the decoder.
char32_t two_byte_at(const unsigned char* s, std::size_t n, std::size_t i) {
  if (i + 1 >= n || s[i] < 0xC2 || s[i] > 0xDF || (s[i + 1] & 0xC0) != 0x80) return 0;
  return static_cast<char32_t>(((s[i] & 0x1F) << 6) | (s[i + 1] & 0x3F));
}

// The lower case of every two-byte character, from the Unicode data, made once.
const std::array<char32_t, 0x800>& two_byte_lower() {
  static const auto table = [] {
    std::array<char32_t, 0x800> t{};
    for (std::size_t c = 0; c < t.size(); ++c) t[c] = g_unichar_tolower(static_cast<gunichar>(c));
    return t;
  }();
  return table;
}

// Sets 0x20 on each upper-case letter of eight ASCII bytes.
std::uint64_t lower_ascii8(std::uint64_t w) {
  const std::uint64_t ge_a = w + 0x3f3f3f3f3f3f3f3full;  // high bit set where byte >= 'A'
  const std::uint64_t gt_z = w + 0x2525252525252525ull;  // high bit set where byte > 'Z'
  return w | ((ge_a & ~gt_z & kHighBits) >> 2);
}

// The lower case of the character that is not ASCII at i, written into buf (at most eight bytes);
// moves i past it and answers the bytes written. valid goes false on an invalid sequence.
std::size_t lower_char(std::string_view text, std::size_t& i, std::size_t n, char* buf, bool& valid) {
  std::size_t bytes = 0;
  const auto put = [&](char32_t u) {
    bytes += static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(u), buf + bytes));
  };
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  char32_t c = two_byte_at(s, n, i);
  if (c != 0)
    i += 2;
  else if (!decode_valid(text, i, c))
    valid = false;
  if (c == 0x0130) {
    put('i');
    put(0x0307);
  } else if (c == 0x03A3) {
    put(is_alpha(text, i) ? 0x03C3 : 0x03C2);
  } else if (c < 0x800) {
    put(two_byte_lower()[c]);
  } else {
    put(g_unichar_tolower(static_cast<gunichar>(c)));
  }
  return bytes;
}

// Appends the lower case of text[i, n), which ends on a character's boundary; the rest of text
// past n is only looked at for the context of a capital sigma. False when it is not UTF-8.
bool lower_append(std::string_view text, std::size_t i, const std::size_t n, std::string& out) {
  std::size_t o = out.size();
  out.resize(o + (n - i));
  bool valid = true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const auto& lower_table = two_byte_lower();
  while (i < n) {
    for (std::uint64_t w; i + 8 <= n && ascii8(s + i, w); i += 8, o += 8) {
      w = lower_ascii8(w);
      std::memcpy(out.data() + o, &w, 8);
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      out[o++] = static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 32 : s[i]);
      ++i;
      continue;
    }
    // Most letters past ASCII are two bytes that lower-case to two bytes: straight from the table.
    // The two exceptions (dotted capital I, capital sigma) and the rest take the long way.
    if (const char32_t c = two_byte_at(s, n, i); c != 0 && c != 0x0130 && c != 0x03A3) {
      if (const char32_t l = lower_table[c]; l >= 0x80 && l < 0x800) {
        out[o++] = static_cast<char>(0xC0 | (l >> 6));
        out[o++] = static_cast<char>(0x80 | (l & 0x3F));
        i += 2;
        continue;
      }
    }
    char buf[8];
    const std::size_t bytes = lower_char(text, i, n, buf, valid);
    // Lower-casing may lengthen a character; keep room for the rest of the input.
    if (o + bytes + (n - i) > out.size()) out.resize(o + bytes + (n - i));
    std::memcpy(out.data() + o, buf, bytes);
    o += bytes;
  }
  out.resize(o);
  return valid;
}

}  // namespace

bool lower_into(std::string_view text, std::string& out) {
  out.clear();
  return lower_append(text, 0, text.size(), out);
}

bool lowered_contains(std::string_view text, std::string_view needle, std::string& scratch) {
  // Lower-cased a slice at a time, so that a hit near the start spares lowering the rest; the
  // rest must still be UTF-8 for the hit to count.
  constexpr std::size_t kSlice = 2048;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  scratch.clear();
  bool valid = true;
  std::size_t searched = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = std::min(text.size(), i + kSlice);
    while (end < text.size() && (s[end] & 0xC0) == 0x80) ++end;
    valid = lower_append(text, i, end, scratch) && valid;
    i = end;
    if (scratch.find(needle, searched) != std::string::npos) return valid && is_utf8(text.substr(end));
    searched = scratch.size() < needle.size() ? 0 : scratch.size() - needle.size() + 1;
  }
  return false;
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
    if (two_byte_at(s, n, i) != 0) {
      i += 2;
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
