#pragma once
// The argument object of one command call and the readers a command uses to take its
// parameters from it. Every reader failure is already the complete text the page receives:
// "invalid args `<key>` for command `<command>`: <explanation>".
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/try.h"

namespace parlix::app {

template <class T>
using ArgResult = std::expected<T, std::string>;

class CommandArgs {
 public:
  // A call whose arguments came as JSON. Anything other than an object carries no keys.
  CommandArgs(std::string command, json::Json args);
  // A call whose arguments came as raw bytes: every read fails.
  static CommandArgs bytes(std::string command);

  const std::string& command() const { return command_; }
  // The raw argument object (null for a bytes call).
  const json::Json& json() const { return args_; }

  ArgResult<std::string> text(std::string_view key) const;
  // A string, null or an absent key; null and absent both give no value.
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  // A JSON integer from 0 to 4294967295.
  ArgResult<std::uint32_t> u32(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  ArgResult<std::vector<std::string>> texts(std::string_view key) const;
  // A list of strings, null or an absent key; null and absent both give no value.
  ArgResult<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) const;
  // Any JSON value, null included; only an absent key fails. The value stays in the arguments:
  // a copy of a parsed value would recurse as deep as the page nested it.
  ArgResult<const json::Json*> any(std::string_view key) const;

  // A typed record: `decode` returns the reader's explanation ("missing field `x`",
  // "invalid type: ..., expected ...", as json_fields words them) on failure, which gets the
  // usual prefix.
  template <class T>
  ArgResult<T> record(std::string_view key,
                      const std::function<std::expected<T, std::string>(const json::Json&)>& decode) const {
    auto value = TRY(present(key));
    auto decoded = decode(*value);
    if (!decoded) return std::unexpected(invalid_args(key, decoded.error()));
    return std::move(*decoded);
  }

  // "invalid args `<key>` for command `<command>`: <explanation>"
  std::string invalid_args(std::string_view key, std::string_view explanation) const;

 private:
  CommandArgs(std::string command, json::Json args, bool bytes);
  // The value under `key`, or the missing-key / bytes-payload error.
  ArgResult<const json::Json*> present(std::string_view key) const;
  const json::Json* find(std::string_view key) const;

  std::string command_;
  json::Json args_;
  bool bytes_ = false;
};

}  // namespace parlix::app
