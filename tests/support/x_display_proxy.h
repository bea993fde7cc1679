#pragma once
// An X display of a test's own that passes its connections on to the real one (DISPLAY) until
// it is told to stop answering new ones: it then takes each new connection and says nothing on
// it, as a hung X server does, while the connections made before go on working. It listens on
// an abstract socket, so it leaves no file behind.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace parlix::testing {

class XDisplayProxy {
 public:
  // Listens on a free display number, passing on to the display DISPLAY names now; check
  // listening().
  XDisplayProxy();
  ~XDisplayProxy();
  XDisplayProxy(const XDisplayProxy&) = delete;
  XDisplayProxy& operator=(const XDisplayProxy&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  std::string name() const;  // ":N"
  // New connections from now on are taken and never answered.
  void stop_answering() { answering_ = false; }
  // The unanswered connections are closed (the connects on them fail) and new ones are passed
  // on again.
  void answer_again();
  // The connections taken and left unanswered so far.
  std::size_t unanswered() const;

 private:
  void accept_loop();
  void relay(int client);

  int real_ = -1;
  int number_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> answering_{true};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<int> held_;      // unanswered connections
  std::vector<int> open_fds_;  // every relayed socket, closed at the end
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace parlix::testing
