/*
 * Runs the commands that pick an audio file and upload it for transcription, going through the
 * dispatcher as a page would. A fake chooser answers the dialogs and a local HTTP server stands in
 * for the transcription endpoint. SetUp must register the commands and save settings that put
 * sessions under the test root and aim the custom vendor at that server before a test makes its
 * calls. A missing source gives an error reply, while a failed transcription gives a successful
 * reply that carries the error.
 */
#include "app/commands/import_commands.h"

#include <gtest/gtest.h>

#include "app/commands/command_fixture.h"
#include "library/settings_file.h"
#include "platform/fake/fake_file_chooser.h"
#include "support/fake_http_server.h"

namespace parlix::app::commands {
namespace {

using json::Json;
namespace fs = std::filesystem;

class ImportCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    register_import_commands(dispatcher, context);
    auto s = settings::Settings::defaults();
    s.storage_path = (root() / "sessions").string();
    s.transcription_vendor = "custom";
    s.custom_transcription_url = server.base_url();
    ASSERT_TRUE(context->settings_file().save_settings(s));
  }
  testing::FakeHttpServer server;
};

TEST_F(ImportCommands, PickAudioFile) {
  auto& chooser = static_cast<platform::fake::FakeFileChooser&>(*context->platform.file_chooser);
  EXPECT_EQ(call("pick_audio_file"), CommandResult(nullptr));
  chooser.answer(std::optional<std::string>("/home/u/memo.m4a"));
  EXPECT_EQ(call("pick_audio_file"), CommandResult(Json("/home/u/memo.m4a")));
  // The next dialog opens where the last chosen file was.
  const fs::path memo = write_file("music/memo.m4a", "x");
  chooser.answer(std::optional<std::string>(memo.string()));
  ASSERT_TRUE(call("pick_audio_file"));
  // This second dialog is opened only for its request: the start folder is part of what the
  // chooser is asked, so the choice made just above can show up no earlier than here.
  ASSERT_TRUE(call("pick_audio_file"));
  EXPECT_EQ(chooser.file_requests().back().start, memo.parent_path().string());
}

TEST_F(ImportCommands, UploadReportsTheImportsOutcome) {
  const std::string missing = (root() / "gone.mp3").string();
  EXPECT_EQ(call("upload_audio_for_transcription", {{"filePath", missing}}).error(), "File not found: " + missing);
  // The sessions folder may be absent or present but empty; either way the refused upload left no
  // session behind.
  EXPECT_FALSE(fs::exists(root() / "sessions") && !fs::is_empty(root() / "sessions"));

  // A transcription that fails still leaves the session and answers with its error.
  server.on("POST", "/audio/transcriptions", testing::Reply::text("bad", 400));
  // The reply's duration matches the size of this file: 3 * 16384 = 49152 bytes, at 16384 bytes
  // for each second, gives 3.
  const fs::path source = write_file("memo.mp3", std::string(16384 * 3, 'x'));
  const auto reply = call("upload_audio_for_transcription", {{"filePath", source.string()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["transcribed"], false);
  EXPECT_TRUE((*reply)["error"].is_string());
  EXPECT_EQ((*reply)["duration_seconds"], 3);
  const std::string audio = (*reply)["audio_file"];
  EXPECT_EQ(audio, std::string((*reply)["session_id"]) + ".mp3");
  EXPECT_TRUE(fs::exists(root() / "sessions" / audio));
  EXPECT_EQ(app.events_named("session-complete").size(), 1U);
}

}  // namespace
}  // namespace parlix::app::commands
