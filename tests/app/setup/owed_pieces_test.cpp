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
#include "library/credentials.h"
#include "library/settings_file.h"
#include "library/settings_json.h"
#include "recording/kept_pieces.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::app::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;

constexpr std::string_view kPath = "/openai/v1/audio/transcriptions";
// What the transcript says of a piece whose text is still coming.
constexpr std::string_view kMarker = "[this segment is still being transcribed]";
constexpr std::string_view kLost = "[this segment could not be transcribed]";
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
                          .cache_dir = cache_dir_,
                          .run_folders = root() / "runs",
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
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return completed_.size() == before + 1;
        },
        30s));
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

  // What an earlier run left in the storage folder `storage` (relative to the home): a
  // finished session whose last piece's text is still owed, its audio kept.
  std::string earlier_owed(const fs::path& storage) {
    const std::string id = "2026-03-14_09-00-00_Gesprek";
    write_file(storage / (id + ".md"),
               "---\nduration: 30\ntitle_source: auto\n---\n# Gesprek\n\n**[00:30]** " + std::string(kMarker) + "\n\n");
    write_file(storage / (id + ".mp3"), "mp3 bytes");
    write_file(storage / ".owed-pieces" / id / "0001_00-30.mp3", "mp3 bytes");
    write_file(storage / ".owed-pieces" / id / "owed.json", R"({"language":"en"})");
    return id;
  }
  void store_key_before_start() {
    ASSERT_TRUE(
        credentials::Credentials(platform_.credentials, config_dir()).store_key("groq", "gsk_test_key_0123456789"));
  }
  // The session's id while it is recorded: its MP3's stem.
  std::string recorded_id() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec))
      if (e.path().extension() == ".mp3") return e.path().stem().string();
    return {};
  }
  // A first run over an empty storage folder whose recording runs, with its last piece to be
  // held: the session id. saved() then tells whether it has been saved.
  std::string live_recording() {
    fs::remove_all(folder());
    fs::create_directories(folder());
    hold();
    start();
    EXPECT_TRUE(call("store_api_key", {{"vendor", "groq"}, {"apiKey", "gsk_test_key_0123456789"}}));
    {
      std::lock_guard lock(mutex_);
      saved_before_ = completed_.size();
    }
    EXPECT_EQ(call("toggle_recording"), CommandResult(true));
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      const auto id = recorded_id();
      return !id.empty() && fs::file_size(folder() / (id + ".mp3"), ec) > 8'000;
    })) << "the recording's audio never grew";
    return recorded_id();
  }
  bool saved() {
    std::lock_guard lock(mutex_);
    return completed_.size() == saved_before_ + 1;
  }

  // The start's own run over the kept pieces has ended.
  void start_run_ended() {
    ASSERT_TRUE(running_->kept_pieces().wait_idle(1, 60s)) << "the start never tried the kept pieces";
  }
  CommandResult save_storage_folder(const fs::path& storage) {
    auto s = settings::SettingsFile(config_dir(), platform_.credentials).load_settings();
    EXPECT_TRUE(s);
    s->storage_path = storage.string();
    return call("save_settings", {{"newSettings", settings::settings_to_json(*s)}});
  }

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
  std::size_t saved_before_ = 0;
  fs::path cache_dir_;
};

TEST_F(OwedPiecesApp, TextOwedAtQuitIsFilledInAtTheNextStart) {
  enum class Between { nothing, rename, deletion };
  for (const auto between : {Between::nothing, Between::rename, Between::deletion}) {
    SCOPED_TRACE(static_cast<int>(between));
    const std::string id = fresh_recording();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(transcript(id).find(kMarker), std::string::npos) << transcript(id);
    EXPECT_EQ(transcript(id).find(kLost), std::string::npos) << "a piece still coming called lost";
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

// A rename, delete or upgrade of the session while it is recorded, or right after the stop while
// its last piece is still owed and its title step pending, is refused with a text that says why;
// once it is saved both work, and the session is one, under one id, with its audio, front
// matter and text.
TEST_F(OwedPiecesApp, TheLiveSessionIsRenamedOrDeletedOnlyOnceItIsSaved) {
  enum class When { recording, finishing };
  for (const auto when : {When::recording, When::finishing}) {
    SCOPED_TRACE(when == When::recording ? "while recording" : "right after the stop");
    const std::string id = live_recording();
    ASSERT_FALSE(id.empty());
    if (when == When::finishing) {
      ASSERT_EQ(call("toggle_recording"), CommandResult(false));
    }

    const auto renamed_now = call("rename_session", {{"id", id}, {"newTitle", "Begroting"}});
    const auto deleted_now = call("delete_session", {{"id", id}});
    const auto upgraded_now =
        call("start_session_upgrade", {{"sessionId", id}, {"audioFile", id + ".mp3"}, {"durationSeconds", 1}});
    // The held piece keeps the finishing going for seconds; had it ended first, the refusals
    // above would prove nothing.
    ASSERT_FALSE(saved()) << "the session was saved before the rename and delete were tried";
    ASSERT_FALSE(renamed_now);
    EXPECT_EQ(renamed_now.error(), "This session is still being recorded or saved — rename it once it is saved");
    ASSERT_FALSE(deleted_now);
    EXPECT_EQ(deleted_now.error(), "This session is still being recorded or saved — delete it once it is saved");
    ASSERT_FALSE(upgraded_now);
    EXPECT_EQ(upgraded_now.error(), "This session is still being recorded or saved — upgrade it once it is saved");
    EXPECT_EQ(recorded_id(), id) << "a refused rename moved the audio";
    // Listed meanwhile, its row says it is live, so the page offers neither; also in a part of
    // the list, as the page reads a long one.
    for (const auto& args : {json::Json::object(), json::Json{{"offset", 0}, {"limit", 1}}}) {
      SCOPED_TRACE(json::dump(args));
      const auto while_live = call("get_sessions", args);
      ASSERT_TRUE(while_live) << while_live.error();
      for (const auto& row : *while_live) {
        if (row["id"] == id) {
          EXPECT_EQ(row.value("live", false), true) << row;
        }
      }
    }
    // So does the window's row of it, in a range and alone.
    const auto live_rows = call("get_session_rows", {{"offset", 0}, {"limit", 10}});
    ASSERT_TRUE(live_rows) << live_rows.error();
    for (const auto& row : (*live_rows)["rows"]) {
      if (row["id"] == id) {
        EXPECT_EQ(row.value("live", false), true) << row;
      }
    }
    const auto live_row = call("get_session_row", {{"id", id}});
    ASSERT_TRUE(live_row) << live_row.error();
    // Listed once its transcript is there.
    if (!live_row->is_null()) {
      EXPECT_EQ(live_row->value("live", false), true) << *live_row;
    }

    if (when == When::recording) {
      ASSERT_EQ(call("toggle_recording"), CommandResult(false));
    }
    ASSERT_TRUE(eventually([&] { return saved(); }, 30s)) << "the session was never saved";
    const auto sessions = call("get_sessions");
    ASSERT_TRUE(sessions) << sessions.error();
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ((*sessions)[0]["id"], id);
    EXPECT_FALSE((*sessions)[0].contains("live")) << "a saved session listed as live";
    const auto saved_row = call("get_session_row", {{"id", id}});
    ASSERT_TRUE(saved_row && saved_row->is_object());
    EXPECT_FALSE(saved_row->contains("live")) << "a saved session's row listed as live";

    ASSERT_EQ(call("rename_session", {{"id", id}, {"newTitle", "Begroting"}}),
              CommandResult(json::Json{{"id", renamed(id)}}));
    gate_->open();
    ASSERT_TRUE(eventually([&] { return !fs::exists(kept()); }, 30s)) << "the owed text never landed";
    EXPECT_EQ(listing(), files_of(renamed(id)));
    const auto text = transcript(renamed(id));
    EXPECT_TRUE(text.starts_with("---\nduration: ")) << text;
    EXPECT_NE(text.find("title_source: manual"), std::string::npos) << text;
    EXPECT_NE(text.find(kText), std::string::npos) << text;
    EXPECT_EQ(text.find(kMarker), std::string::npos) << text;
    ASSERT_TRUE(call("delete_session", {{"id", renamed(id)}}));
    EXPECT_EQ(listing(), std::vector<std::string>{});
    quit();
  }
}

// Pieces kept by an earlier run wait for a key, and for a vendor that refused the key: they are
// sent once a key is stored, or once a transcription succeeds, not only at the next start.
TEST_F(OwedPiecesApp, KeptPiecesAreSentAgainWhenAKeyIsStoredAndAfterATranscriptionSucceeds) {
  enum class Then { key_stored, transcription_succeeds };
  for (const auto then : {Then::key_stored, Then::transcription_succeeds}) {
    SCOPED_TRACE(then == Then::key_stored ? "no key at start, then one is stored" : "key refused, then a success");
    fs::remove_all(folder());
    const std::string id = earlier_owed("sessions");
    const std::string expected = filled(transcript(id));
    if (then == Then::key_stored) {
      answer();
    } else {
      store_key_before_start();
      services_->on("POST", std::string(kPath), Reply::json(R"({"error":"invalid key"})", 401));
    }
    const auto before = requests();
    start();
    start_run_ended();
    EXPECT_EQ(requests(), before + (then == Then::key_stored ? 0 : 1));
    ASSERT_TRUE(fs::exists(kept() / id / "0001_00-30.mp3")) << "the kept piece was given up";
    EXPECT_NE(transcript(id).find(kMarker), std::string::npos) << transcript(id);

    if (then == Then::key_stored) {
      ASSERT_TRUE(call("store_api_key", {{"vendor", "groq"}, {"apiKey", "gsk_test_key_0123456789"}}));
    } else {
      answer();
      record_and_stop();
    }
    ASSERT_TRUE(eventually([&] { return !fs::exists(kept() / id); }, 60s)) << "the kept piece was never sent again";
    EXPECT_EQ(transcript(id), expected);
    quit();
  }
}

// The storage folder cannot change while a recording is recorded or saved (the page would look
// for its session in the new one); once it has changed, the pieces the recording kept in the
// old folder are still finished there by the next start.
TEST_F(OwedPiecesApp, TheStorageFolderChangesOnceTheRecordingIsSavedAndItsOwedPiecesFollowItsFolder) {
  const fs::path other = root() / "elsewhere";
  fs::create_directories(other);
  const std::string id = live_recording();
  ASSERT_FALSE(id.empty());
  const std::string refused = "The storage folder can be changed once the recording has been saved";
  EXPECT_EQ(save_storage_folder(other), CommandResult(std::unexpected(refused))) << "while recording";
  ASSERT_EQ(call("toggle_recording"), CommandResult(false));
  EXPECT_EQ(save_storage_folder(other), CommandResult(std::unexpected(refused))) << "while it is saved";
  ASSERT_FALSE(saved()) << "the session was saved before the second change was tried";
  ASSERT_TRUE(eventually([&] { return saved(); }, 30s)) << "the session was never saved";
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(completed_.back(), id);
  }
  ASSERT_EQ(save_storage_folder(other), CommandResult(nullptr));
  EXPECT_EQ(call("get_storage_path"), CommandResult(json::Json(other.string())));
  quit();
  ASSERT_TRUE(fs::exists(kept() / id)) << "nothing kept in the recording's folder";

  answer();
  start();
  ASSERT_TRUE(eventually([&] { return !fs::exists(kept()); }, 60s)) << "the old folder's kept piece was never sent";
  EXPECT_NE(transcript(id).find(kText), std::string::npos) << transcript(id);
  EXPECT_EQ(transcript(id).find(kMarker), std::string::npos) << transcript(id);
  // Nothing of the session went to the new folder.
  for (const auto& e : fs::directory_iterator(other)) EXPECT_FALSE(e.path().filename().string().starts_with(id));
  ASSERT_TRUE(running_->kept_pieces().wait_idle(1, 60s));
  const auto known = running_->kept_pieces().folders();
  EXPECT_EQ(std::ranges::count(known, folder()), 0) << "a folder without kept pieces stays remembered";
  quit();
}

// A start that found every session finished notes so and looks no further while the folder
// stays as it was; a recording started after that and killed changes the folder, so the next
// start finds it.
TEST_F(OwedPiecesApp, ARecordingKilledAfterAStartFoundAllFinishedIsFinishedAtTheNextStart) {
  cache_dir_ = root() / "cache";
  write_file("sessions/2026-03-13_09-00-00_Gesprek.md", "---\nduration: 30\ntitle_source: auto\n---\n# Gesprek\n\n");
  write_file("sessions/2026-03-13_09-00-00_Gesprek.mp3", "mp3 bytes");
  // The folder's stamp stands for its names only once it has been left alone a while.
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        const auto changed = fs::last_write_time(folder(), ec);
        return !ec && changed + 3s < fs::file_time_type::clock::now();
      },
      10s));
  start();
  start_run_ended();
  ASSERT_TRUE(fs::exists(cache_dir_ / "salvage-checked"));
  // What the killed recording left: its audio and its first piece's line.
  const std::string id = "2026-03-14_09-00-00_Gesprek";
  write_file(folder() / (id + ".mp3"), "not decodable");
  write_file(folder() / (id + ".md"), "# Gesprek\n\n**[00:30]** first\n\n");
  quit();

  start();
  start_run_ended();
  EXPECT_TRUE(transcript(id).starts_with("---\nduration: 60\n")) << transcript(id);
}

}  // namespace
}  // namespace parlix::app::setup
