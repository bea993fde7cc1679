#pragma once
// The main-thread queue over GLib's default main context: one idle source per burst of posts
// drains the ordered queue on the thread that runs the loop.
#include <memory>

#include "app/main_thread.h"

namespace parlix::app::gtk {

class GlibMainQueue final : public MainThread {
 public:
  GlibMainQueue();
  ~GlibMainQueue() override;
  void post(MainJob job) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace parlix::app::gtk
