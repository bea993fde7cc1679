/*
 * Routes a call by name to its handler and delivers the answer. The handler map is guarded by a
 * shared mutex that is held for the lookup or insertion, not while a handler runs, so a slow
 * command does not block others from being found. Calls on both the calling thread and the pool
 * pass through run_handler, which turns exceptions into error answers and redacts error texts.
 */
#include "app/commands/command_dispatcher.h"

#include <mutex>

#include <fmt/format.h>

#include "app/commands/command_table.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"

namespace parlix::app {

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", text::excerpt(name));
}

CommandDispatcher::CommandDispatcher(TaskPool& pool) : pool_(pool) {}

bool CommandDispatcher::add(std::string_view name, CommandHandler handler) {
  if (!command_mode(name)) {
    log::line("IPC", "refusing to register unknown command {}", name);
    return false;
  }
  std::unique_lock lock(mutex_);
  // The first registration wins: try_emplace leaves an existing handler in place.
  const auto [it, inserted] =
      handlers_.try_emplace(std::string(name), std::make_shared<const CommandHandler>(std::move(handler)));
  if (!inserted) log::line("IPC", "command {} is already registered", name);
  return inserted;
}

bool CommandDispatcher::has(std::string_view name) const { return handler_for(name) != nullptr; }

// Returning a shared_ptr keeps the handler alive after the lock is released, for a task that runs
// later.
std::shared_ptr<const CommandHandler> CommandDispatcher::handler_for(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

namespace {

// A body that throws still answers, so the page's call never hangs.
CommandResult call_handler(const CommandHandler& handler, const CommandArgs& args) {
  try {
    return handler(args);
  } catch (const std::exception& ex) {
    log::line("IPC", "command {} failed: {}", args.command(), ex.what());
    return std::unexpected(std::string(ex.what()));
  } catch (...) {
    log::line("IPC", "command {} failed", args.command());
    return std::unexpected(fmt::format("command {} failed", args.command()));
  }
}

// Error texts often quote a vendor's reply; none carries a secret to the page.
CommandResult run_handler(const CommandHandler& handler, const CommandArgs& args) {
  CommandResult result = call_handler(handler, args);
  // Covers returned errors and exception texts alike, as call_handler gives both in the same form.
  if (!result) result = std::unexpected(redact::secrets(result.error()));
  return result;
}

}  // namespace

bool CommandDispatcher::dispatch(CommandArgs args, Respond respond) const {
  auto handler = handler_for(args.command());
  if (!handler) return false;
  // A registered name has a mode, because add refuses names outside the table.
  if (command_mode(args.command()) == CommandMode::calling_thread) {
    respond(run_handler(*handler, args));
    return true;
  }
  // The task owns its handler, arguments and responder, since this call's frame may be gone when
  // it runs.
  pool_.spawn([handler = std::move(handler), args = std::move(args), respond = std::move(respond)] {
    respond(run_handler(*handler, args));
  });
  return true;
}

void CommandDispatcher::invoke(CommandArgs args, Respond respond) const {
  // Copied now because args is moved into dispatch, and the not-found text still needs the name.
  std::string name = args.command();
  // Shared because dispatch takes its responder by value, while this function needs one when
  // dispatch returns false. That result means dispatch did not call it, so the call is not
  // answered twice.
  auto shared = std::make_shared<Respond>(std::move(respond));
  if (!dispatch(std::move(args), [shared](CommandResult r) { (*shared)(std::move(r)); })) {
    (*shared)(std::unexpected(command_not_found(name)));
  }
}

}  // namespace parlix::app
