#pragma once
// Reading named members of a JSON object into plain records: a missing or null member is
// absent, a member of the wrong type is an error naming it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace parlix::json_fields {

using json::Json;

// "invalid type for field `key`, expected <expected>"
std::string type_error(std::string_view key, std::string_view expected);

// Null when the member is absent or null.
const Json* member(const Json& object, std::string_view key);

std::expected<std::string, std::string> required_string(const Json& object, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_string(const Json& object, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Json& object, std::string_view key);
// Null when absent; an error when present but not an array.
std::expected<const Json*, std::string> optional_array(const Json& object, std::string_view key);

// Parses a document that must be an object ("expected a JSON object" otherwise).
std::expected<Json, std::string> parse_object(std::string_view text);

}  // namespace parlix::json_fields
