#pragma once
// JSON conventions: ordered objects for records with a fixed member order, dumps that never
// throw on invalid UTF-8, and a strict parse that refuses duplicate keys.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlix::json {

// Records with a fixed member order. Objects built member by member with nlohmann::json
// (members sorted by name) convert to it implicitly.
using Json = nlohmann::ordered_json;

struct Position {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // 1-based column of the last byte read; 0 before the first
};

struct ParseError {
  std::string message;  // "duplicate field `x`", "expected value", ...
  Position position;
  // "<message> at line L column C"
  std::string to_string() const;
};

// Serialises with invalid UTF-8 replaced by U+FFFD; never throws. indent < 0 is compact.
std::string dump(const Json& value, int indent = -1);
std::string dump(const nlohmann::json& value, int indent = -1);

// Arrays and objects nested deeper than this are refused: no real document comes near it, and
// a value this deep can still be copied, compared and dumped (which recurse) on any thread.
inline constexpr std::size_t kMaxDepth = 256;

// Parses one JSON document. Duplicate keys in one object are an error naming the key; nesting
// beyond kMaxDepth is an error too.
std::expected<Json, ParseError> parse_strict(std::string_view text);

// Line and column of the byte at offset (the column counts bytes, as the reader does).
Position position_at(std::string_view text, std::size_t offset);

// Offset just past the closing quote of the index-th object key of the document (in order of
// appearance, nested objects included); text.size() when there are fewer keys.
std::size_t key_end_offset(std::string_view text, std::size_t index);

}  // namespace parlix::json
