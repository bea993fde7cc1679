/*
 * Keeps one Wayland connection with a thread of its own that dispatches events and runs tasks
 * handed over by other threads. create() connects, binds the globals and learns the keymap while
 * still on the caller's thread, then starts loop(). run() queues a task and wakes the loop through
 * an eventfd; the loop runs it, sends a sync behind it, and the sync's answer fulfils the promise
 * that run() waits on. The mutex guards the keymap, the task queue and the two end flags; the list
 * of unanswered syncs belongs to the thread and needs no lock.
 */
#include "platform/linux/wayland_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <wayland-client.h>

#include "base/log.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace parlix::platform {
namespace {

// A compositor answers a sync at once; this bound is for one that hangs.
constexpr auto kAnswerWait = std::chrono::seconds(5);
// The seat version in which wl_keyboard gained its repeat event, the last of the six handlers
// given below.
constexpr std::uint32_t kSeatVersion = 4;
// Version 2 is the one that adds the primary selection.
constexpr std::uint32_t kDataControlVersion = 2;

// libwayland aborts when an event arrives whose listener entry is null, so the unused keyboard
// events need empty handlers.
void noop_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void noop_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void noop_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void noop_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void noop_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

}  // namespace

void WaylandConnection::on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                                  std::uint32_t version) {
  auto* self = static_cast<WaylandConnection*>(data);
  // Only the first seat announced is bound; later ones are passed over.
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
    self->seat_ =
        static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kSeatVersion)));
    static const wl_seat_listener listener{on_capabilities, on_seat_name};
    wl_seat_add_listener(self->seat_, &listener, self);
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    // Binding above the announced version is a protocol error, hence the smaller of the two: a
    // compositor at 1 is bound at 1, one at 3 is bound at 2.
    self->data_control_version_ = std::min(version, kDataControlVersion);
    self->data_control_ = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, self->data_control_version_));
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    self->virtual_keyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}

void WaylandConnection::on_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* self = static_cast<WaylandConnection*>(data);
  // Capabilities are sent again whenever they change, so the check keeps a second keyboard object
  // from being made.
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->keyboard_) {
    self->keyboard_ = wl_seat_get_keyboard(seat);
    static const wl_keyboard_listener listener{on_keymap, noop_enter,     noop_leave,
                                               noop_key,  noop_modifiers, noop_repeat};
    wl_keyboard_add_listener(self->keyboard_, &listener, self);
  }
}

// Called on the creating thread during create() and on the connection's thread afterwards. Each
// new keymap replaces the last, which is how a switch of layout reaches keymap().
void WaylandConnection::on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  auto* self = static_cast<WaylandConnection*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      // The text ends with a NUL that is counted in the size.
      std::string text(static_cast<const char*>(mapped), strnlen(static_cast<const char*>(mapped), size));
      munmap(mapped, size);
      std::lock_guard lock(self->mutex_);
      self->keymap_ = std::move(text);
      self->keymap_came_.notify_all();
    }
  }
  // The descriptor is ours once the event is delivered, so it is closed on every path, also for a
  // format that is not read.
  close(fd);
}

// On an early return the destructor runs on the half-built object, so it has to cope with a null
// display, no thread and no wake descriptor. A seat without a keyboard is no failure: the keymap
// just stays empty.
std::expected<std::shared_ptr<WaylandConnection>, std::string> WaylandConnection::create() {
  std::shared_ptr<WaylandConnection> self(new WaylandConnection());
  self->display_ = wl_display_connect(nullptr);
  if (!self->display_) return std::unexpected(std::string("no Wayland display to connect to"));
  self->registry_ = wl_display_get_registry(self->display_);
  static const wl_registry_listener listener{on_global, on_global_remove};
  wl_registry_add_listener(self->registry_, &listener, self.get());
  // The globals, then the seat's capabilities, then the keyboard's keymap.
  for (int i = 0; i < 3; ++i)
    if (wl_display_roundtrip(self->display_) < 0) return std::unexpected(std::string("the Wayland connection failed"));
  if (!self->seat_) return std::unexpected(std::string("the compositor offers no seat"));
  self->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->wake_fd_ < 0) return std::unexpected(std::string("no event descriptor for the Wayland thread"));
  // Started last, so nothing above needs the lock for its own sake. The thread gets a raw pointer
  // because a shared one would keep the object alive and the destructor would never run.
  self->thread_ = std::thread([raw = self.get()] { raw->loop(); });
  return self;
}

// The thread is stopped and joined before any Wayland object is destroyed, since it uses them
// until it ends. The last reference must not be dropped inside a task: the thread would then join
// itself.
WaylandConnection::~WaylandConnection() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  fail_pending();
  if (display_) {
    if (keyboard_) wl_keyboard_destroy(keyboard_);
    if (data_control_) zwlr_data_control_manager_v1_destroy(data_control_);
    if (virtual_keyboards_) zwp_virtual_keyboard_manager_v1_destroy(virtual_keyboards_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::string WaylandConnection::keymap() const {
  std::lock_guard lock(mutex_);
  return keymap_;
}

// Returns as soon as a keymap is there or the connection is lost, so a dead connection does not
// use up the whole limit. The keymap is never cleared, so once one came this returns true at once.
bool WaylandConnection::wait_for_keymap(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return keymap_came_.wait_for(lock, limit, [this] { return !keymap_.empty() || lost_; }) && !keymap_.empty();
}

std::expected<void, std::string> WaylandConnection::run(std::function<void()> task) {
  // Shared between the caller and the queue: when the wait below times out, a late answer still
  // finds a living promise. The task is not withdrawn by a timeout and may still run.
  auto answered = std::make_shared<std::promise<bool>>();
  auto future = answered->get_future();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that guards the push. The loop sets lost_ before it empties the
    // queue for the last time, so no task can slip in behind that and wait for nothing.
    if (lost_ || stopping_) return std::unexpected(std::string("the Wayland connection was lost"));
    tasks_.push_back({std::move(task), answered});
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  if (future.wait_for(kAnswerWait) != std::future_status::ready)
    return std::unexpected(std::string("the compositor did not answer"));
  if (!future.get()) return std::unexpected(std::string("the Wayland connection was lost"));
  return {};
}

void WaylandConnection::on_sync_done(void* data, wl_callback* callback, std::uint32_t) {
  // The pointer is to an element of in_flight_; a std::list keeps it valid while other elements
  // come and go.
  auto* answer = static_cast<InFlight*>(data);
  answer->answered->set_value(true);
  wl_callback_destroy(callback);
  auto& list = answer->owner->in_flight_;
  list.remove_if([answer](const InFlight& each) { return &each == answer; });
}

void WaylandConnection::run_tasks() {
  static const wl_callback_listener listener{on_sync_done};
  std::deque<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    // Taken out in one swap so that the bodies run without the lock: a task may then call
    // keymap(), and other threads can queue more meanwhile.
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    task.body();
    // Requests are handled in order, so the answer to this sync proves the task's own requests
    // were handled. Two queued tasks go out as A, sync A, B, sync B, and each caller is released
    // by its own sync.
    wl_callback* sync = wl_display_sync(display_);
    in_flight_.push_back({this, sync, task.answered});
    wl_callback_add_listener(sync, &listener, &in_flight_.back());
  }
}

void WaylandConnection::fail_pending() {
  std::deque<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.answered->set_value(false);
}

void WaylandConnection::loop() {
  pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    {
      // Tested before a read is prepared, so leaving here has no read to cancel.
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
    // Sends what the last round's tasks and handlers wrote; without it their requests could sit in
    // the buffer while poll() sleeps.
    wl_display_flush(display_);
    if (poll(fds, 2, -1) < 0) {
      // Each successful prepare must be paired with a read or a cancel, or other readers of this
      // display would block.
      wl_display_cancel_read(display_);
      continue;
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (wl_display_read_events(display_) < 0) break;
    } else {
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // One read resets the counter however many callers wrote to it. It comes before the queue is
      // taken: a task added later writes again and wakes the next poll.
      [[maybe_unused]] auto n = read(wake_fd_, &count, sizeof count);
      run_tasks();
    }
  }
  bool lost = false;
  {
    std::lock_guard lock(mutex_);
    lost = !stopping_;
    lost_ = true;
    keymap_came_.notify_all();
  }
  if (lost) log::line("PASTE", "The Wayland connection was lost (error {})", wl_display_get_error(display_));
  // These tasks were sent but their answers can no longer come; their callers are released with a
  // failure rather than left to time out.
  for (auto& answer : in_flight_) {
    wl_callback_destroy(answer.callback);
    answer.answered->set_value(false);
  }
  in_flight_.clear();
  fail_pending();
}

}  // namespace parlix::platform
