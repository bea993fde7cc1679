// A meeting recording stopped while the speech service holds its last piece, through the
// command dispatcher of the set-up application (platform fakes, the service on a fake server
// on 127.0.0.1): the session is finished with a marker at once and the piece's audio is kept.
// Its text lands in place in this run, or, after a quit, at the next start; with the session
// renamed or deleted before, and with the user's rename or delete before and after the text
// lands. The files on disk are checked afterwards.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "app/setup/setup_step.h"
#include "base/task_pool.h"
#include "desktopless_surface.h"
#include "library/settings_file.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::app::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;

constexpr std::string_view kPath = "/openai/v1/audio/transcriptions";
constexpr std::string_view kMarker = "[this segment could not be transcribed]";
constexpr std::string_view kText = "hello there";

class OwedPiecesApp : public testing::TempHome {
 protected:
  // One server for the suite: the shared client's kept-alive connections make each stop slow.
  static void SetUpTestSuite() { services_ = new testing::FakeHttpServer(); }
  static void TearDownTestSuite() { delete services_; }

  void SetUp() override {
    settings::Settings s;
    s.auto_start_defaulted = true;
    s.storage_path = folder().string();
    ASSERT_TRUE(settings::SettingsFile(config_dir(), platform_.credentials).save_settings(s));
    emitter_.listen("session-complete", [this](const Event& e) {
      std::lock_guard lock(mutex_);
      completed_.push_back(e.payload["id"].get<std::string>());
    });
  }
  void TearDown() override {
    gate_->open();
    running_.reset();
  }

  fs::path folder() const { return root() / "sessions"; }
  fs::path kept() const { return folder() / ".owed-pieces"; }

  void start() {
    running_.reset();
    dispatcher_ = std::make_unique<CommandDispatcher>(pool_);
    running_ = run_setup({.platform = platform_,
                          .config_dir = config_dir(),
                          .emitter = emitter_,
                          .main_thread = main_thread_,
                          .dispatcher = *dispatcher_,
                          .shell = surface_});
  }
  void quit() {
    running_->shut_down();
    running_.reset();
  }
  CommandResult call(const std::string& name, json::Json args = json::Json::object()) {
    return call_command(*dispatcher_, name, std::move(args), 20s);
  }
  // The speech service holds its answers until the gate opens.
  void hold() {
    gate_ = std::make_shared<testing::ReplyGate>();
    Reply held = Reply::json(R"({"text":"hello there"})");
    held.gate = gate_;
    services_->on("POST", std::string(kPath), held);
  }
  void answer() { services_->on("POST", std::string(kPath), Reply::json(R"({"text":"hello there"})")); }
  std::size_t requests() const { return services_->requests_to(kPath).size(); }

  // A first run over an empty storage folder whose short recording was stopped while its last
  // piece is held: the session id.
  std::string fresh_recording() {
    fs::remove_all(folder());
    fs::create_directories(folder());
    hold();
    start();
    EXPECT_TRUE(call("store_api_key", {{"vendor", "groq"}, {"apiKey", "gsk_test_key_0123456789"}}));
    return record_and_stop();
  }
  std::string record_and_stop() {
    std::size_t before = 0;
    {
      std::lock_guard lock(mutex_);
      before = completed_.size();
    }
    EXPECT_EQ(call("toggle_recording"), CommandResult(true));
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder(), ec))
        if (e.path().extension() == ".mp3" && fs::file_size(e.path(), ec) > 8'000) return true;
      return false;
    }));
    EXPECT_EQ(call("toggle_recording"), CommandResult(false));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex_);
      return completed_.size() == before + 1;
    }, 30s));
    std::lock_guard lock(mutex_);
    return completed_.empty() ? std::string() : completed_.back();
  }

  std::string transcript(std::string_view id) const { return read_file(folder() / (std::string(id) + ".md")); }
  // The session's transcript with its marker line's text in place.
  static std::string filled(std::string text) {
    const auto at = text.find(kMarker);
    if (at != std::string::npos) text.replace(at, kMarker.size(), kText);
    return text;
  }
  // The session files in the storage folder.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().extension() == ".md" || e.path().extension() == ".mp3") out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  static std::vector<std::string> files_of(std::string_view id) {
    return {std::string(id) + ".md", std::string(id) + ".mp3"};
  }
  static std::string renamed(std::string_view id) { return std::string(id.substr(0, 20)) + "Begroting"; }

  inline static testing::FakeHttpServer* services_ = nullptr;
  testing::ScopedHosts hosts_{services_->base_url()};
  std::shared_ptr<testing::ReplyGate> gate_ = std::make_shared<testing::ReplyGate>();
  platform::Platform platform_ = platform::make_fake_platform();
  EventEmitter emitter_;
  OwnThreadQueue main_thread_;
  TaskPool pool_{2};
  std::unique_ptr<CommandDispatcher> dispatcher_;
  DesktoplessSurface surface_;
  std::unique_ptr<RunningApp> running_;
  std::mutex mutex_;
  std::vector<std::string> completed_;
};

TEST_F(OwedPiecesApp, TextOwedAtQuitIsFilledInAtTheNextStart) {
  enum class Between { nothing, rename, deletion };
  for (const auto between : {Between::nothing, Between::rename, Between::deletion}) {
    SCOPED_TRACE(static_cast<int>(between));
    const std::string id = fresh_recording();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(transcript(id).find(kMarker), std::string::npos) << transcript(id);
    std::string now = id;
    if (between == Between::rename) {
      ASSERT_EQ(call("rename_session", {{"id", id}, {"newTitle", "Begroting"}}),
                CommandResult(json::Json{{"id", renamed(id)}}));
      now = renamed(id);
    } else if (between == Between::deletion) {
      ASSERT_TRUE(call("delete_session", {{"id", id}}));
      now.clear();
    }
    const std::string expected = now.empty() ? std::string() : filled(transcript(now));
    quit();
    gate_->open();
    // The piece's audio outlived the run; its marker is still there.
    ASSERT_TRUE(fs::exists(kept() / id)) << "nothing kept";
    if (!now.empty()) {
      EXPECT_NE(transcript(now).find(kMarker), std::string::npos);
    }

    answer();
    const auto before = requests();
    start();
    ASSERT_TRUE(eventually([&] { return !fs::exists(kept()); }, 30s)) << "the kept audio stays";
    quit();
    if (now.empty()) {
      EXPECT_EQ(listing(), std::vector<std::string>{});
      EXPECT_EQ(requests(), before) << "a deleted session's audio is not sent";
    } else {
      EXPECT_EQ(listing(), files_of(now));
      EXPECT_EQ(transcript(now), expected);
      EXPECT_EQ(requests(), before + 1);
    }
  }
}

TEST_F(OwedPiecesApp, ARenameBeforeOrAfterTheTextLandsKeepsOneTranscript) {
  for (const bool rename_first : {true, false}) {
    SCOPED_TRACE(rename_first ? "rename, then the text" : "the text, then rename");
    const std::string id = fresh_recording();
    ASSERT_FALSE(id.empty());
    const auto rename = [&] {
      ASSERT_EQ(call("rename_session", {{"id", id}, {"newTitle", "Begroting"}}),
                CommandResult(json::Json{{"id", renamed(id)}}));
    };
    if (rename_first) rename();
    std::string expected = filled(transcript(rename_first ? renamed(id) : id));
    gate_->open();
    ASSERT_TRUE(eventually([&] { return !fs::exists(kept()); }, 30s)) << "the text never landed";
    if (!rename_first) {
      rename();
      // The user's rename records itself in the front matter.
      const auto at = expected.find("title_source: auto");
      if (at != std::string::npos) expected.replace(at, 18, "title_source: manual");
    }
    EXPECT_EQ(listing(), files_of(renamed(id)));
    EXPECT_EQ(transcript(renamed(id)), expected);
    EXPECT_EQ(expected.find(kMarker), std::string::npos) << expected;
    quit();
  }
}

TEST_F(OwedPiecesApp, ADeleteBeforeOrAfterTheTextLandsLeavesNoFile) {
  for (const bool delete_first : {true, false}) {
    SCOPED_TRACE(delete_first ? "delete, then the text" : "the text, then delete");
    const std::string id = fresh_recording();
    ASSERT_FALSE(id.empty());
    const auto remove = [&] { ASSERT_EQ(call("delete_session", {{"id", id}}), CommandResult(nullptr)); };
    if (delete_first) remove();
    gate_->open();
    ASSERT_TRUE(eventually([&] { return !fs::exists(kept()); }, 30s)) << "the fill never ended";
    if (!delete_first) remove();
    EXPECT_EQ(listing(), std::vector<std::string>{});
    quit();
    EXPECT_EQ(listing(), std::vector<std::string>{}) << "a file came back";
  }
}

}  // namespace
}  // namespace parlix::app::setup
