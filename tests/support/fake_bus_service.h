#pragma once
// A service on the session bus for tests: it owns a well-known name on a bus connection of its
// own and exports interfaces at one object path, answered on a thread of its own (with its
// own main context), so the code under test may call it from any thread, its own GLib loop
// included. The name is released when the object goes.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace parlix::testing {

class FakeBusService {
 public:
  // `xml` describes the interfaces (one or more), all answered through `vtable`, whose calls get
  // `user_data` and run on the service's thread. Returns once the name is owned or could not be.
  FakeBusService(std::string name, std::string path, std::string xml, const GDBusInterfaceVTable& vtable,
                 void* user_data);
  ~FakeBusService();
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  bool owned() const;
  // Emits a signal of the interface from the service's object path (or `path`) to every
  // listener (or to `destination` alone, a unique name, as portals answer a request);
  // `parameters` (a floating reference is taken) must match the signal's type. False without a
  // bus.
  bool emit_signal(const char* interface, const char* member, GVariant* parameters, const char* path = nullptr,
                   const char* destination = nullptr);

 private:
  enum class State { starting, owned, lost };
  void serve();
  void set_state(State state);

  std::string name_, path_, xml_;
  GDBusInterfaceVTable vtable_;
  void* user_data_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // while the service runs
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace parlix::testing
