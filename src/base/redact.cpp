#include "base/redact.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/text.h"

namespace parlix::redact {
namespace {

// Longest first, so a secret that contains another is removed whole.
struct LongerFirst {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  }
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string, LongerFirst>& registry() {
  static std::set<std::string, LongerFirst> secrets;
  return secrets;
}

// Authorization schemes whose next word is the credential, as written in a header.
constexpr std::array<std::string_view, 2> kSchemes = {"Bearer", "Basic"};
// Names whose value, after "=" or ":", is a credential whatever it looks like (compared without
// case).
constexpr std::array<std::string_view, 15> kNames = {
    "authorization",  "api_key",       "apikey",        "api-key",  "x-api-key",
    "x-goog-api-key", "access_token",  "refresh_token", "id_token", "token",
    "client_secret",  "device_secret", "aig_token",     "password", "secret"};
// A bare "key" also names hotkeys and key names in debug lines ("key: Some(49)"); its value is
// removed only as a query parameter ("?key=", Gemini's way) or when it looks like a credential.
constexpr std::string_view kKey = "key";
// How the vendors' keys and tokens begin; such a string is removed wherever it stands.
constexpr std::array<std::string_view, 7> kPrefixes = {"sk-", "gsk_", "xai-", "AIza", "ya29.", "GOCSPX-", "1//"};
// No key or token with one of those beginnings is shorter; shorter text is an ordinary word.
constexpr std::size_t kMinShapedBytes = 20;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Characters of keys, tokens and their percent-encoded forms.
bool is_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '+' || c == '/' || c == '=' || c == '%' || c == '-';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of `name` at text[pos] (ending at a non-name character), or 0.
std::size_t match_name(std::string_view text, std::size_t pos, std::string_view name, bool exact_case) {
  if (text.size() - pos < name.size()) return 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = text[pos + i];
    if ((exact_case ? c : lower(c)) != name[i]) return 0;
  }
  const std::size_t end = pos + name.size();
  return end < text.size() && is_name_char(text[end]) ? 0 : name.size();
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos;
}

// A quote as it stands or escaped inside a JSON string.
std::size_t skip_quote(std::string_view text, std::size_t pos) {
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) return pos + 1;
  if (pos + 1 < text.size() && text[pos] == '\\' && text[pos + 1] == '"') return pos + 2;
  return pos;
}

// Past a scheme word and its spaces at text[pos], or npos.
std::size_t past_scheme(std::string_view text, std::size_t pos, bool exact_case) {
  for (const std::string_view scheme : kSchemes) {
    std::string lowered;
    if (!exact_case) {
      for (const char c : scheme) lowered += lower(c);
    }
    const std::size_t length = match_name(text, pos, exact_case ? scheme : std::string_view(lowered), exact_case);
    if (length == 0) continue;
    const std::size_t after = skip_spaces(text, pos + length);
    if (after != pos + length) return after;
  }
  return std::string_view::npos;
}

// Where the credential after a name at text[pos] starts, or npos when nothing follows that way.
std::size_t value_start(std::string_view text, std::size_t pos, std::size_t name_length) {
  std::size_t at = skip_spaces(text, skip_quote(text, pos + name_length));
  if (at >= text.size() || (text[at] != '=' && text[at] != ':')) return std::string_view::npos;
  at = skip_quote(text, skip_spaces(text, at + 1));
  const std::size_t scheme = past_scheme(text, at, false);
  return scheme == std::string_view::npos ? at : scheme;
}

bool has_prefix(std::string_view value) {
  for (const std::string_view prefix : kPrefixes)
    if (value.starts_with(prefix)) return true;
  return false;
}

// The code unit of "\uXXXX" at text[pos], or -1.
long unicode_escape(std::string_view text, std::size_t pos) {
  if (text.size() - pos < 6 || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = text::hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// A value ends at the first character no key or token has; "\/" and "\u002f" are a "/" as
// JSON may escape it (any character of a value may come as "\uXXXX").
std::size_t value_end(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size()) {
    if (is_value_char(text[end])) {
      ++end;
    } else if (text[end] == '\\' && end + 1 < text.size() && text[end + 1] == '/') {
      end += 2;
    } else if (const long unit = unicode_escape(text, end);
               unit > 0 && unit < 0x80 && is_value_char(static_cast<char>(unit))) {
      end += 6;
    } else {
      break;
    }
  }
  return end;
}

// A key or token: a vendor's beginning, or long and mixing letters and digits the way random
// strings do (names such as "XF86AudioRaiseVolume" have too few digits).
bool looks_like_credential(std::string_view value) {
  if (value.size() < kMinShapedBytes) return false;
  if (has_prefix(value)) return true;
  std::size_t digits = 0;
  std::size_t letters = 0;
  for (const char c : value) {
    if (c >= '0' && c <= '9') ++digits;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++letters;
  }
  return digits >= 3 && letters >= 3;
}

// Where the value of a bare "key" at text[pos] starts, when it is to be removed, or npos.
std::size_t key_value_start(std::string_view text, std::size_t pos) {
  const std::size_t after = pos + kKey.size();
  const bool query =
      pos > 0 && (text[pos - 1] == '?' || text[pos - 1] == '&') && after < text.size() && text[after] == '=';
  if (query) return after + 1;
  const std::size_t start = value_start(text, pos, kKey.size());
  if (start == std::string_view::npos) return start;
  return looks_like_credential(text.substr(start, value_end(text, start) - start)) ? start : std::string_view::npos;
}

// Where a credential to be removed starts at text[i] (a name's value, a scheme's credential or
// a vendor-shaped string), or npos.
std::size_t credential_start(std::string_view text, std::size_t i) {
  if (i > 0 && is_name_char(text[i - 1])) return std::string_view::npos;
  if (const std::size_t start = past_scheme(text, i, true); start != std::string_view::npos) return start;
  for (const std::string_view name : kNames)
    if (const std::size_t length = match_name(text, i, name, false)) return value_start(text, i, length);
  if (match_name(text, i, kKey, false)) return key_value_start(text, i);
  if (has_prefix(text.substr(i)) && value_end(text, i) - i >= kMinShapedBytes) return i;
  return std::string_view::npos;
}

std::string scrub_shapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = credential_start(text, i);
    const std::size_t end = start == std::string_view::npos ? start : value_end(text, start);
    if (start == std::string_view::npos || end == start) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, start - i));
    out += kMark;
    i = end;
  }
  return out;
}

void replace_all(std::string& text, std::string_view secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size()))
    text.replace(at, secret.size(), kMark);
}

// Text with its JSON string escapes read ("\u002f" and "\/" as "/", a surrogate pair as its
// character), and for each byte read the bytes of the text it came from.
struct Unescaped {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> from;  // [begin, end) in the original
};

// The escape at text[pos]: how long it is, and what it stands for (nothing when it is not one).
std::size_t read_escape(std::string_view text, std::size_t pos, std::string& out) {
  if (pos + 1 >= text.size() || text[pos] != '\\') return 0;
  switch (text[pos + 1]) {
    case '"':
    case '\\':
    case '/': out = text[pos + 1]; return 2;
    case 'b': out = '\b'; return 2;
    case 'f': out = '\f'; return 2;
    case 'n': out = '\n'; return 2;
    case 'r': out = '\r'; return 2;
    case 't': out = '\t'; return 2;
    default: break;
  }
  const long unit = unicode_escape(text, pos);
  if (unit < 0) return 0;
  char32_t c = static_cast<char32_t>(unit);
  std::size_t length = 6;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const long low = unicode_escape(text, pos + 6);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
    length = 12;
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    return 0;
  }
  out.clear();
  text::append_utf8(out, c);
  return length;
}

// "%XX" in either case, and "+" as the space of form encoding.
std::size_t read_percent(std::string_view text, std::size_t pos, std::string& out) {
  if (text[pos] == '+') {
    out = " ";
    return 1;
  }
  if (text[pos] != '%' || pos + 2 >= text.size()) return 0;
  const int high = text::hex_digit(text[pos + 1]);
  const int low = text::hex_digit(text[pos + 2]);
  if (high < 0 || low < 0) return 0;
  out = static_cast<char>(high * 16 + low);
  return 3;
}

// An HTML character reference: "&#47;", "&#x2F;" or one of the names an escaper uses.
std::size_t read_html_reference(std::string_view text, std::size_t pos, std::string& out) {
  if (text[pos] != '&') return 0;
  const std::size_t end = text.find(';', pos);
  if (end == std::string_view::npos || end - pos > 10) return 0;
  const std::string_view body = text.substr(pos + 1, end - pos - 1);
  static constexpr std::array<std::pair<std::string_view, char>, 8> kNamed = {{{"amp", '&'},
                                                                               {"quot", '"'},
                                                                               {"apos", '\''},
                                                                               {"lt", '<'},
                                                                               {"gt", '>'},
                                                                               {"sol", '/'},
                                                                               {"plus", '+'},
                                                                               {"equals", '='}}};
  for (const auto& [name, c] : kNamed) {
    if (body == name) {
      out = c;
      return end - pos + 1;
    }
  }
  if (body.size() < 2 || body[0] != '#') return 0;
  const bool hex = body[1] == 'x' || body[1] == 'X';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  char32_t c = 0;
  for (const char d : digits) {
    const int value = hex ? text::hex_digit(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
    if (value < 0 || c > 0x10FFFF) return 0;
    c = c * (hex ? 16 : 10) + static_cast<char32_t>(value);
  }
  if (c == 0 || c > 0x10FFFF) return 0;
  out.clear();
  text::append_utf8(out, c);
  return end - pos + 1;
}

using ReadEscape = std::size_t (*)(std::string_view, std::size_t, std::string&);

Unescaped unescape(std::string_view text, ReadEscape read_one) {
  Unescaped u;
  u.text.reserve(text.size());
  u.from.reserve(text.size());
  std::string read;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = read_one(text, pos, read);
    if (length == 0) {
      u.text += text[pos];
      u.from.emplace_back(pos, pos + 1);
      ++pos;
      continue;
    }
    for (const char c : read) {
      u.text += c;
      u.from.emplace_back(pos, pos + length);
    }
    pos += length;
  }
  return u;
}

// The spans of `text` that spell a secret once their escapes are read: JSON's, once (a
// reply's body) or twice (a body quoted in a JSON error text), percent and form encoding, and
// HTML's character references.
std::vector<std::pair<std::size_t, std::size_t>> escaped_spans(std::string_view text,
                                                               const std::set<std::string, LongerFirst>& secrets) {
  std::vector<Unescaped> levels;
  if (text.find('\\') != std::string_view::npos) {
    const Unescaped once = unescape(text, read_escape);
    Unescaped twice = unescape(once.text, read_escape);
    for (auto& [begin, end] : twice.from) {
      begin = once.from[begin].first;
      end = once.from[end - 1].second;
    }
    levels.push_back(once);
    levels.push_back(std::move(twice));
  }
  if (text.find_first_of("%+") != std::string_view::npos) levels.push_back(unescape(text, read_percent));
  if (text.find('&') != std::string_view::npos) levels.push_back(unescape(text, read_html_reference));
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const Unescaped& level : levels) {
    for (const auto& secret : secrets) {
      for (std::size_t at = level.text.find(secret); at != std::string::npos;
           at = level.text.find(secret, at + secret.size())) {
        spans.emplace_back(level.from[at].first, level.from[at + secret.size() - 1].second);
      }
    }
  }
  return spans;
}

// The secret in hex (both cases), and in base64 and base64url wherever it stands in what was
// encoded ("user:key" for a Basic header, "Bearer key"): for each of the three places a byte can
// take in a group of three, the run of characters that only the secret's bytes make.
std::vector<std::string> encoded_forms(std::string_view secret) {
  std::vector<std::string> forms;
  const auto* bytes = reinterpret_cast<const unsigned char*>(secret.data());
  std::string hex(secret.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, secret.size());
  hex.pop_back();
  forms.push_back(hex);
  std::ranges::transform(hex, hex.begin(), [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  forms.push_back(hex);
  for (const int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_URLSAFE}) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      std::string input(offset, '\0');
      input.append(secret);
      std::string out(sodium_base64_encoded_len(input.size(), variant), '\0');
      sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                        variant);
      // Character j holds bits [6j, 6j + 6) of the input; the secret's are [8 offset, 8 (offset + n)).
      const std::size_t first = (8 * offset + 5) / 6;
      const std::size_t last = (8 * (offset + secret.size()) - 6) / 6;  // inclusive
      if (last >= first) forms.push_back(out.substr(first, last - first + 1));
    }
  }
  return forms;
}

// Replaces each span (overlapping ones as one) with the mark.
std::string mark_spans(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>> spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [begin, end] : spans) {
    if (end <= at) continue;
    if (begin >= at) {
      out.append(text.substr(at, begin - at));
      out += kMark;
    }
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

void remember(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return;
  std::lock_guard guard(registry_mutex());
  registry().emplace(secret);
  registry().emplace(text::percent_encode(secret));
  for (auto& form : encoded_forms(secret)) registry().emplace(std::move(form));
}

std::string secrets(std::string_view text) {
  std::string out;
  {
    std::lock_guard guard(registry_mutex());
    // A writer may escape any character of a secret ("\u002f", "\/", "\u0041", "%2f", "&#47;"):
    // the escaped spellings go first, in the text as it came, then the plain and encoded ones.
    out = mark_spans(text, escaped_spans(text, registry()));
    for (const auto& secret : registry()) replace_all(out, secret);
  }
  return scrub_shapes(out);
}

std::string for_log(std::string_view text) {
  const std::string clean = secrets(text);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t pos = 0; pos < clean.size();) {
    char32_t c = 0;
    const std::size_t n = text::decode_char(clean, pos, c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c != '\t' && (text::is_control(c) || c == 0x2028 || c == 0x2029)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out.append(clean, pos, n);
    }
    pos += n;
  }
  return out;
}

}  // namespace parlix::redact
