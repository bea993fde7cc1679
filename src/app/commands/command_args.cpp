/*
 * Takes typed parameters out of one call's JSON arguments and words every failure in full. The
 * required readers fetch the value through one lookup, which reports a bytes call or a missing
 * key, then test its type. The optional readers settle null and absent keys first and leave the
 * rest to their required counterparts, so both give the same error texts.
 */
#include "app/commands/command_args.h"

#include <limits>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/text.h"
#include "base/try.h"

namespace parlix::app {

CommandArgs::CommandArgs(std::string command, json::Json args)
    : CommandArgs(std::move(command), std::move(args), false) {}

CommandArgs::CommandArgs(std::string command, json::Json args, bool bytes)
    : command_(std::move(command)), args_(std::move(args)), bytes_(bytes) {}

// The arguments stay null, and the flag lets the readers report a bytes payload instead of a
// missing key.
CommandArgs CommandArgs::bytes(std::string command) { return CommandArgs(std::move(command), nullptr, true); }

std::string CommandArgs::invalid_args(std::string_view key, std::string_view explanation) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, explanation);
}

// The pointer leads into args_, so it is valid as long as this object lives unmoved. Arguments
// that are not an object look like an absent key.
const json::Json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

ArgResult<const json::Json*> CommandArgs::present(std::string_view key) const {
  // Must come before the lookup: a bytes call holds null arguments, so find would blame a missing
  // key. A key whose value is JSON null counts as present.
  if (bytes_) {
    return std::unexpected(invalid_args(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  const json::Json* value = find(key);
  if (!value)
    return std::unexpected(invalid_args(key, fmt::format("command {} missing required key {}", command_, key)));
  return value;
}

namespace {

constexpr std::string_view kString = "a string";

std::expected<std::string, std::string> as_string(const json::Json& value) {
  if (!value.is_string()) return std::unexpected(json_fields::invalid_type(value, kString));
  return value.get<std::string>();
}

}  // namespace

ArgResult<std::string> CommandArgs::text(std::string_view key) const {
  auto value = TRY(present(key));
  auto s = as_string(*value);
  if (!s) return std::unexpected(invalid_args(key, s.error()));
  return std::move(*s);
}

ArgResult<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  // A bytes call skips this shortcut; otherwise find would return null and the call would pass as
  // having no value. Falling through to text gives the bytes error.
  if (!bytes_) {
    const json::Json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::string>();
  }
  auto s = TRY(text(key));
  return std::optional<std::string>(std::move(s));
}

ArgResult<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  auto value = TRY(present(key));
  const json::Json& v = *value;
  constexpr std::string_view kU32 = "u32";
  // True for signed and unsigned integers alike; a number held as floating point, such as 3.0, is
  // refused as a wrong type.
  if (!v.is_number_integer()) return std::unexpected(invalid_args(key, json_fields::invalid_type(v, kU32)));
  // Each stored form is compared in its own type, since -1 read as unsigned would become huge and
  // a very large unsigned value could turn negative. Both -1 and 4294967296 end as an invalid
  // value.
  const bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                               : v.get<std::int64_t>() >= 0 &&
                                                     v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
  if (!in_range) return std::unexpected(invalid_args(key, json_fields::invalid_value(v, kU32)));
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

ArgResult<bool> CommandArgs::boolean(std::string_view key) const {
  auto value = TRY(present(key));
  if (!value->is_boolean()) return std::unexpected(invalid_args(key, json_fields::invalid_type(*value, "a boolean")));
  return value->get<bool>();
}

// An empty array is a value here: it gives an empty list, unlike null or an absent key.
// session_ids_arg relies on this to tell "no sessions" from "the whole library".
ArgResult<std::optional<std::vector<std::string>>> CommandArgs::optional_texts(std::string_view key) const {
  if (!bytes_) {
    const json::Json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::vector<std::string>>();
  }
  auto list = TRY(texts(key));
  return std::optional<std::vector<std::string>>(std::move(list));
}

ArgResult<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  auto value = TRY(present(key));
  const json::Json& v = *value;
  if (!v.is_array()) return std::unexpected(invalid_args(key, json_fields::invalid_type(v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v.size());
  // One item that is not a string fails the whole list; the error names the key, not the position.
  for (const auto& item : v) {
    auto s = as_string(item);
    if (!s) return std::unexpected(invalid_args(key, s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

ArgResult<const json::Json*> CommandArgs::any(std::string_view key) const { return present(key); }

}  // namespace parlix::app
