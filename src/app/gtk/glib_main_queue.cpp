#include "app/gtk/glib_main_queue.h"

#include <glib.h>

namespace parlix::app::gtk {

// Shared with the idle sources, so a source that fires after the queue is gone finds it alive.
struct GlibMainQueue::State {
  SerialQueue queue;
  explicit State(std::function<void()> wake) : queue(std::move(wake)) {}
};

namespace {

gboolean drain_once(gpointer data) {
  (*static_cast<std::shared_ptr<SerialQueue>*>(data))->drain();
  return G_SOURCE_REMOVE;
}

}  // namespace

GlibMainQueue::GlibMainQueue() {
  auto holder = std::make_shared<std::weak_ptr<State>>();
  state_ = std::make_shared<State>([holder] {
    auto state = holder->lock();
    if (!state) return;
    auto* keep = new std::shared_ptr<SerialQueue>(state, &state->queue);
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_once, keep,
                    [](gpointer data) { delete static_cast<std::shared_ptr<SerialQueue>*>(data); });
  });
  *holder = state_;
}

GlibMainQueue::~GlibMainQueue() = default;

void GlibMainQueue::post(MainJob job) { state_->queue.post(std::move(job)); }

}  // namespace parlix::app::gtk
