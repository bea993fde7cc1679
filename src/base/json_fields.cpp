/*
 * Reads members of a JSON object as typed values and words what is wrong as plain error strings.
 * The readers look members up through member, so absent and null come out alike, and then check
 * the type; required_string and optional_u32 build on a looser reader and add one more condition.
 * Nothing is converted between types: a number in quotes is a type error.
 */
#include "base/json_fields.h"

#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "base/try.h"

namespace parlix::json_fields {

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string type_error(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for field `{}`, expected {}", key, expected);
}

std::string describe(const Json& found) {
  switch (found.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", found.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", found.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", found.get<std::int64_t>());
    case Json::value_t::number_float: {
      std::string digits = fmt::format("{}", found.get<double>());
      // Marks a whole number as floating point, so 2 becomes "2.0"; "1e+20" is left alone, and the
      // "n" spares nan and inf.
      if (digits.find_first_of(".eEn") == std::string::npos) digits += ".0";
      return fmt::format("floating point `{}`", digits);
    }
    case Json::value_t::string:
      return "string " + text::debug_quoted(text::excerpt(found.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Binary values end here, and with them the raw texts of json::raw.
    default: return "bytes";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

// The pointer leads into object and must not outlive it or a change to it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::expected<std::string, std::string> required_string(const Json& object, std::string_view key) {
  auto value = TRY(optional_string(object, key));
  // {"id":null} is reported as missing too, while an empty string is accepted. A wrong type has
  // already returned as optional_string's error.
  if (!value) return std::unexpected(missing_field(key));
  return std::move(*value);
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(type_error(key, "a string"));
  return value->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) return std::optional<std::uint64_t>{};
  // The parser stores 5 as unsigned, but a value built in code from an int is signed, so both
  // forms are tested. -1 and 1.0 are refused.
  const bool non_negative =
      value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0);
  if (!non_negative) return std::unexpected(type_error(key, "an unsigned integer"));
  return value->get<std::uint64_t>();
}

std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const Json& object, std::string_view key) {
  const auto value = TRY(optional_u64(object, key));
  if (!value) return std::optional<std::uint32_t>{};
  // Must precede the cast, which would turn 4294967296 into 0; 4294967295 still passes. Negative
  // numbers never get here, as optional_u64 gives them a type error.
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("field `{}` is out of range", key));
  }
  return static_cast<std::uint32_t>(*value);
}

std::expected<const Json*, std::string> optional_array(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value && !value->is_array()) return std::unexpected(type_error(key, "an array"));
  // Null here means absent, not failed, so callers check the error first and then the pointer.
  return value;
}

std::expected<std::vector<std::string>, std::string> string_list(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = TRY(optional_array(object, key));
  if (!list) return out;
  for (const auto& item : *list) {
    // One bad element fails the whole list, and a null element counts as bad, unlike a null
    // member.
    if (!item.is_string()) return std::unexpected(type_error(key, "an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<Json, std::string> parse_object(std::string_view text) {
  auto parsed = json::parse_strict(text);
  // Syntax errors carry line and column; the wrong-kind error below has no position.
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (!parsed->is_object()) return std::unexpected(std::string("expected a JSON object"));
  return std::move(*parsed);
}

}  // namespace parlix::json_fields
