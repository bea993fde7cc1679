/*
 * Drives the upgrade commands by name with JSON arguments and compares their replies, success
 * value or error text. The queue is created on the same folder that the saved settings name as
 * storage, so a file written under sessions/ is what a start looks for. The tests also reach that
 * queue directly, to bring a job to the failed state and to check that a refused start left no job
 * behind.
 */
#include "app/commands/upgrade_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "app/commands/command_fixture.h"
#include "app/commands/recording_commands.h"
#include "jobs/upgrade_queue.h"
#include "support/fake_http_server.h"

namespace parlix::app::commands {
namespace {

using json::Json;
namespace fs = std::filesystem;

class UpgradeCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    auto s = settings::Settings::defaults();
    s.storage_path = folder().string();
    // With model and region blank, a job takes the defaults that the first test expects,
    // gemini-2.5-pro and europe-west4.
    s.upgrade_model.clear();
    s.upgrade_region.clear();
    ASSERT_TRUE(context->settings_file().save_settings(s));
    context->upgrade_queue = upgrades::UpgradeQueue::create(folder());
    register_upgrade_commands(dispatcher, context);
    // One byte is enough, as a start queues the file without needing playable audio.
    write_file("sessions/" + kId + ".mp3", "x");
  }
  fs::path folder() const { return root() / "sessions"; }
  // Builds a start's arguments, whose keys are camelCase while the job read back has snake_case
  // fields. Without extra the key is still sent, as null.
  static Json start(std::string id, std::string file, Json extra = nullptr) {
    return {{"sessionId", std::move(id)},
            {"audioFile", std::move(file)},
            {"durationSeconds", 90},
            {"extraContext", std::move(extra)}};
  }
  upgrades::UpgradeQueue& queue() { return *context->upgrade_queue; }

  // The ID is also the stem of the session's audio file, so kId + ".mp3" is the one name a start
  // accepts for it.
  inline static const std::string kId = "2026-03-14_09-00-00_Planning";
};

TEST_F(UpgradeCommands, StartQueuesTheSessionsAudioOnce) {
  // The blanks and line breaks around the text are trimmed, but the double space inside it stays.
  const auto id = call("start_session_upgrade", start(kId, kId + ".mp3", " \n names  and places \n"));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(id->is_string());
  EXPECT_TRUE(id->get<std::string>().starts_with("upg-"));
  const auto job = call("get_upgrade", {{"id", *id}});
  // An unknown job is answered with null and no error, so only the object check shows that it was
  // found.
  ASSERT_TRUE(job && job->is_object());
  EXPECT_EQ((*job)["session_id"], kId);
  EXPECT_EQ((*job)["status"], "queued");
  EXPECT_EQ((*job)["source_audio_path"], (folder() / (kId + ".mp3")).string());
  EXPECT_EQ((*job)["model"], "gemini-2.5-pro");
  EXPECT_EQ((*job)["region"], "europe-west4");
  EXPECT_EQ((*job)["source_duration_seconds"], 90);
  EXPECT_EQ((*job)["extra_context"], "names  and places");

  // A second job for the session is refused in any state, and retry only takes a failed one.
  const std::string duplicate = "Session already has an upgrade — open the Upgrades tab";
  EXPECT_EQ(call("start_session_upgrade", start(kId, kId + ".mp3")), CommandResult(std::unexpected(duplicate)));
  EXPECT_EQ(call("retry_upgrade", {{"id", *id}}), CommandResult(false));
  // The test takes the job to failed through the queue itself. That state still blocks a second
  // start, but retry now answers true and puts the same job back to queued.
  queue().start(id->get<std::string>());
  queue().mark_failed(id->get<std::string>(), "other", "boom");
  EXPECT_EQ(call("start_session_upgrade", start(kId, kId + ".mp3")), CommandResult(std::unexpected(duplicate)));
  EXPECT_EQ(call("retry_upgrade", {{"id", *id}}), CommandResult(true));
  EXPECT_EQ((*call("get_upgrade", {{"id", *id}}))["status"], "queued");

  const auto list = call("list_upgrades");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], *id);

  // The reply is null whether or not the job existed, so the get and the list below have to show
  // that it went.
  EXPECT_EQ(call("delete_upgrade", {{"id", "upg-none"}}), CommandResult(nullptr));
  EXPECT_EQ(call("delete_upgrade", {{"id", *id}}), CommandResult(nullptr));
  EXPECT_EQ(call("get_upgrade", {{"id", *id}}), CommandResult(nullptr));
  EXPECT_EQ(call("list_upgrades"), CommandResult(Json::array()));
  EXPECT_TRUE(fs::exists(folder() / (kId + ".mp3")));  // deleting a job deletes no file
  // Once the job is gone, the session may have a new one; blanks alone are no instructions.
  const auto again = call("start_session_upgrade", start(kId, kId + ".mp3", " \n "));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*call("get_upgrade", {{"id", *again}}))["extra_context"].is_null());
}

// As the summaries' list: the jobs of the sessions asked for, or all when none are named.
TEST_F(UpgradeCommands, ListTakesTheSessionsAskedFor) {
  const std::string other = "2026-03-14_10-00-00_Review";
  write_file("sessions/" + other + ".mp3", "x");
  ASSERT_TRUE(call("start_session_upgrade", start(kId, kId + ".mp3")));
  ASSERT_TRUE(call("start_session_upgrade", start(other, other + ".mp3")));
  const auto whole = call("list_upgrades");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 2u);
  // Picks kId's job in whichever order the two are listed. The reference points into whole, which
  // must outlive it.
  const Json& mine = (*whole)[(*whole)[0]["session_id"] == other ? 1 : 0];
  // A session without a job is left out of the reply, with no error and no null in its place.
  EXPECT_EQ(call("list_upgrades", {{"sessionIds", Json::array({kId, "2026-01-01_00-00-00_Gone"})}}),
            CommandResult(Json::array({mine})));
  // An empty array asks for no session and gets no job, while null counts as no filter, like
  // leaving the argument out.
  EXPECT_EQ(call("list_upgrades", {{"sessionIds", Json::array()}}), CommandResult(Json::array()));
  EXPECT_EQ(call("list_upgrades", {{"sessionIds", nullptr}}), CommandResult(*whole));
  EXPECT_EQ(call("list_upgrades", {{"sessionIds", 7}}),
            CommandResult(std::unexpected(
                std::string("invalid args `sessionIds` for command `list_upgrades`: invalid type: integer `7`, "
                            "expected a sequence"))));
}

TEST_F(UpgradeCommands, StartRefusals) {
  // Both files exist, so their refusals below come from the name check and not from a missing
  // file.
  write_file("secret.mp3", "x");
  write_file("sessions/other.mp3", "x");
  struct Case {
    Json args;
    std::string error;
  };
  // The checks run in order: the ID, then the audio name against it, then the file on disk. The
  // .md file does not exist, yet it is refused for its name; the Gone session passes both name
  // checks and fails only on the missing file.
  const Case cases[] = {
      {start("../" + kId, "../" + kId + ".mp3"), "Invalid session ID"},
      {start("a/b", "a/b.mp3"), "Invalid session ID"},
      {start(kId, "../secret.mp3"), "Invalid audio file name: ../secret.mp3"},
      {start(kId, "other.mp3"), "Invalid audio file name: other.mp3"},
      {start(kId, "/etc/passwd"), "Invalid audio file name: /etc/passwd"},
      {start(kId, kId + ".md"), "Invalid audio file name: " + kId + ".md"},
      {start("2026-03-14_10-00-00_Gone", "2026-03-14_10-00-00_Gone.mp3"),
       "Audio file not found: " + (folder() / "2026-03-14_10-00-00_Gone.mp3").string()},
      {{{"sessionId", kId}, {"audioFile", kId + ".mp3"}, {"durationSeconds", -1}},
       "invalid args `durationSeconds` for command `start_session_upgrade`: invalid value: integer `-1`, expected u32"},
      {{{"sessionId", kId}, {"audioFile", kId + ".mp3"}},
       "invalid args `durationSeconds` for command "
       "`start_session_upgrade`: command start_session_upgrade "
       "missing required key durationSeconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto reply = call("start_session_upgrade", c.args);
    // The error may be read only from a reply without a value, so a start that wrongly succeeds
    // ends the test here.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_TRUE(queue().list().empty());

  // This comes last because it breaks the settings file for any later start. Arguments that would
  // otherwise queue now fail with the parse error, rather than running on default settings.
  write_file("home/.config/parlix/config.json", "{oops");
  const auto reply = call("start_session_upgrade", start(kId, kId + ".mp3"));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("line 1"), std::string::npos) << reply.error();
  EXPECT_TRUE(queue().list().empty());
}

// The session a recording still writes (or is saving) has no whole audio yet: a start for it
// is refused with a text that says why, and once the recording has ended it queues.
TEST_F(UpgradeCommands, TheLiveSessionIsUpgradedOnlyOnceItIsSaved) {
  register_recording_commands(dispatcher, context);
  auto s = *context->settings_file().load_settings();
  // Nothing is transcribed: the endpoint is a closed port.
  s.transcription_vendor = "custom";
  s.custom_transcription_url = fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port());
  ASSERT_TRUE(context->settings_file().save_settings(s));
  ASSERT_EQ(call("start_recording"), CommandResult(nullptr));
  // Lets the recording get going before its session ID and file are asked for.
  ASSERT_TRUE(app.wait_for_event("recording-time", 1));
  const std::string id = context->recording->current_session().value();
  // The file is already there while recording, so the refusal below cannot be for missing audio.
  ASSERT_TRUE(fs::exists(folder() / (id + ".mp3")));

  EXPECT_EQ(call("start_session_upgrade", start(id, id + ".mp3")),
            CommandResult(std::unexpected(
                std::string("This session is still being recorded or saved — upgrade it once it is saved"))));
  EXPECT_TRUE(queue().list().empty());

  ASSERT_TRUE(call("stop_recording"));
  // The reply to stop_recording does not mean the session is saved, so wait for the end before
  // starting again.
  ASSERT_TRUE(context->recording->stop_and_finish(std::chrono::seconds(60))) << "the recording never finished";
  const auto queued = call("start_session_upgrade", start(id, id + ".mp3"));
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_EQ(queue().list().size(), 1u);
  EXPECT_EQ(queue().list()[0].session_id, id);
}

}  // namespace
}  // namespace parlix::app::commands
