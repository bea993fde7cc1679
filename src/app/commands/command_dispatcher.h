#pragma once
// The one dispatcher of page commands. A command is registered by name with its handler once
// its body exists; the table (command_table.h) fixes where it runs. Every call that names a
// registered command is answered exactly once (restart_app excepted: it never returns); any
// other name is answered "Command <name> not found".
//
// Handlers decode their parameters from the CommandArgs first and return the decoding error
// unchanged, so a malformed call never reaches the body. A handler's error text goes to the
// page unchanged; the dispatcher adds no prefix.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/commands/command_args.h"
#include "base/json.h"
#include "base/task_pool.h"
#include "base/try.h"

namespace parlix::app {

// A command's answer: its JSON result (null for nothing to return) or its error text.
using CommandResult = std::expected<json::Json, std::string>;
// Receives the answer of one call; called at most once, from any thread.
using Respond = std::function<void(CommandResult)>;
using CommandHandler = std::function<CommandResult(const CommandArgs&)>;

template <class Params>
using ParamsDecoder = std::function<ArgResult<Params>(const CommandArgs&)>;
template <class Params>
using CommandBody = std::function<CommandResult(Params)>;

class CommandDispatcher {
 public:
  // Task commands run on `pool`, which must outlive the dispatcher's calls.
  explicit CommandDispatcher(TaskPool& pool);

  // Registers `name`. Refused (false, with a log line) when the name is not in the command
  // table or already has a handler.
  bool add(std::string_view name, CommandHandler handler);

  // Registers `name` with a separate parameter decoder and body.
  template <class Params>
  bool add(std::string_view name, ParamsDecoder<Params> decode, CommandBody<Params> body) {
    return add(name, [decode = std::move(decode), body = std::move(body)](const CommandArgs& args) -> CommandResult {
      auto params = TRY(decode(args));
      return body(std::move(params));
    });
  }

  bool has(std::string_view name) const;

  // Runs a registered command: a calling-thread command answers before this returns, a task
  // command is queued on the pool. False when no handler is registered for the name (matched
  // byte for byte); `respond` is then not called.
  bool dispatch(CommandArgs args, Respond respond) const;

  // dispatch, answering "Command <name> not found" when nothing handles the name.
  void invoke(CommandArgs args, Respond respond) const;

 private:
  std::shared_ptr<const CommandHandler> handler_for(std::string_view name) const;

  TaskPool& pool_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const CommandHandler>, std::less<>> handlers_;
};

// "Command <name> not found"
std::string command_not_found(std::string_view name);

}  // namespace parlix::app
