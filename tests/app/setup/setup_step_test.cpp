// The setup step over the platform fakes, with the outside services on a fake server: what it
// does to the settings file and start at login, the log lines it writes, the hotkeys reaching
// their workers, the tray wired to the shell, notifications and the restart.
#include "app/setup/setup_step.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/command_dispatcher.h"
#include "app/system/startup.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "base/temp_dir.h"
#include "desktopless_surface.h"
#include "library/settings_file.h"
#include "platform/fake/fake_global_keys.h"
#include "platform/fake/fake_notifier.h"
#include "platform/fake/fake_paste_target.h"
#include "platform/fake/fake_process_control.h"
#include "recording/lang_state.h"
#include "support/audio_probe.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::app::setup {
namespace {

using namespace std::chrono_literals;

class RecordingTrayItem final : public tray::TrayItem {
 public:
  void set_menu(const std::vector<tray::MenuEntry>& entries) override {
    std::lock_guard lock(mutex_);
    menu_ = entries;
  }
  void set_title(std::string_view title) override {
    std::lock_guard lock(mutex_);
    title_ = title;
  }
  void set_tooltip(std::string_view) override {}
  void set_icon(const tray::IconImage&) override {}
  std::vector<tray::MenuEntry> menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
  }
  std::string title() const {
    std::lock_guard lock(mutex_);
    return title_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<tray::MenuEntry> menu_;
  std::string title_;
};

class TestSurface final : public ShellSurface {
 public:
  std::shared_ptr<tray::TrayItem> create_tray_item(std::function<void(std::string_view)> on_choice) override {
    choose = std::move(on_choice);
    return item;
  }
  void set_window_icon(std::span<const unsigned char> png) override { icon_bytes = png.size(); }
  void show_main() override { ++shown; }
  void quit() override { ++quits; }
  bool main_window_focused() const override { return false; }

  std::shared_ptr<RecordingTrayItem> item = std::make_shared<RecordingTrayItem>();
  std::function<void(std::string_view)> choose;
  std::size_t icon_bytes = 0;
  std::atomic<int> shown = 0;
  std::atomic<int> quits = 0;
};

class SetupStepTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    for (const char* name : {"hotkey-toggle", "language-changed", "open-settings"})
      emitter.listen(name, [this](const Event& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(e.name) + " " + e.payload_json);
      });
  }
  void TearDown() override {
    running.reset();
    log::set_sink(nullptr);
    TempHome::TearDown();
  }
  // One server for the suite: the shared client's kept-alive connections make each stop slow.
  static void SetUpTestSuite() { services_ = new testing::FakeHttpServer(); }
  static void TearDownTestSuite() { delete services_; }

  void save(const settings::Settings& s) {
    ASSERT_TRUE(settings::SettingsFile(config_dir(), platform.credentials).save_settings(s));
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  void start(std::optional<AutoStart> auto_start = std::nullopt, std::shared_ptr<restart::Restart> restart = nullptr) {
    running = run_setup({
        .platform = platform,
        .config_dir = config_dir(),
        .run_folders = root() / "runs",
        .emitter = emitter,
        .main_thread = *posts_to,
        .dispatcher = dispatcher,
        .shell = surface,
        .auto_start = std::move(auto_start),
        .restart = std::move(restart),
    });
  }

  std::filesystem::path settings_file() const { return config_dir() / "parlix/config.json"; }

  std::vector<std::string> setup_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with("[SETUP] ") && !l.starts_with("[SETUP] HTTP") && !l.starts_with("[SETUP] Prompt"))
        out.push_back(l.substr(0, l.size() - (l.ends_with('\n') ? 1 : 0)));
    return out;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string all_log() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

  CommandResult call(const std::string& name, json::Json args = json::Json::object()) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    dispatcher.invoke(CommandArgs(name, std::move(args)),
                      [answer](CommandResult r) { answer->set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << name;
    return future.get();
  }

  platform::fake::FakeGlobalKeys& keys() { return static_cast<platform::fake::FakeGlobalKeys&>(*platform.global_keys); }
  platform::fake::FakePasteTarget& paste() {
    return static_cast<platform::fake::FakePasteTarget&>(*platform.paste_target);
  }
  platform::fake::FakeNotifier& notifier() { return static_cast<platform::fake::FakeNotifier&>(*platform.notifier); }
  platform::fake::FakeProcessControl& process() {
    return static_cast<platform::fake::FakeProcessControl&>(*platform.process_control);
  }

  inline static testing::FakeHttpServer* services_ = nullptr;
  testing::ScopedHosts hosts{services_->base_url()};
  platform::Platform platform = platform::make_fake_platform();
  EventEmitter emitter;
  OwnThreadQueue main_thread;
  // Where the run posts its main-thread jobs.
  MainThread* posts_to = &main_thread;
  TaskPool pool{2};
  CommandDispatcher dispatcher{pool};
  TestSurface surface;
  std::unique_ptr<RunningApp> running;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
};

struct FakeAutoStart {
  bool enabled = false;
  int sets = 0;
  bool fail = false;
  AutoStart seam() {
    return {.is_enabled = [this] { return enabled; },
            .set = [this](bool on) -> std::expected<void, std::string> {
              ++sets;
              if (fail) return std::unexpected("no autostart folder");
              enabled = on;
              return {};
            }};
  }
};

TEST_F(SetupStepTest, FirstStartSwitchesAutoStartOnOnceAndLogsItsSteps) {
  FakeAutoStart auto_start;
  start(auto_start.seam());
  EXPECT_EQ(setup_lines(), (std::vector<std::string>{
                               "[SETUP] auto-start enabled by default (one-time)",
                               "[SETUP] Upgrade worker spawned",
                               "[SETUP] Summary worker spawned",
                               "[SETUP] Toggle hotkey: 'Alt+R'",
                               "[SETUP] PTT hotkey: 'Cmd+Option'",
                               "[SETUP] Repaste hotkey: 'Cmd+Ctrl'",
                               "[SETUP] Lang toggle hotkey: 'Cmd+Shift'",
                           }));
  EXPECT_EQ(auto_start.sets, 1);
  EXPECT_NE(read_file(settings_file()).find("\"auto_start_defaulted\": true"), std::string::npos)
      << read_file(settings_file());
  EXPECT_GT(surface.icon_bytes, 0u);
  // The commands run over the state made here.
  const auto folder = call("get_storage_path");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(std::filesystem::is_directory(folder->get<std::string>()));

  // The next start finds the marker and leaves start at login alone, even when it was turned off.
  running.reset();
  auto_start.enabled = false;
  start(auto_start.seam());
  EXPECT_EQ(auto_start.sets, 1);
}

// Runs posted jobs only when the test says, as a main loop that has not come round yet.
struct HeldMainThread final : MainThread {
  std::mutex mutex;
  std::vector<MainJob> jobs;
  void post(MainJob job) override {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
  }
  bool holds_jobs() {
    std::lock_guard lock(mutex);
    return !jobs.empty();
  }
  void run_all() {
    std::vector<MainJob> now;
    {
      std::lock_guard lock(mutex);
      now.swap(jobs);
    }
    for (auto& job : now) job();
  }
};

// The tray is attached on the main thread: a run that ended before the main loop came to it
// leaves a job that must find no tray rather than the freed one.
TEST_F(SetupStepTest, ARunEndedBeforeTheMainLoopAttachedItsTrayAttachesNothing) {
  HeldMainThread held;
  posts_to = &held;
  start();
  ASSERT_TRUE(held.holds_jobs());
  running.reset();
  held.run_all();
  EXPECT_FALSE(surface.choose) << "a tray item was made for a run that had ended";
  // While the run lives, the same job attaches its tray.
  start();
  held.run_all();
  EXPECT_TRUE(surface.choose);
  running.reset();
  held.run_all();
}

// Started once from a clone's build and later from another binary, start at login follows the
// binary in use while it is on; switched off, it stays off.
TEST_F(SetupStepTest, WhileAutoStartIsOnEachStartPointsItsEntryAtTheRunningBinary) {
  const auto entry = config_dir() / "autostart/com.parlix.app.desktop";
  auto process = std::make_shared<platform::fake::FakeProcessControl>();
  const auto exec_line = [&] {
    const std::string text = read_file(entry);
    const auto at = text.find("\nExec=");
    return at == std::string::npos ? std::string() : text.substr(at + 6, text.find('\n', at + 1) - at - 6);
  };

  process->set_executable(root() / "old-clone/build/parlix");
  start(xdg_auto_start(process));
  EXPECT_EQ(exec_line(), "\"" + (root() / "old-clone/build/parlix").string() + "\"")
      << "the first start switches it on";
  running.reset();

  process->set_executable(root() / "new/bin/parlix");
  start(xdg_auto_start(process));
  EXPECT_EQ(exec_line(), "\"" + (root() / "new/bin/parlix").string() + "\"") << "a start from another binary";
  running.reset();

  ASSERT_TRUE(startup::set_auto_start(false, *process));
  process->set_executable(root() / "third/parlix");
  start(xdg_auto_start(process));
  EXPECT_FALSE(std::filesystem::exists(entry)) << "switched off, a start leaves it off";
}

TEST_F(SetupStepTest, AutoStartMarkerCases) {
  struct Case {
    const char* name;
    bool enabled;
    bool fail;
    const char* line;  // nullptr: no auto-start line
  };
  for (const Case& c :
       {Case{"already on", true, false, nullptr},
        Case{"cannot be switched on", false, true, "[SETUP] Could not enable auto-start: no autostart folder"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settings_file());
    clear_log();
    FakeAutoStart auto_start{.enabled = c.enabled, .fail = c.fail};
    start(auto_start.seam());
    const auto lines = setup_lines();
    const bool has_auto_line = !lines.empty() && lines.front().find("auto-start") != std::string::npos;
    EXPECT_EQ(has_auto_line, c.line != nullptr);
    if (c.line) {
      EXPECT_EQ(lines.front(), c.line);
    }
    EXPECT_NE(read_file(settings_file()).find("\"auto_start_defaulted\": true"), std::string::npos);
    running.reset();
  }
}

TEST_F(SetupStepTest, FirstStartWritesTheAutostartEntryOfThisExecutable) {
  start(xdg_auto_start(platform.process_control));
  const auto entry = config_dir() / "autostart/com.parlix.app.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_NE(read_file(entry).find("Exec=\"/opt/parlix/bin/parlix\""), std::string::npos) << read_file(entry);
  EXPECT_EQ(call("get_auto_start").value(), true);

  // Turned off by the user, it stays off at the next start.
  EXPECT_EQ(call("set_auto_start", {{"enabled", false}}).value(), nullptr);
  running.reset();
  start(xdg_auto_start(platform.process_control));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(SetupStepTest, ThePageAndTheAppNotifyThroughTheDesktopNotifier) {
  start();
  EXPECT_EQ(call("notify_system", {{"title", "Parlix"}, {"body", "Taal: EN"}}).value(), nullptr);
  running->app().notify("Parlix — Samenvatting klaar", "De samenvatting staat klaar.");
  EXPECT_EQ(notifier().shown(), (std::vector<platform::fake::ShownNotification>{
                                    {"Parlix", "Taal: EN"},
                                    {"Parlix — Samenvatting klaar", "De samenvatting staat klaar."},
                                }));
}

TEST_F(SetupStepTest, RestartFinishesTheRecordingThenStartsTheSameCommandAnew) {
  const auto folder = root() / "sessions";
  settings::Settings s;
  s.auto_start_defaulted = true;
  s.storage_path = folder.string();
  save(s);
  std::atomic<int> loop_ends = 0;
  start(std::nullopt, std::make_shared<restart::Restart>([&] { ++loop_ends; }));
  ASSERT_EQ(call("toggle_recording").value(), true);
  const auto session_file = [&](std::string_view extension) -> std::optional<std::filesystem::path> {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.path().extension() == extension) return entry.path();
    return std::nullopt;
  };
  // Some audio in the MP3 before the restart.
  ASSERT_TRUE(eventually([&] {
    const auto mp3 = session_file(".mp3");
    std::error_code ec;
    return mp3 && std::filesystem::file_size(*mp3, ec) > 8'000;
  }));
  EXPECT_EQ(call("restart_app").value(), nullptr);
  EXPECT_EQ(loop_ends, 1);
  EXPECT_EQ(call("restart_app").value(), nullptr);
  EXPECT_EQ(loop_ends, 1) << "a second request changes nothing";

  // What the run loop's end does next; the name goes only once the session is finished.
  std::optional<std::string> transcript_at_release;
  const std::vector<std::string> arguments{"parlix", "--hidden"};
  const std::string why = restart_in_place(std::move(running), process(), arguments, [&] {
    const auto md = session_file(".md");
    transcript_at_release = md ? read_file(*md) : "";
  });
  EXPECT_EQ(why, "the fake process cannot be replaced");
  ASSERT_TRUE(transcript_at_release);
  EXPECT_TRUE(transcript_at_release->starts_with("---\nduration: ")) << *transcript_at_release;
  const auto mp3 = session_file(".mp3");
  ASSERT_TRUE(mp3);
  const auto probe = testing::probe_audio(*mp3);
  ASSERT_TRUE(probe) << "the MP3 was not finished";
  EXPECT_GT(probe->duration, 0.3);
  ASSERT_EQ(process().replacements().size(), 1u);
  EXPECT_EQ(process().replacements()[0].executable, "/opt/parlix/bin/parlix");
  EXPECT_EQ(process().replacements()[0].arguments, arguments);
}

// Quit, SIGTERM and restart each reach shut_down and then the end of the running app: a
// recording whose last piece never comes back is waited for once, within the one bound, and
// the thread left running finds the app's outlets cut (the sanitizer pass runs this).
TEST_F(SetupStepTest, ShutDownWaitsForARunningRecordingOnceWithinItsBound) {
  const auto folder = root() / "sessions";
  settings::Settings s;
  s.auto_start_defaulted = true;
  s.storage_path = folder.string();
  save(s);
  // A speech service that takes the last piece and never answers (until it goes).
  auto silent = std::make_unique<testing::FakeHttpServer>();
  testing::Reply never = testing::Reply::json(R"({"text":"late"})");
  never.delay = 10min;
  silent->on("POST", "/openai/v1/audio/transcriptions", never);
  testing::ScopedHosts hosts_here(silent->base_url());
  start();
  ASSERT_TRUE(call("store_api_key", {{"vendor", "groq"}, {"apiKey", "gsk_test_key_0123456789"}}));
  ASSERT_EQ(call("toggle_recording").value(), true);
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.path().extension() == ".mp3" && std::filesystem::file_size(entry.path(), ec) > 8'000) return true;
    return false;
  }));
  clear_log();
  const auto state = running->app_state();
  EXPECT_FALSE(running->shut_down(300ms));
  EXPECT_FALSE(running->shut_down()) << "answered again without a second wait";
  running.reset();
  const std::string log = all_log();
  const auto count = [&](std::string_view line) {
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[SETUP] finishing the running recording before exit"), 1u) << log;
  EXPECT_EQ(count("[SETUP] the recording did not finish within"), 1u) << log;
  // The service goes: the thread left running finishes the session over cut outlets.
  silent.reset();
  EXPECT_TRUE(state->stop_and_finish(30s));
}

TEST_F(SetupStepTest, UnreadableSettingsFileIsNeverReplaced) {
  const std::string broken = "{ \"language\": \"nl\", ";
  write_file("home/.config/parlix/config.json", broken);
  FakeAutoStart auto_start;
  start(auto_start.seam());
  EXPECT_EQ(read_file(settings_file()), broken);
  // The run goes on with the defaults.
  EXPECT_EQ(lang_state::CURRENT_LANG().current(), "en");
  EXPECT_NE(all_log().find("[SETUP] Lang toggle hotkey: 'Cmd+Shift'"), std::string::npos);
}

// A save cut short by a kill leaves its temporary file behind, and a killed run its private
// folder; the next start removes those of config.json, of both lists and of ended runs, and the
// files themselves and a live run's folder stay as they were.
TEST_F(SetupStepTest, LeftoversOfRunsCutShortAreRemovedAtStart) {
  settings::Settings s;
  s.storage_path = (root() / "store").string();
  save(s);
  write_file("store/dictionary.json", R"(["kept"])");
  const std::filesystem::path leftovers[] = {settings_file().string() + ".tmp", root() / "store/dictionary.json.tmp",
                                             root() / "store/checklists.json.tmp",
                                             root() / "runs/parlix-ab12CD/.owner.lock"};
  for (const auto& leftover : leftovers) write_file(leftover.lexically_relative(root()), "[\n  \"cut sh");
  auto live = PrivateTempDir::create(root() / "runs");
  ASSERT_TRUE(live.has_value());
  start();
  for (const auto& leftover : leftovers) EXPECT_FALSE(std::filesystem::exists(leftover)) << leftover;
  EXPECT_FALSE(std::filesystem::exists(root() / "runs/parlix-ab12CD"));
  EXPECT_TRUE(std::filesystem::exists(live->path()));
  EXPECT_NE(all_log().find("[SETUP] Removed 1 temporary folder(s) of ended runs"), std::string::npos) << all_log();
  EXPECT_EQ(read_file(root() / "store/dictionary.json"), R"(["kept"])");
  EXPECT_EQ(settings::SettingsFile(config_dir(), platform.credentials).load_settings()->storage_path, s.storage_path);
}

TEST_F(SetupStepTest, HotkeysReachTheirWorkersAndTheTrayFollows) {
  settings::Settings s;
  s.language = "nl";
  s.translate_language = "en";
  s.auto_start_defaulted = true;
  save(s);
  start();
  EXPECT_EQ(lang_state::CURRENT_LANG().snapshot().lang_b, "en");
  EXPECT_EQ(lang_state::CURRENT_LANG().current(), "nl");
  ASSERT_TRUE(eventually([&] { return surface.item->title() == "NL" && !surface.item->menu().empty(); }));
  EXPECT_EQ(surface.item->menu()[2].id, "toggle");
  EXPECT_EQ(surface.item->menu()[2].label, "Start opname");

  // Language toggle (Cmd+Shift alone): the shared language, the tray and the page hear of it.
  keys().modifiers({.cmd = true, .shift = true});
  keys().modifiers({});
  ASSERT_TRUE(eventually([&] { return events().size() == 1; }));
  EXPECT_EQ(lang_state::CURRENT_LANG().current(), "en");
  ASSERT_TRUE(eventually([&] { return surface.item->title() == "EN"; }));

  // Re-paste (Cmd+Ctrl alone) pastes the last dictated text.
  running->last_dictation().set("hallo wereld");
  keys().modifiers({.cmd = true, .ctrl = true});
  keys().modifiers({});
  ASSERT_TRUE(eventually([&] { return paste().pasted() == std::vector<std::string>{"hallo wereld"}; }));

  // The toggle hotkey (Alt+R: key code 15) and the tray's items.
  keys().key(15, {.option = true}, true);
  keys().key(15, {.option = true}, false);
  main_thread.post([&] {
    surface.choose("toggle");
    surface.choose("settings");
    surface.choose("quit");
  });
  ASSERT_TRUE(eventually([&] { return surface.quits == 1; }));
  EXPECT_EQ(surface.shown, 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"language-changed \"en\"", "hotkey-toggle null", "hotkey-toggle null",
                                                "open-settings null"}));
}

}  // namespace
}  // namespace parlix::app::setup
