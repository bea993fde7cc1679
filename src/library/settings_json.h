#pragma once
// The JSON form of Settings, shared by config.json and the newSettings argument of the page.
//
// Reading: a JSON object whose keys may come in any order; unknown keys are ignored; a missing
// key takes the field's if-absent value, except storage_path, hotkey_push_to_talk,
// hotkey_toggle, language and setup_complete, which are required ("missing field `x`", the
// first missing one in field order). A duplicate key is "duplicate field `x`". Also accepted:
// an array of the 32 values in field order, where missing trailing values take their if-absent
// values but the required fields and both device ids must be present.
// Writing: an object of all 32 fields in order, null for an absent device id.
#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "library/settings.h"

namespace parlix::settings {

json::Json settings_to_json(const Settings& settings);

// The bytes of config.json: pretty-printed with two-space indent, no newline at the end.
std::string serialize_settings(const Settings& settings);

// Reads an already parsed value (the page's newSettings). The error is the reader's message,
// e.g. "missing field `storage_path`".
std::expected<Settings, std::string> settings_from_json(const json::Json& value);

// Parses the text of config.json; the error carries the line and column where reading stopped.
std::expected<Settings, json::ParseError> parse_settings(std::string_view text);

}  // namespace parlix::settings
