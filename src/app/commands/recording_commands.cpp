/*
 * Connects the page's recording commands to the context's recording state and turns each result
 * into a JSON value or an error text. Handlers hold no state of their own; they forward to the
 * shared object, which decides whether a step is allowed.
 */
#include "app/commands/recording_commands.h"

#include "base/try.h"
#include "recording/audio.h"

namespace parlix::app::commands {
namespace {

// Success without a value becomes JSON null, while the error text passes through unchanged.
CommandResult done_or_error(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return nullptr;
}

CommandResult list_audio_devices(const CommandContext& c) {
  json::Json list = json::Json::array();
  // Devices are listed anew on each call, so nothing here goes stale; audio_input is dereferenced
  // and must be set.
  for (const auto& device : audio::list_devices(*c.platform.audio_input)) list.push_back(audio::to_json(device));
  return list;
}

}  // namespace

void register_recording_commands(CommandDispatcher& d, const SharedContext& context) {
  // The pointer is copied once, here: replacing context->recording later would not reach these
  // handlers.
  const auto state = context->recording;
  d.add<NoArgs>("toggle_recording", no_args,
                [state](NoArgs) -> CommandResult { return TRY(state->toggle_recording()); });
  d.add<NoArgs>("start_recording", no_args, [state](NoArgs) { return done_or_error(state->start_recording()); });
  d.add<NoArgs>("stop_recording", no_args, [state](NoArgs) -> CommandResult { return TRY(state->stop_recording()); });
  d.add<NoArgs>("pause_recording", no_args, [state](NoArgs) { return done_or_error(state->pause_recording()); });
  d.add<NoArgs>("resume_recording", no_args, [state](NoArgs) { return done_or_error(state->resume_recording()); });
  d.add<NoArgs>("is_recording_paused", no_args,
                [state](NoArgs) -> CommandResult { return state->is_recording_paused(); });
  d.add<NoArgs>("get_recording_state", no_args,
                [state](NoArgs) -> CommandResult { return state->get_recording_state(); });
  // The reset reports no outcome, so the page gets null each time.
  d.add<NoArgs>("force_reset_recording", no_args, [state](NoArgs) -> CommandResult {
    state->force_reset_recording();
    return nullptr;
  });
  d.add<NoArgs>("acknowledge_recording_cap", no_args, [state](NoArgs) -> CommandResult {
    state->acknowledge_recording_cap();
    return nullptr;
  });
  d.add<NoArgs>("get_audio_devices", no_args, [context](NoArgs) { return list_audio_devices(*context); });
}

}  // namespace parlix::app::commands
