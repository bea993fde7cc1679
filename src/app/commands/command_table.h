#pragma once
// The full set of command names the page may call, with where each one runs. A name outside
// this table is never a command; a name inside it answers only once its body is registered.
#include <optional>
#include <span>
#include <string_view>

namespace parlix::app {

enum class CommandMode {
  // Runs inside the dispatcher on the thread that delivered the call, and answers before the
  // dispatcher returns.
  calling_thread,
  // Runs as a task on the task pool; nothing orders the answers of two tasks.
  task,
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
};

std::span<const CommandSpec> command_table();

// The mode of `name` when it is in the table (matched byte for byte), else nothing.
std::optional<CommandMode> command_mode(std::string_view name);

}  // namespace parlix::app
