/*
 * Checks that language changes, menu refreshes and emitted events become calls on the tray item,
 * made on the main thread and in order. ManualMainThread holds the controller's jobs until drain()
 * runs them, and RecordingItem writes each call down as text, so a test compares the log before
 * and after draining.
 */
#include "app/tray/tray_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "support/eventually.h"

namespace parlix::tray {
namespace {

// Runs posted jobs only when the test drains it, as a main loop would.
struct ManualMainThread final : app::MainThread {
  // Guarded by the mutex, since the controller posts from whichever thread a change or an
  // animation frame comes from.
  std::vector<app::MainJob> jobs;
  std::mutex mutex;
  std::condition_variable posted;
  void post(app::MainJob job) override {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    posted.notify_all();
  }
  // Until a job is waiting or the deadline passes.
  void wait_for_job(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping and after each wake-up, so a job posted earlier is
    // not missed and a spurious wake-up does not end the wait.
    posted.wait_until(lock, deadline, [&] { return !jobs.empty(); });
  }
  void drain() {
    // The jobs are taken out under the lock and run without it, so a job may post another one
    // without a deadlock. That one waits for the next drain().
    std::vector<app::MainJob> now;
    {
      std::lock_guard lock(mutex);
      now.swap(jobs);
    }
    for (auto& job : now) job();
  }
};

struct RecordingItem final : TrayItem {
  std::vector<std::string> calls;
  std::vector<std::string> shortcut_lines;  // each menu's
  void set_menu(const std::vector<MenuEntry>& entries) override {
    // Entry 2 is the one that starts or stops recording, and entry 3 is the shortcuts line. at()
    // throws if a menu is too short to have them.
    calls.push_back("menu " + entries.at(2).label);
    shortcut_lines.push_back(entries.at(3).label);
  }
  void set_title(std::string_view title) override { calls.push_back("title " + std::string(title)); }
  void set_tooltip(std::string_view tooltip) override { calls.push_back("tooltip " + std::string(tooltip)); }
  void set_icon(const IconImage& image) override {
    // Only the brand icon drawn with both values at zero counts as idle; any other image is logged
    // as a plain icon.
    calls.push_back(image == render_brand_icon(0.0f, 0.0f) ? "idle icon" : "icon");
  }
};

TEST(TrayController, ChangesReachTheItemOnTheMainThreadInOrder) {
  ManualMainThread main;
  app::EventEmitter emitter;
  settings::Settings s;
  s.language = "fr";
  TrayController tray(main, emitter, [&] { return s; });
  auto item = std::make_shared<RecordingItem>();
  tray.attach(item);

  // The changes come from a second thread, which is joined before the log is read, so the order is
  // fixed.
  std::thread([&] {
    tray.update_language("de");
    tray.refresh_menu(true);
    emitter.emit("recording-time", 61);
    emitter.emit("mic-level", 0.25);
    emitter.emit("session-complete", nullptr);
  }).join();
  // attach() sets this first tooltip directly; the later calls are still queued.
  EXPECT_EQ(item->calls, std::vector<std::string>{"tooltip Parlix"}) << "nothing before the main thread runs";
  main.drain();
  // The title and tooltips follow update_language("de"), while the menu follows the settings'
  // French. 61 seconds are shown as 01:01, and the microphone level by itself adds no call.
  EXPECT_EQ(item->calls, (std::vector<std::string>{
                             "tooltip Parlix", "title DE", "tooltip Parlix \u2014 DE", "menu Arrêter l'enregistrement",
                             "tooltip Parlix \u2014 Recording 01:01 (DE)", "idle icon", "tooltip Parlix \u2014 DE"}));
  EXPECT_EQ(tray.animation().mode(), Mode::idle);
}

// The shortcuts line follows what the setup found of the hotkeys, from the next menu on.
TEST(TrayController, ShortcutsLineSaysWhenNoShortcutWorks) {
  ManualMainThread main;
  app::EventEmitter emitter;
  settings::Settings s;
  s.language = "en";
  TrayController tray(main, emitter, [&] { return s; });
  auto item = std::make_shared<RecordingItem>();
  tray.attach(item);
  tray.refresh_menu(false);
  // Setting the keys builds no menu: three refreshes give three lines.
  tray.set_shortcut_keys(ShortcutKeys::not_set);
  tray.refresh_menu(false);
  tray.set_shortcut_keys(ShortcutKeys::named);
  tray.refresh_menu(true);
  main.drain();
  EXPECT_EQ(item->shortcut_lines,
            (std::vector<std::string>{"PTT: Super+Alt  |  Toggle: Alt+R", "PTT: not set  |  Toggle: not set",
                                      "PTT: Super+Alt  |  Toggle: Alt+R"}));
}

TEST(TrayController, WithoutATrayHostOnlyTheStateIsKept) {
  ManualMainThread main;
  app::EventEmitter emitter;
  TrayController tray(main, emitter, [] { return settings::Settings{}; });
  // A null item stands for a desktop without a tray. Changes then have nothing to draw on, but the
  // language and the mode must still be updated.
  tray.attach(nullptr);
  tray.update_language("en");
  tray.refresh_menu(false);
  emitter.emit("ptt-status", "recording");
  main.drain();
  EXPECT_EQ(tray.language().upper(), "EN");
  EXPECT_EQ(tray.animation().mode(), Mode::listening);
}

TEST(TrayController, AnimationDrawsWhileRecordingOnly) {
  ManualMainThread main;
  app::EventEmitter emitter;
  TrayController tray(main, emitter, [] { return settings::Settings{}; });
  auto item = std::make_shared<RecordingItem>();
  tray.attach(item);
  tray.start_animation();
  main.drain();
  EXPECT_EQ(item->calls, std::vector<std::string>{"tooltip Parlix"}) << "idle: nothing drawn";
  emitter.emit("recording-time", 1);
  emitter.emit("mic-level", 1.0);
  // The animation draws on its own thread; wait until a frame has reached the main thread.
  const auto drawn = [&] { return std::find(item->calls.begin(), item->calls.end(), "icon") != item->calls.end(); };
  // Each round waits up to a second for a job and then drains on this thread. The log is thus
  // written and read by one thread and needs no lock.
  EXPECT_TRUE(testing::wait_until("a frame drawn on the main thread", drawn, [&] {
    main.wait_for_job(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    main.drain();
  }));
}

}  // namespace
}  // namespace parlix::tray
