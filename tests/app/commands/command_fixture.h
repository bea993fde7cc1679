#pragma once
// Calls page commands through a real dispatcher over the platform fakes and a real recording
// state, in a TempHome.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"
#include "base/json_text.h"
#include "base/task_pool.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/memory_credential_store.h"
#include "recording/lang_state.h"
#include "recording/recording_state.h"
#include "support/temp_home.h"

namespace parlix::app::commands {

class CommandFixture : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto c = std::make_shared<CommandContext>();
    c->platform = platform::make_fake_platform();
    c->app = &app;
    c->config_dir = config_dir();
    c->lang = &lang;
    // The fixture's handle outlives the state: TearDown waits for every recording thread.
    const std::shared_ptr<platform::AppHandle> handle(std::shared_ptr<void>(), &app);
    c->recording = recording::AppState::create(
        {.app = handle,
         .settings = std::make_shared<settings::SettingsFile>(c->settings_file()),
         .start_capture = recording::platform_capture(c->platform.audio_input, c->platform.system_audio, real_clock()),
         .cues = c->platform.cue_player,
         .current_language = [this] { return lang.current(); },
         .chunk_folder = root() / "chunks"});
    context = c;
  }

  void TearDown() override {
    EXPECT_TRUE(context->recording->stop_and_finish(std::chrono::seconds(20)));
    TempHome::TearDown();
  }

  CommandResult call(const std::string& name, json::Json args = json::Json::object()) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    dispatcher.invoke(CommandArgs(name, std::move(args)),
                      [answer](CommandResult r) { answer->set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name;
    // A list the command joined from kept texts, as the page reads it.
    auto result = future.get();
    if (result) *result = json::unraw(std::move(*result));
    return result;
  }

  platform::fake::MemoryCredentialStore& store() {
    return static_cast<platform::fake::MemoryCredentialStore&>(*context->platform.credentials);
  }

  TaskPool pool{2};
  CommandDispatcher dispatcher{pool};
  platform::fake::FakeAppHandle app;
  lang_state::CurrentLang lang;
  std::shared_ptr<CommandContext> context;
};

}  // namespace parlix::app::commands
