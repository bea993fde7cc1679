/*
 * Connects the page's audio-file chooser and import commands to the library and speech modules,
 * passing them the shared context's facilities and returning their errors to the page.
 */
#include "app/commands/import_commands.h"

#include "base/http_client.h"
#include "base/try.h"
#include "library/choosers.h"
#include "speech/audio_import.h"

namespace parlix::app::commands {
namespace {

CommandResult pick_audio_file(const CommandContext& c) {
  auto chosen = TRY(choosers::pick_audio_file(*c.platform.file_chooser, *c.import_folder));
  // No file chosen is a normal outcome, answered with null rather than an error.
  if (!chosen) return nullptr;
  return *chosen;
}

CommandResult upload(const CommandContext& c, const std::string& file_path) {
  const auto settings = c.settings_file();
  // The pointers are dereferenced here, so the context must have `app` set, which is null by
  // default.
  audio_import::ImportContext ctx{*c.app,   settings,      http::HTTP_CLIENT(), *c.import_pool,
                                  *c.clock, *c.import_ids, c.shutdown};
  auto result = TRY(audio_import::upload_audio_for_transcription(ctx, file_path));
  return audio_import::to_json(result);
}

}  // namespace

void register_import_commands(CommandDispatcher& d, const SharedContext& context) {
  const auto& c = context;
  d.add<NoArgs>("pick_audio_file", no_args, [c](NoArgs) { return pick_audio_file(*c); });
  d.add<TextArg>("upload_audio_for_transcription", text_arg("filePath"),
                 [c](const TextArg& p) { return upload(*c, p.value); });
}

}  // namespace parlix::app::commands
