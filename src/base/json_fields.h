#pragma once
// Reading named members of a JSON object into plain records, with one wording for every
// reader: a missing or null member is absent, a member of the wrong type is an error naming it.
//   "missing field `id`"
//   "invalid type for field `id`, expected a string"
//   "field `seconds` is out of range"
// and, for a value read without a field name, the wording of the page's commands and the
// settings file:
//   "invalid type: integer `5`, expected a string"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace parlix::json_fields {

using json::Json;

std::string missing_field(std::string_view key);
std::string type_error(std::string_view key, std::string_view expected);

// How a found value is named: "null", "boolean `true`", "integer `5`", "floating point `1.5`"
// (a whole number as "2.0"), "string \"x\"" (quoted as text::debug_quoted, its first
// text::kMaxExcerptBytes bytes), "sequence", "map".
std::string describe(const Json& found);
// "invalid type: <found>, expected <expected>"
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(const Json& found, std::string_view expected);

// Null when the member is absent or null (or object is not an object).
const Json* member(const Json& object, std::string_view key);

std::expected<std::string, std::string> required_string(const Json& object, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_string(const Json& object, std::string_view key);
// A non-negative integer.
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Json& object, std::string_view key);
// A non-negative integer that fits 32 bits.
std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const Json& object, std::string_view key);
// Null when absent; an error when present but not an array.
std::expected<const Json*, std::string> optional_array(const Json& object, std::string_view key);
// An array of strings; empty when absent.
std::expected<std::vector<std::string>, std::string> string_list(const Json& object, std::string_view key);

// Parses a document that must be an object ("expected a JSON object" otherwise).
std::expected<Json, std::string> parse_object(std::string_view text);

}  // namespace parlix::json_fields
