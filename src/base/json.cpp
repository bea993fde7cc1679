/*
 * Parses JSON text into ordered values with strict rules, and writes values or prepared texts back
 * out. parse_strict drives StrictBuilder, which keeps a stack of open containers and attaches each
 * finished value to the one below it. The builder's callbacks for keys and brackets get no text
 * position, so for a duplicate key or excessive depth parse_strict scans the text again to find
 * the place. The writing side recognises raw texts by a marked binary value, which dump copies out
 * and unraw parses.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "base/heap.h"
#include "base/json_text.h"
#include "base/text.h"

namespace parlix::json {
namespace {

// Builds the document through the SAX interface so every object can check its own keys.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // Counts keys over the whole document, nested ones included, in the same order key_end_offset
    // counts them. The number must go up before the duplicate check: in {"a":1,"a":2} it is 2 at
    // the second key, giving index 1.
    ++keys_seen_;
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      error_ = ParseError{fmt::format("duplicate field `{}`", k), {}};
      duplicate_key_index_ = keys_seen_ - 1;
      return false;
    }
    // Kept in this object's frame while a nested container is built above it, so put still finds
    // the name once that container closes.
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return finish(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return finish(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while
    // parsing value - invalid literal; last read: 'x'" -> keep the part after the last ": ".
    if (auto p = what.find(": "); p != std::string::npos) what = what.substr(p + 2);
    // Cutting at the first ": " removes the library's own location but keeps later ones, as in
    // "last read: 'x'"; a text without any is kept whole.
    error_ = ParseError{what, {}};
    // The library's position counts bytes read, so 5 means offset 4; 0 stays 0, since subtracting
    // would wrap around.
    error_offset_ = position == 0 ? 0 : position - 1;
    return false;
  }

  // Complete only when sax_parse has returned true; it is filled when the outermost value is
  // finished.
  Json root;
  std::optional<ParseError> error_;
  std::optional<std::size_t> duplicate_key_index_;
  std::size_t error_offset_ = 0;
  bool too_deep_ = false;

 private:
  // One open array or object. An array collects its elements directly in value, while an object's
  // value stays empty until finish.
  struct Frame {
    Json value;
    std::set<std::string> keys;
    std::string pending_key;
    // An object's members until it closes. A vector of ordered-object members is copied, not
    // moved, when it grows (its keys are const), and a copy of a deep value recurses; these
    // pairs move.
    std::vector<std::pair<std::string, Json>> members;
  };

  bool open(Json value) {
    // Checked before pushing: with 256 containers open, the 257th is refused. Scalars do not count
    // as a level.
    if (stack_.size() >= kMaxDepth) {
      error_ = ParseError{fmt::format("nesting deeper than {} levels", kMaxDepth), {}};
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Frame{std::move(value), {}, {}, {}});
    return true;
  }

  bool put(Json v) {
    // No container is open, so this is the document itself: a lone scalar or the outermost
    // container just closed.
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      f.members.emplace_back(std::move(f.pending_key), std::move(v));
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  bool finish() {
    Frame& f = stack_.back();
    Json v = std::move(f.value);
    if (v.is_object()) {
      // Keys are known to be unique: append without the object's own search, into room made once.
      auto& members = static_cast<Json::object_t::Container&>(v.get_ref<Json::object_t&>());
      members.reserve(f.members.size());
      for (auto& [key, value] : f.members) members.emplace_back(std::move(key), std::move(value));
    }
    // Pop before put, because put attaches to the top frame, which must now be the parent. The
    // reference f dangles from here on, so the value had to be moved out first.
    stack_.pop_back();
    return put(std::move(v));
  }

  std::vector<Frame> stack_;
  std::size_t keys_seen_ = 0;
};

// Offset of the bracket that opens level kMaxDepth + 1, skipping strings.
std::size_t too_deep_offset(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Brackets inside strings must not count; a backslash skips the byte after it, so an escaped
      // quote does not end the string.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return text.size();
}

}  // namespace

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

namespace {
// Marks a binary value as a raw JSON text.
constexpr std::uint64_t kRawSubtype = 0x4a534f4e;  // "JSON"
}  // namespace

Json raw(std::string_view text) {
  // Some megabytes at times: copied at once, not byte by byte.
  Json::binary_t::container_type bytes;
  bytes.reserve(text.size());
  // Placed between reserve, which fixes the buffer's address, and resize, which is the first to
  // write to it.
  heap::prefer_huge_pages(bytes.data(), bytes.capacity());
  bytes.resize(text.size());
  // memcpy must not get a null pointer even for zero bytes, and an empty vector may have one.
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
  return Json::binary(std::move(bytes), kRawSubtype);
}

// The view points into value's own bytes and is valid only while value lives unchanged. Parsed
// documents never match, as the builder refuses binary values.
std::optional<std::string_view> raw_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRawSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void append_quoted(std::string& out, std::string_view s) {
  // Invalid UTF-8 is written as dump writes it, with its replacement characters.
  if (!text::is_valid_utf8(s)) {
    out += dump(Json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the stretch not yet copied. Plain bytes are appended in one go when an escape or the
  // end is reached: for a"b, "a" goes out at the quote, run becomes 2, and "b" follows after the
  // loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass the >= 0x20 test instead of being negative.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

void LinesArray::reserve(std::size_t bytes) {
  // The 4 covers the opening "[\n" and closing "\n]"; separators, two bytes for each element after
  // the first, have to be part of bytes.
  text_.reserve(bytes + 4);
  heap::prefer_huge_pages(text_.data(), text_.capacity());
}

void LinesArray::add(std::string_view element) { next() += element; }

std::string& LinesArray::next() {
  // The separator is written when the following element begins, so an element must be finished
  // before the next call.
  if (count_++ > 0) text_ += ",\n";
  return text_;
}

std::string LinesArray::take() && {
  // Both short forms drop the "[\n" that text_ starts with; "[\nx" becomes "[x]".
  if (count_ == 0) return "[]";
  // One element: "[\n" e -> "[" e "]"
  if (count_ == 1) return "[" + text_.substr(2) + "]";
  text_ += "\n]";
  return std::move(text_);
}

Json unraw(Json value) {
  const auto text = raw_text(value);
  if (!text) return value;
  return parse_strict(*text).value_or(Json());
}

std::string dump(const Json& value, int indent) {
  // A raw text ignores indent. The nlohmann::json overload below has no such check.
  if (const auto text = raw_text(value)) return std::string(*text);
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Position position_at(std::string_view text, std::size_t offset) {
  Position p;
  const std::size_t end = std::min(offset + 1, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

std::size_t key_end_offset(std::string_view text, std::size_t index) {
  std::size_t seen = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
    // An unterminated string, or an escape at the very end, can carry j past the text.
    const std::size_t after = std::min(j + 1, text.size());
    std::size_t k = after;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
    // A string is a key when a colon follows, whitespace aside. In {"a":"b","c":1} the value "b"
    // is passed over, so index 1 is "c" and the result is 12.
    if (k < text.size() && text[k] == ':') {
      if (seen == index) return after;
      ++seen;
    }
    i = after;
  }
  return text.size();
}

std::expected<Json, ParseError> parse_strict(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    // The final true makes anything but whitespace after the document an error.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return std::unexpected(ParseError{ex.what(), position_at(text, text.size())});
  }
  if (ok) return std::move(builder.root);
  ParseError err = builder.error_.value_or(ParseError{"invalid JSON", {}});
  if (builder.too_deep_) {
    err.position = position_at(text, too_deep_offset(text));
  } else if (builder.duplicate_key_index_) {
    const std::size_t end = key_end_offset(text, *builder.duplicate_key_index_);
    // Steps back onto the closing quote: for {"a":1,"a":2} end is 10, offset 9, reported as column
    // 10.
    err.position = position_at(text, end == 0 ? 0 : end - 1);
  } else {
    err.position = position_at(text, builder.error_offset_);
  }
  return std::unexpected(std::move(err));
}

}  // namespace parlix::json
