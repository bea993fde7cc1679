/*
 * Converts the settings record to and from JSON, driven by one table that pairs each key with a
 * member of the record. Writing walks the table and puts out every field. Reading takes an object
 * by name or an array by position, starts from the default record and overwrites what the input
 * holds, stopping at the first error. When the input was text, parse_settings also turns that
 * error into a position, by counting the keys that come before the wrong value.
 */
#include "library/settings_json.h"

#include <array>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/try.h"

namespace parlix::settings {
namespace {

using Member = std::variant<std::string Settings::*, std::optional<std::string> Settings::*, bool Settings::*>;

// The type of the member pointer decides which JSON values the field accepts; required means that
// an object without the key is refused.
struct Field {
  const char* name;
  Member member;
  bool required = false;
};

// Lets a table row say required where it would otherwise hold a bare true.
constexpr bool required = true;

// Declaration order, which is the order of the file and of the array form.
const std::array<Field, 32> kFields = {{
    {"api_key", &Settings::api_key},
    {"api_key_groq", &Settings::api_key_groq},
    {"api_key_openai", &Settings::api_key_openai},
    {"api_key_gemini", &Settings::api_key_gemini},
    {"transcription_vendor", &Settings::transcription_vendor},
    {"llm_vendor", &Settings::llm_vendor},
    {"transcription_model", &Settings::transcription_model},
    {"llm_model", &Settings::llm_model},
    {"custom_transcription_url", &Settings::custom_transcription_url},
    {"custom_transcription_model", &Settings::custom_transcription_model},
    {"custom_llm_url", &Settings::custom_llm_url},
    {"custom_llm_model", &Settings::custom_llm_model},
    {"record_system_audio", &Settings::record_system_audio},
    {"storage_path", &Settings::storage_path, required},
    {"hotkey_push_to_talk", &Settings::hotkey_push_to_talk, required},
    {"hotkey_toggle", &Settings::hotkey_toggle, required},
    {"hotkey_repaste", &Settings::hotkey_repaste},
    {"hotkey_translate_ptt", &Settings::hotkey_translate_ptt},
    {"translate_language", &Settings::translate_language},
    {"mic_device_id", &Settings::mic_device_id},
    {"output_device_id", &Settings::output_device_id},
    {"language", &Settings::language, required},
    {"theme", &Settings::theme},
    {"show_overlay", &Settings::show_overlay},
    {"setup_complete", &Settings::setup_complete, required},
    {"auto_start_defaulted", &Settings::auto_start_defaulted},
    {"use_relay", &Settings::use_relay},
    {"vertex_project_id", &Settings::vertex_project_id},
    {"upgrade_model", &Settings::upgrade_model},
    {"upgrade_region", &Settings::upgrade_region},
    {"email_summary_enabled", &Settings::email_summary_enabled},
    {"email_summary_address", &Settings::email_summary_address},
}};

// Optional texts must have their place in an array, as null when unset, although an object may
// leave them out.
bool required_in_array(const Field& f) {
  return f.required || std::holds_alternative<std::optional<std::string> Settings::*>(f.member);
}

// Values of the array form up to the last one that must be present.
std::size_t min_array_length() {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // Overwritten at each match, so the last one counts: setup_complete at index 24 gives 25, and
    // arrays of 25 to 32 values pass the length checks.
    if (required_in_array(kFields[i])) n = i + 1;
  }
  return n;
}

// Stores v into the field; an error text when v has the wrong type.
std::optional<std::string> assign(Settings& s, const Field& f, const json::Json& v) {
  // The branch is chosen at compile time from the member's type. A type added to Member would fall
  // into the last branch, which is written for optional texts.
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        using T = std::remove_cvref_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return json_fields::invalid_type(v, "a boolean");
          s.*member = v.get<bool>();
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return json_fields::invalid_type(v, "a string");
          s.*member = v.get<std::string>();
        } else {
          // Null is a value only for optional texts, where it means unset; for a plain text or a
          // boolean it is a type error.
          if (v.is_null()) {
            s.*member = std::nullopt;
          } else if (v.is_string()) {
            s.*member = v.get<std::string>();
          } else {
            return json_fields::invalid_type(v, "a string");
          }
        }
        return std::nullopt;
      },
      f.member);
}

// Keeps the place of the failure beside its message, for parse_settings to find in the text;
// settings_from_json passes on the message alone.
struct ReadError {
  std::string message;
  // Index of the object member whose value was wrong; none when reading stopped at the end.
  std::optional<std::size_t> member_index;
};

std::expected<Settings, ReadError> read_object(const json::Json& obj) {
  Settings s;
  // Runs before any value is looked at, so a missing key is reported ahead of a wrong value. An
  // empty object fails on storage_path, the first required row.
  for (const Field& f : kFields) {
    if (!obj.contains(f.name) && f.required) {
      return std::unexpected(ReadError{json_fields::missing_field(f.name), std::nullopt});
    }
  }
  std::size_t index = 0;
  // Keys that match no row are ignored but still counted, because parse_settings walks the same
  // members and compares its own count with this index.
  for (const auto& [key, value] : obj.items()) {
    for (const Field& f : kFields) {
      if (key != f.name) continue;
      if (auto err = assign(s, f, value)) return std::unexpected(ReadError{*err, index});
    }
    ++index;
  }
  return s;
}

std::expected<Settings, ReadError> read_array(const json::Json& arr) {
  if (arr.size() > kFields.size()) {
    return std::unexpected(
        ReadError{fmt::format("invalid length {}, expected at most {} values", arr.size(), kFields.size()), {}});
  }
  // Values missing after the minimum keep their defaults: an array of 25 leaves
  // auto_start_defaulted and the fields after it untouched.
  if (arr.size() < min_array_length()) {
    return std::unexpected(
        ReadError{fmt::format("invalid length {}, expected at least {} values", arr.size(), min_array_length()), {}});
  }
  Settings s;
  for (std::size_t i = 0; i < arr.size(); ++i) {
    // Position alone picks the field, so reordering the table changes what an existing array
    // means. The error carries no index, and parse_settings then points at the end of the
    // document.
    if (auto err = assign(s, kFields[i], arr[i])) return std::unexpected(ReadError{*err, {}});
  }
  return s;
}

std::expected<Settings, ReadError> read_value(const json::Json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return std::unexpected(ReadError{json_fields::invalid_type(value, "a settings object"), {}});
}

// Object keys inside v, nested ones included: how far the key count moves past v in the text.
std::size_t nested_keys(const json::Json& v) {
  std::size_t n = 0;
  if (v.is_object()) {
    // One for the key itself plus those inside its value: {"a":{"b":1},"c":[{"d":2}]} gives 4.
    for (const auto& [key, member] : v.items()) n += 1 + nested_keys(member);
  } else if (v.is_array()) {
    for (const auto& element : v) n += nested_keys(element);
  }
  return n;
}

}  // namespace

json::Json settings_to_json(const Settings& s) {
  json::Json out = json::Json::object();
  for (const Field& f : kFields) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(s.*member)>;
          if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            // An unset optional is written as null instead of being dropped, and assign reads it
            // back as unset.
            out[f.name] = (s.*member) ? json::Json(*(s.*member)) : json::Json(nullptr);
          } else {
            out[f.name] = s.*member;
          }
        },
        f.member);
  }
  return out;
}

std::string serialize_settings(const Settings& settings) { return json::dump(settings_to_json(settings), 2); }

// There is no text to point into here, so a failure has a message but no position.
std::expected<Settings, std::string> settings_from_json(const json::Json& value) {
  auto s = read_value(value);
  if (!s) return std::unexpected(std::move(s.error().message));
  return std::move(*s);
}

std::expected<Settings, json::ParseError> parse_settings(std::string_view text) {
  // A syntax error leaves here with the parser's own position; the search below is only for
  // well-formed JSON that is not a valid record.
  auto value = TRY(json::parse_strict(text));
  auto s = read_value(value);
  if (s) return std::move(*s);

  // A wrong value is pointed at by its key; anything else stopped at the end of the document.
  std::size_t offset = text.find_last_not_of(" \t\r\n");
  if (offset == std::string_view::npos) offset = 0;
  if (const auto member = s.error().member_index) {
    std::size_t key_index = 0;
    std::size_t i = 0;
    for (const auto& [key, v] : value.items()) {
      // Stops before the wrong member is counted, so key_index is the number of keys ahead of it.
      // In an object that starts {"x":{"y":1},"theme":5 the wrong member has index 1, but x and y
      // come first, so key_index is 2.
      if (i++ == *member) break;
      key_index += 1 + nested_keys(v);
    }
    const std::size_t end = json::key_end_offset(text, key_index);
    // Steps back by one from the key's end; a 0 is kept, since subtracting from it would wrap
    // around to a huge offset.
    offset = end == 0 ? 0 : end - 1;
  }
  return std::unexpected(json::ParseError{std::move(s.error().message), json::position_at(text, offset)});
}

}  // namespace parlix::settings
