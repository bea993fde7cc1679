/*
 * Drives the recording commands through the dispatcher against fake devices and checks both the
 * replies and the side effects the app shell sees: events, window activations, tray refreshes and
 * cue sounds. A start or toggle gives a reply at once, while the session's files and closing
 * events come later from the recording thread. Tests that record therefore wait for a
 * recording-time event, stop, and only then let expect_finished_session wait for that thread and
 * inspect the storage folder. The tray expectations are full histories, so one refresh too many
 * fails as surely as a missing one.
 */
#include "app/commands/recording_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "app/commands/command_fixture.h"
#include "app/commands/settings_commands.h"
#include "base/files.h"
#include "library/settings_json.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_cue_player.h"
#include "support/fake_http_server.h"

namespace parlix::app::commands {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Real recordings over the fake microphone (a tone in real time); nothing is transcribed: the
// custom endpoints have no key and point at a closed port.
class RecordingCommands : public CommandFixture {
 protected:
  // The base SetUp comes first because it provides the dispatcher and context used here. The
  // settings commands are registered too, since one test saves settings in the middle of a
  // recording.
  void SetUp() override {
    CommandFixture::SetUp();
    register_recording_commands(dispatcher, context);
    register_settings_commands(dispatcher, context);
    ASSERT_TRUE(context->settings_file().save_settings(recording_settings()));
  }

  // Also serves as the payload of save_settings during a recording, so that save changes no value
  // and only its side effects show.
  settings::Settings recording_settings() const {
    auto s = settings::Settings::defaults();
    s.storage_path = folder().string();
    s.transcription_vendor = "custom";
    // A closed loopback port refuses the connection at once, so finishing a session does not hang
    // on a network timeout.
    s.custom_transcription_url = fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port());
    s.llm_vendor = "custom";
    s.custom_llm_url = s.custom_transcription_url;
    return s;
  }

  fs::path folder() const { return root() / "sessions"; }

  // Keeps the order and the repeats of the wanted events and drops the rest, such as
  // recording-time. Comparing the result with a list thus checks sequence and count together.
  std::vector<std::string> names_among(std::initializer_list<std::string_view> wanted) const {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (std::ranges::find(wanted, e.name) != wanted.end()) out.push_back(e.name);
    return out;
  }

  // The cast is unchecked: it holds only while the fixture installs the fake cue player.
  std::size_t sounds_played() const {
    return static_cast<platform::fake::FakeCuePlayer&>(*context->platform.cue_player).played().size();
  }

  // Waits for the recording thread and checks what a recording with audio leaves behind.
  void expect_finished_session(const std::string& id) {
    // Nothing below may be read before this returns, as the files and closing events come from the
    // recording thread. A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(context->recording->stop_and_finish(std::chrono::seconds(20)));
    // Exactly one of each, with the audio announced before the session.
    EXPECT_EQ(names_among({"recording-complete", "session-complete"}),
              (std::vector<std::string>{"recording-complete", "session-complete"}));
    const auto done = app.events_named("session-complete")[0].payload;
    EXPECT_EQ(done["id"], id);
    EXPECT_EQ(done["source"], "recording");
    // Holds because callers wait for a recording-time event before they stop; a recording stopped
    // at once could round down to zero.
    EXPECT_GE(done["duration_seconds"].get<int>(), 1);
    const auto mp3 = app.events_named("recording-complete")[0].payload.get<std::string>();
    EXPECT_EQ(mp3, (folder() / (id + ".mp3")).string());
    EXPECT_GT(fs::file_size(mp3), 0u);
    // A missing transcript becomes an empty string and fails the prefix check.
    EXPECT_TRUE(files::read_text(folder() / (id + ".md")).value_or("").starts_with("---\n"));
    EXPECT_EQ(app.tray_refreshes().back(), false);
  }
};

TEST_F(RecordingCommands, IdleStateAnswers) {
  struct Case {
    const char* command;
    CommandResult reply;
  };
  // An unexpected value is a refusal with its message; Json(nullptr) is success with nothing to
  // return. Stop, pause and resume refuse when idle, while the reset and the cap acknowledgement
  // succeed.
  const Case cases[] = {
      {"stop_recording", std::unexpected(std::string("Not recording"))},
      {"pause_recording", std::unexpected(std::string("Not currently recording"))},
      {"resume_recording", std::unexpected(std::string("Not currently recording"))},
      {"is_recording_paused", Json(false)},
      {"get_recording_state", Json(false)},
      {"force_reset_recording", Json(nullptr)},
      {"acknowledge_recording_cap", Json(nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command), c.reply) << c.command;
  // The stop and the reset rebuild the tray menu even when nothing was recording.
  EXPECT_EQ(app.tray_refreshes(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(app.events().empty());
}

// Unparsable settings must stop a start before it activates the window, touches the tray or plays
// the cue, and the broken file must stay as the user left it.
TEST_F(RecordingCommands, AFailedStartChangesNothing) {
  write_file("home/.config/parlix/config.json", "{oops");
  for (const char* command : {"start_recording", "toggle_recording"}) {
    const auto reply = call(command);
    ASSERT_FALSE(reply) << command;
    // Only the position is checked, which shows the parser's message gets through without tying
    // the test to its wording.
    EXPECT_NE(reply.error().find("line 1"), std::string::npos) << reply.error();
  }
  EXPECT_EQ(call("get_recording_state"), CommandResult(false));
  EXPECT_TRUE(app.tray_refreshes().empty());
  EXPECT_TRUE(app.activations().empty());
  EXPECT_EQ(sounds_played(), 0u);
  EXPECT_EQ(read_file(config_dir() / "parlix/config.json"), "{oops");
}

TEST_F(RecordingCommands, StartPauseStopFinishesTheSession) {
  ASSERT_EQ(call("start_recording"), CommandResult(nullptr));
  EXPECT_EQ(app.activations(), std::vector<std::string>{"recording"});
  EXPECT_EQ(app.tray_refreshes(), std::vector<bool>{true});
  // A second start is refused and leaves the running recording and the tray history alone.
  EXPECT_EQ(call("start_recording"), CommandResult(std::unexpected(std::string("Already recording"))));
  EXPECT_EQ(app.tray_refreshes(), std::vector<bool>{true});
  EXPECT_EQ(call("get_recording_state"), CommandResult(true));

  ASSERT_TRUE(app.wait_for_event("recording-time", 1));
  EXPECT_EQ(call("pause_recording"), CommandResult(nullptr));
  EXPECT_EQ(call("is_recording_paused"), CommandResult(true));
  // The event is waited for, not read at once, because it need not be there when the command
  // replies.
  ASSERT_TRUE(app.wait_for_event("recording-paused"));
  EXPECT_EQ(call("resume_recording"), CommandResult(nullptr));
  EXPECT_EQ(call("is_recording_paused"), CommandResult(false));

  // A settings save during the recording keeps the tray's stop item.
  ASSERT_TRUE(call("save_settings", {{"newSettings", settings::settings_to_json(recording_settings())}}));
  EXPECT_EQ(app.tray_refreshes(), (std::vector<bool>{true, true}));

  // The stop replies with the session's id while the recording thread may still be writing; the
  // state already reads false and a second stop is refused.
  const auto id = call("stop_recording");
  ASSERT_TRUE(id && id->is_string());
  EXPECT_TRUE(id->get<std::string>().ends_with("_Gesprek")) << *id;
  EXPECT_EQ(call("get_recording_state"), CommandResult(false));
  EXPECT_EQ(call("stop_recording"), CommandResult(std::unexpected(std::string("Not recording"))));
  EXPECT_EQ(sounds_played(), 0u);  // only the toggle plays the cue
  expect_finished_session(id->get<std::string>());
}

TEST_F(RecordingCommands, ToggleStartsAndStopsWithTheCue) {
  // The toggle replies with the new state: true after starting, false after stopping.
  ASSERT_EQ(call("toggle_recording"), CommandResult(true));
  EXPECT_EQ(app.activations(), std::vector<std::string>{"recording"});
  ASSERT_TRUE(app.wait_for_event("recording-time", 1));
  // Read before the second toggle, whose reply is a plain boolean and does not carry the id.
  const auto id = context->recording->current_session().value();
  EXPECT_EQ(call("toggle_recording"), CommandResult(false));
  EXPECT_EQ(sounds_played(), 2u);
  EXPECT_EQ(call("get_recording_state"), CommandResult(false));
  expect_finished_session(id);
  // Compared after the finish so that the history is complete: one true for the start, then two
  // false from the stop up to the finished session.
  EXPECT_EQ(app.tray_refreshes(), (std::vector<bool>{true, false, false}));
}

// The reset frees the state at once but does not discard the recording: the same id still ends
// with its audio, transcript and both events.
TEST_F(RecordingCommands, ForcedResetLetsTheRecordingFinish) {
  ASSERT_EQ(call("start_recording"), CommandResult(nullptr));
  ASSERT_TRUE(app.wait_for_event("recording-time", 1));
  const auto id = context->recording->current_session().value();
  EXPECT_EQ(call("force_reset_recording"), CommandResult(nullptr));
  EXPECT_EQ(call("get_recording_state"), CommandResult(false));
  expect_finished_session(id);
}

TEST_F(RecordingCommands, AudioDevicesListInputsThenOutputs) {
  auto& input = static_cast<platform::fake::FakeAudioInput&>(*context->platform.audio_input);
  const auto mic = [](std::string key, std::string name) {
    return platform::fake::FakeDevice{
        {std::move(key), std::move(name)}, platform::fake::FakeSignal::tone(48000, 1), platform::SampleFormat::f32, {}};
  };
  input.set_inputs({mic("mic0", "Headset"), mic("mic1", "")});
  input.set_outputs({{"out0", "Speakers"}});
  // Ids are positions within each group, not the platform's keys: "mic1" becomes input_1. A
  // nameless input is numbered from one, so index 1 reads "Microphone 2".
  const Json expected = Json::array({Json{{"id", "input_0"}, {"name", "Headset"}, {"is_input", true}},
                                     Json{{"id", "input_1"}, {"name", "Microphone 2"}, {"is_input", true}},
                                     Json{{"id", "output_0"}, {"name", "Speakers"}, {"is_input", false}}});
  const auto reply = call("get_audio_devices");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::dump(*reply), json::dump(expected));

  // A listing that fails leaves its group empty; the command still answers.
  input.fail_listing("no audio server");
  EXPECT_EQ(call("get_audio_devices"), CommandResult(Json::array()));
}

}  // namespace
}  // namespace parlix::app::commands
