/*
 * Checks, decodes, cuts and escapes byte strings that may hold broken UTF-8. valid_sequence is the
 * one place that judges a sequence: is_valid_utf8 and from_utf8_lossy call it directly, while
 * trimming, first_chars and debug_quoted reach it through decode_char. That turns a failure into
 * U+FFFD and a step of at least one byte, so their loops move on over bad input. The trim
 * functions, truncate_bytes and split_lines return views into the caller's text, which must
 * outlive them.
 */
#include "base/text.h"

#include <glib.h>

#include <algorithm>

#include <fmt/format.h>

namespace parlix::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid sequence at pos, or 0 with `consumed` set to the length of the
// maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& consumed, char32_t& cp) {
  // Read without a bounds check, so callers must keep pos below s.size().
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const std::size_t left = s.size() - pos;
  consumed = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need = 0;
  // The range of the second byte is narrower after four lead bytes: E0 and F0 would otherwise
  // admit overlong forms, ED the surrogates U+D800-U+DFFF, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 and F5-FF cannot start a character; consumed stays 1, so
    // the caller skips just this byte.
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= left) return 0;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) return 0;
    cp = (cp << 6) | (b & 0x3F);
    // Grows only once a byte is accepted: E2 82 followed by "a" fails at i = 2 with consumed 2, so
    // those two bytes become one U+FFFD and "a" is read afresh.
    consumed = i + 1;
  }
  return need + 1;
}

}  // namespace

std::size_t decode_char(std::string_view text, std::size_t pos, char32_t& out) {
  std::size_t consumed = 0;
  const std::size_t n = valid_sequence(text, pos, consumed, out);
  // On failure out may hold the bits gathered so far, so it is overwritten here.
  if (n == 0) {
    out = kReplacement;
    return consumed;
  }
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC gives E2 82 AC: the top 4 bits (2) go into the lead byte, then two groups of 6 bits
    // (02 and 2C) into the continuation bytes.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    char32_t cp = 0;
    const std::size_t n = valid_sequence(bytes, pos, consumed, cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A starting size only: one invalid byte becomes the three bytes of U+FFFD, so the result can be
  // longer than the input.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    char32_t cp = 0;
    const std::size_t n = valid_sequence(bytes, pos, consumed, cp);
    if (n == 0) {
      append_utf8(out, kReplacement);
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte cut off, in range because the text is longer than max_bytes. While
  // it is a continuation byte the cut would split a character: "aé" (61 C3 A9) with a limit of 2
  // steps back from A9 to C3 and leaves "a".
  std::size_t end = max_bytes;
  while (end > 0 && is_cont(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string excerpt(std::string_view text) {
  if (text.size() <= kMaxExcerptBytes) return std::string(text);
  return std::string(truncate_bytes(text, kMaxExcerptBytes)) + "\u2026";
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_char(text, pos, c);
    if (!is_unicode_whitespace(c) || c == kReplacement) break;
    pos += n;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Characters are decoded forwards, so step back over continuation bytes to where the last one
    // should start.
    std::size_t start = end - 1;
    while (start > 0 && is_cont(static_cast<unsigned char>(text[start]))) --start;
    char32_t c = 0;
    const std::size_t n = decode_char(text, start, c);
    // The decoded character must end exactly at end. In a space followed by a stray 80, the space
    // decodes as 1 byte out of 2, so trimming stops and the stray byte is kept.
    if (start + n != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_lower(std::string_view text) {
  // g_utf8_strdown requires valid UTF-8, hence the lossy copy for anything else.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : from_utf8_lossy(text);
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lowered);
  // GLib allocated the result, so it goes back through g_free once copied.
  g_free(lowered);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    char32_t c = 0;
    // Each decode step counts as one character, so a cut-off sequence of several bytes also counts
    // once.
    pos += std::max<std::size_t>(1, decode_char(text, pos, c));
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 below: "é" becomes
    // %C3%A9.
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end stays as it is. high is -1 for an
    // ordinary character too, which makes low -1 and sends both cases to the plain copy.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    // The loop's own step passes the "%", this one the two digits: "%2F" gives 2 * 16 + 15 = 47, a
    // "/".
    i += 2;
  }
  return out;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_char(text, pos, c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          append_utf8(out, c);
        }
    }
    pos += n;
  }
  out += '"';
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes the whole rest, which becomes the last line.
    // "a\r\nb\n" gives "a", "b" and "".
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against max without computing it, as it could overflow. With max
    // 255, "256" reaches value 25 and digit 6, and 25 > (255 - 6) / 10 = 24 refuses it. The digit
    // > max test comes first because max - digit would wrap.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace parlix::text
