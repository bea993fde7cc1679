/*
 * Turns core events and direct calls into changes of the tray item. An event first updates the
 * shared TrayAnimation, apply then posts the visible part to the main thread, and note_change
 * wakes the drawing thread if mode or level moved. Posted tasks hold their own reference to the
 * state, so one that runs after the controller has gone still finds it.
 */
#include "app/tray/tray_controller.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace parlix::tray {

TrayController::TrayController(app::MainThread& main_thread, app::EventEmitter& emitter,
                               std::function<settings::Settings()> load_settings)
    : main_thread_(main_thread), emitter_(emitter), load_settings_(std::move(load_settings)) {
  for (const std::string_view event : kTrayEvents)
    listeners_.push_back(emitter_.listen(std::string(event), [this](const app::Event& e) {
      apply(state_->animation.on_event(e.name, e.payload_json));
      note_change();
    }));
}

// The listeners capture this, so they are removed before the members they use are destroyed.
TrayController::~TrayController() {
  for (const auto id : listeners_) emitter_.unlisten(id);
  if (animation_.joinable()) {
    animation_.request_stop();
    animation_.join();
  }
}

void TrayController::start_animation() {
  if (animation_.joinable()) return;
  animation_ = std::jthread([this](std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    IconAnimator animator;
    std::unique_lock lock(change_mutex_);
    while (!stop.stop_requested()) {
      // Read before mode and level: a change that arrives while the frame is drawn makes the count
      // differ, and the wait below returns at once.
      const std::uint64_t seen = changes_;
      lock.unlock();
      const float seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
      auto step = animator.step(state_->animation.mode(), state_->animation.level(), seconds);
      if (step.draw) {
        main_thread_.post([state = state_, image = *step.draw] {
          if (state->item) state->item->set_icon(image);
        });
      }
      lock.lock();
      if (step.moving) {
        // The predicate stays false, so a level change cannot cut the interval short; the time-out
        // or a stop request ends it.
        changed_.wait_for(lock, stop, kFrameInterval, [] { return false; });
      } else {
        changed_.wait(lock, stop, [&] { return changes_ != seen; });
      }
    }
  });
}

void TrayController::note_change() {
  const Mode mode = state_->animation.mode();
  const float level = state_->animation.level();
  {
    std::lock_guard lock(change_mutex_);
    if (mode == noted_mode_ && level == noted_level_) return;
    noted_mode_ = mode;
    noted_level_ = level;
    ++changes_;
  }
  changed_.notify_all();
}

void TrayController::attach(std::shared_ptr<TrayItem> item) {
  state_->item = std::move(item);
  if (state_->item) state_->item->set_tooltip(kInitialTooltip);
}

void TrayController::apply(TrayChange change) {
  // A mic-level event returns an empty change, so it costs no task on the main thread.
  if (!change.tooltip && !change.idle_icon) return;
  main_thread_.post([state = state_, change = std::move(change)] {
    if (!state->item) return;
    if (change.idle_icon) state->item->set_icon(render_brand_icon(0.0f, 0.0f));
    if (change.tooltip) state->item->set_tooltip(*change.tooltip);
  });
}

void TrayController::refresh_menu(bool recording) {
  main_thread_.post([state = state_, load = load_settings_, recording, keys = shortcut_keys_.load()] {
    if (!state->item) return;
    state->item->set_menu(build_menu(load(), recording, keys));
  });
}

void TrayController::update_language(std::string_view code) {
  state_->language.set(std::string(code));
  // The language is read when the task runs, so after two quick updates both tasks may show the
  // newer code.
  main_thread_.post([state = state_] {
    if (!state->item) return;
    const std::string upper = state->language.upper();
    state->item->set_title(upper);
    state->item->set_tooltip(idle_tooltip(upper));
  });
}

}  // namespace parlix::tray
