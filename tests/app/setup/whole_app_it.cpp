// The whole application through its setup step on the real desktop services: the Linux
// platform (PulseAudio with the virtual microphone, the secret service, X11 under Xvfb), and the
// relay gateway (speech-to-text, chat, Vertex AI) on a fake server on 127.0.0.1. Through the
// command dispatcher, as the page does: a meeting recording of about 35 seconds of speech, then
// a summary and an upgrade of that session.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/setup/setup_step.h"
#include "base/service_hosts.h"
#include "base/task_pool.h"
#include "desktopless_surface.h"
#include "library/credentials.h"
#include "library/settings_file.h"
#include "platform/fake/memory_credential_store.h"
#include "speech/vendor_config.h"
#include "speech/vertex_protocol.h"
#include "support/audio_probe.h"
#include "support/fake_http_server.h"
#include "support/pulse_env.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::app::setup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Reply;

constexpr const char* kHeard = "Welkom bij het overleg over de planning.";
constexpr const char* kTitle = "Planning overleg";
constexpr const char* kUpgraded = "**Spreker 1:** Welkom bij het overleg.";
constexpr const char* kModel = "gemini-2.5-pro";
constexpr const char* kSummary =
    "TITLE: Planning overleg\n## Overzicht\n- De planning van het kwartaal.\n\n## Besluiten\n\n## Actiepunten\n";
constexpr double kSpeechSeconds = 35.0;

std::string chat_reply(std::string_view content) {
  return json::dump(json::Json{{"choices", json::Json::array({json::Json{{"message", {{"content", content}}}}})},
                               {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}});
}

std::string text_event(std::string_view text) {
  return "data: " +
         json::dump(json::Json{
             {"candidates",
              json::Json::array({json::Json{{"content", {{"parts", json::Json::array({{{"text", text}}})}}}}})}}) +
         "\n\n";
}

class WholeAppIt : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const char* display = std::getenv("DISPLAY");
    PARLIX_REQUIRE_SERVICE(display && *display, "X display");
    PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
    PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");

    // The relay's routes, as the clients build them over the overridden hosts.
    const std::string base = server_.base_url();
    const std::string groq = transcription::relay_route("groq").substr(base.size());
    server_.on("POST", groq + "/audio/transcriptions", Reply::json(json::dump(json::Json{{"text", kHeard}})));
    server_.on("POST", groq + "/chat/completions", Reply::json(chat_reply(kTitle)));
    const auto vertex = vertex::VertexConfig::relay("ondrel-prod", "europe-west4", kModel,
                                                    transcription::relay_route("google-vertex-ai"), "token");
    // The upgrade streams its document; the summary asks for the whole answer at once.
    const std::string stream_url = vertex::request_url(vertex, vertex::Method::stream_generate, "");
    server_.on("POST", stream_url.substr(base.size(), stream_url.find('?') - base.size()),
               Reply::stream({text_event(kUpgraded)}));
    server_.on(
        "POST", vertex::request_url(vertex, vertex::Method::generate, "").substr(base.size()),
        Reply::json(json::dump(json::Json{
            {"candidates",
             json::Json::array({json::Json{{"content", {{"parts", json::Json::array({{{"text", kSummary}}})}}}}})}})));

    settings::Settings s;
    s.use_relay = true;
    s.language = "nl";
    s.auto_start_defaulted = true;
    s.upgrade_region = "europe-west4";
    s.upgrade_model = kModel;
    s.storage_path = folder().string();
    ASSERT_TRUE(settings::SettingsFile(config_dir(), std::make_shared<platform::fake::MemoryCredentialStore>())
                    .save_settings(s));
    platform_ = platform::make_linux_platform();
    ASSERT_TRUE(credentials::Credentials(platform_.credentials, config_dir())
                    .store_key(credentials::aig_token, "relay-test-token"));

    for (const char* name : {"recording-complete", "session-complete", "transcription", "recording-error",
                             "summary-finished", "upgrade-finished"})
      emitter_.listen(name, [this](const Event& e) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(e.name), e.payload);
      });
  }
  void TearDown() override {
    running_.reset();
    if (platform_.credentials)
      (void)credentials::Credentials(platform_.credentials, config_dir()).store_key(credentials::aig_token, "");
    TempHome::TearDown();
  }

  fs::path folder() const { return root() / "sessions"; }

  CommandResult call(const std::string& name, json::Json args = json::Json::object()) {
    return call_command(dispatcher_, name, std::move(args), 30s);
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) out.push_back(name);
    return out;
  }
  std::optional<json::Json> payload_of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [n, payload] : events_)
      if (n == name) return payload;
    return std::nullopt;
  }
  bool wait_event(std::string_view name, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!payload_of(name)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  testing::FakeHttpServer server_;
  testing::ScopedHosts hosts_{server_.base_url()};
  platform::Platform platform_;
  // What the emitter's listeners write: made before the threads that emit and gone after them.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Json>> events_;
  EventEmitter emitter_;
  OwnThreadQueue main_thread_;
  TaskPool pool_{4};
  CommandDispatcher dispatcher_{pool_};
  DesktoplessSurface surface_;
  std::unique_ptr<RunningApp> running_;
};

TEST_F(WholeAppIt, RecordsAMeetingThenSummarisesAndUpgradesIt) {
  const fs::path spoken = root() / "spoken.wav";
  ASSERT_TRUE(
      testing::speak_to_file("Welkom bij het overleg. We bespreken vandaag de planning voor het "
                             "komende kwartaal, de begroting en de taken van iedereen in het team. "
                             "Daarna kijken we naar de open punten van de vorige keer.",
                             spoken));
  const fs::path speech = root() / "speech.wav";
  // The speech, repeated with pauses, to exactly kSpeechSeconds at the microphone's rate.
  ASSERT_EQ(testing::run_command(fmt::format("sox -V1 {0} {0} {0} {0} -r 48000 -c 1 {1} pad 0 40 trim 0 {2}",
                                             testing::shell_quote(spoken.string()),
                                             testing::shell_quote(speech.string()), kSpeechSeconds))
                .status,
            0);

  running_ = run_setup({
      .platform = platform_,
      .config_dir = config_dir(),
      .run_folders = root() / "runs",
      .emitter = emitter_,
      .main_thread = main_thread_,
      .dispatcher = dispatcher_,
      .shell = surface_,
  });

  const auto started = call("toggle_recording");
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(*started, json::Json(true));
  // The speech starts as the command answers: the first words must be in the recording.
  testing::play_into("mic_feed", speech).wait();
  const auto stopped = call("toggle_recording");
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_EQ(*stopped, json::Json(false));

  ASSERT_TRUE(wait_event("recording-complete", 150s)) << fmt::format("{}", fmt::join(names(), ", "));
  ASSERT_TRUE(wait_event("session-complete", 10s));
  EXPECT_FALSE(payload_of("recording-error")) << payload_of("recording-error")->dump();

  // recording-complete (the MP3) comes before session-complete, after every piece.
  const auto order = names();
  const auto complete = std::find(order.begin(), order.end(), "recording-complete");
  const auto session = std::find(order.begin(), order.end(), "session-complete");
  EXPECT_LT(complete, session) << fmt::format("{}", fmt::join(order, ", "));
  EXPECT_GE(std::count(order.begin(), complete, "transcription"), 2);

  const auto finished = *payload_of("session-complete");
  const std::string id = finished.value("id", "");
  // The suggested title names the session (its id and files).
  EXPECT_TRUE(id.ends_with(std::string("_") + kTitle)) << id;
  const fs::path mp3 = payload_of("recording-complete")->get<std::string>();
  EXPECT_EQ(mp3, folder() / (id + ".mp3"));
  const std::string md = read_file(folder() / (id + ".md"));
  EXPECT_TRUE(md.starts_with("---\n")) << md;
  EXPECT_NE(md.find("\ntitle_source: auto\n"), std::string::npos) << md;
  EXPECT_NE(md.find(fmt::format("**[00:30]** {}", kHeard)), std::string::npos) << md;

  // All of the speech, from its first word to its end, and no more time than passed. (The test
  // server's idle microphone sink hands out its first sound late, so the recording may be
  // shorter than the time between the two answers, never shorter than the speech.)
  const auto probe = testing::probe_audio(mp3);
  ASSERT_TRUE(probe);
  EXPECT_GE(probe->duration, kSpeechSeconds - 0.1) << "recorded for " << recorded << " s";
  EXPECT_LE(probe->duration, recorded + 0.1);
  const auto duration_line = md.find("\nduration: ");
  ASSERT_NE(duration_line, std::string::npos) << md;
  // The front matter counts the whole seconds of audio.
  const double seconds = std::atof(md.c_str() + duration_line + 11);
  EXPECT_GE(seconds, std::floor(kSpeechSeconds)) << md;
  EXPECT_LE(seconds, probe->duration) << md;
  EXPECT_EQ(running_->tray().animation().mode(), tray::Mode::idle);

  // An upgrade, then a summary of that session (a summary may retitle it, moving its audio).
  const auto duration = static_cast<std::uint32_t>(finished.value("duration_seconds", 0));
  const auto upgrade = call("start_session_upgrade",
                            {{"sessionId", id}, {"audioFile", mp3.filename().string()}, {"durationSeconds", duration}});
  ASSERT_TRUE(upgrade) << upgrade.error();
  ASSERT_TRUE(wait_event("upgrade-finished", 30s));
  EXPECT_EQ(*payload_of("upgrade-finished"), *upgrade);
  const auto summary = call("start_session_summary", {{"sessionId", id}, {"durationSeconds", duration}});
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_TRUE(wait_event("summary-finished", 30s));
  EXPECT_EQ(*payload_of("summary-finished"), *summary);

  // Both files are named after the session as it stands now (the summary may retitle it).
  bool summary_file = false, upgrade_file = false;
  for (const auto& entry : fs::directory_iterator(folder())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("_summary.md"))
      summary_file = read_file(entry.path()).find("status: complete") != std::string::npos;
    if (name.ends_with("_upgrade.md")) upgrade_file = read_file(entry.path()).find(kUpgraded) != std::string::npos;
  }
  EXPECT_TRUE(summary_file);
  EXPECT_TRUE(upgrade_file);
}

}  // namespace
}  // namespace parlix::app::setup
