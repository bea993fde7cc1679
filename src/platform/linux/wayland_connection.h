#pragma once
// A Wayland connection of the paste backend's own, beside GTK's: the globals it needs (the
// seat, wlr-data-control, the wlroots virtual keyboard manager), the user's keymap as the
// compositor hands it to keyboards, and a thread that dispatches its events.
//
// The Wayland objects are touched on the connection's thread only: run() takes a task there.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct wl_callback;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;

namespace parlix::platform {

class WaylandConnection {
 public:
  // Connects to WAYLAND_DISPLAY and waits for the globals and the seat's keymap.
  static std::expected<std::shared_ptr<WaylandConnection>, std::string> create();
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  // Runs the task on the connection's thread, then waits until the compositor has handled
  // every request sent so far (and the events it sent before are dispatched). Fails when the
  // connection is lost or the compositor does not answer in time.
  std::expected<void, std::string> run(std::function<void()> task);

  // On the connection's thread (inside a task) only.
  wl_seat* seat() const { return seat_; }
  zwlr_data_control_manager_v1* data_control() const { return data_control_; }
  std::uint32_t data_control_version() const { return data_control_version_; }
  zwp_virtual_keyboard_manager_v1* virtual_keyboards() const { return virtual_keyboards_; }

  // From any thread: what the compositor offers (fixed after create()) and the latest keymap
  // (XKB text; empty before the compositor sent one).
  bool has_data_control() const { return data_control_ != nullptr; }
  bool has_virtual_keyboard() const { return virtual_keyboards_ != nullptr; }
  std::string keymap() const;
  // Waits up to `limit` until the seat has shown this connection a keyboard (its keymap came):
  // the seat had none, and a keyboard was just made. False when none came.
  bool wait_for_keymap(std::chrono::milliseconds limit) const;

 private:
  struct Task {
    std::function<void()> body;
    std::shared_ptr<std::promise<bool>> answered;
  };
  // A sync sent after a task, waiting for the compositor's answer (the thread's own list).
  struct InFlight {
    WaylandConnection* owner;
    wl_callback* callback;
    std::shared_ptr<std::promise<bool>> answered;
  };
  WaylandConnection() = default;
  static void on_sync_done(void* data, wl_callback* callback, std::uint32_t);
  void loop();
  void run_tasks();
  void fail_pending();

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version);
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static void on_capabilities(void* data, wl_seat* seat, std::uint32_t caps);
  static void on_seat_name(void*, wl_seat*, const char*) {}
  static void on_keymap(void* data, wl_keyboard* keyboard, std::uint32_t format, int fd, std::uint32_t size);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  zwlr_data_control_manager_v1* data_control_ = nullptr;
  std::uint32_t data_control_version_ = 0;
  zwp_virtual_keyboard_manager_v1* virtual_keyboards_ = nullptr;
  int wake_fd_ = -1;
  std::list<InFlight> in_flight_;

  mutable std::mutex mutex_;
  mutable std::condition_variable keymap_came_;
  std::string keymap_;
  std::deque<Task> tasks_;
  bool lost_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace parlix::platform
