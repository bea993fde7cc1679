#pragma once
// Calls page commands through a real dispatcher over the platform fakes, in a TempHome.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/commands/command_dispatcher.h"
#include "app/commands/command_context.h"
#include "base/task_pool.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/fake/recording_app_handle.h"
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
    c->is_recording = [this] { return recording; };
    context = c;
  }

  CommandResult call(const std::string& name, json::Json args = json::Json::object()) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    dispatcher.invoke(CommandArgs(name, std::move(args)), [answer](CommandResult r) { answer->set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name;
    return future.get();
  }

  platform::fake::MemoryCredentialStore& store() {
    return static_cast<platform::fake::MemoryCredentialStore&>(*context->platform.credentials);
  }

  TaskPool pool{2};
  CommandDispatcher dispatcher{pool};
  platform::fake::RecordingAppHandle app;
  std::shared_ptr<CommandContext> context;
  bool recording = false;
};

}  // namespace parlix::app::commands
