#pragma once
// Keeps the tray item in step with the core: rebuilds its menu from the settings, sets its
// title and tooltip from the tray language, and follows the core's events (tray_state.h).
// Every change reaches the item on the main thread, in the order asked; without an item (no
// tray host on the desktop) the same calls only keep the state.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/bridge/event_emitter.h"
#include "app/main_thread.h"
#include "app/tray/tray_icon.h"
#include "app/tray/tray_menu.h"
#include "app/tray/tray_state.h"
#include "library/settings.h"

namespace parlix::tray {

// The tray item of the desktop; main thread only.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void set_menu(const std::vector<MenuEntry>& entries) = 0;
  virtual void set_title(std::string_view title) = 0;
  virtual void set_tooltip(std::string_view tooltip) = 0;
  virtual void set_icon(const IconImage& image) = 0;
};

class TrayController {
 public:
  // load_settings: the settings record, the defaults when it cannot be read; called on the
  // main thread at every menu rebuild.
  TrayController(app::MainThread& main_thread, app::EventEmitter& emitter,
                 std::function<settings::Settings()> load_settings);
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Main thread only; null when the desktop has no tray host.
  void attach(std::shared_ptr<TrayItem> item);

  // Redraws the icon about eight times a second while it moves (recording or listening with
  // sound); otherwise the thread sleeps until the mode or the level changes, and an icon that
  // did not change is never drawn again. Until the controller goes.
  void start_animation();

  // Any thread; return at once.
  void refresh_menu(bool recording);
  // Which keys the menu may name (tray_menu.h); named until told otherwise. Takes effect at the
  // next refresh_menu.
  void set_shortcut_keys(ShortcutKeys keys) { shortcut_keys_.store(keys); }
  void update_language(std::string_view code);
  // Idle mode, the idle icon and tooltip.
  void reset() {
    apply(state_->animation.reset());
    note_change();
  }

  const LanguageCache& language() const { return state_->language; }
  const TrayAnimation& animation() const { return state_->animation; }

 private:
  struct State {
    LanguageCache language;
    TrayAnimation animation{language};
    std::shared_ptr<TrayItem> item;  // touched on the main thread only
  };
  void apply(TrayChange change);
  // Wakes the animation when the mode or the level differs from what it last saw.
  void note_change();

  app::MainThread& main_thread_;
  app::EventEmitter& emitter_;
  std::function<settings::Settings()> load_settings_;
  std::atomic<ShortcutKeys> shortcut_keys_{ShortcutKeys::named};
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<app::EventEmitter::ListenerId> listeners_;
  // What wakes the animation: a count of the changes of mode and level.
  std::mutex change_mutex_;
  std::condition_variable_any changed_;
  std::uint64_t changes_ = 0;     // guarded by change_mutex_
  Mode noted_mode_ = Mode::idle;  // guarded by change_mutex_
  float noted_level_ = 0.0f;      // guarded by change_mutex_
  std::jthread animation_;
};

}  // namespace parlix::tray
