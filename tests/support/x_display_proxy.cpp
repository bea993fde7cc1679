/*
 * Relays X connections byte for byte between an abstract Unix socket and the real display's
 * socket. One acceptor thread polls the listening socket and a wake pipe, and either parks a new
 * client unanswered or starts a relay thread for it, which connects to the real display and copies
 * both ways. The mutex guards the descriptor lists that these threads share with the test's
 * thread. Relayed sockets are only shut down while relays may run and are closed after the joins,
 * so a descriptor number cannot be reused under a running relay.
 */
#include "support/x_display_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace parlix::testing {
namespace {

// The socket of display `number`, abstract (as the X libraries try first on Linux) or on the
// file system.
sockaddr_un display_address(int number, bool abstract, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = fmt::format("/tmp/.X11-unix/X{}", number);
  // An abstract name begins with a zero byte, so the path is copied from index 1. Its length must
  // be exact, with no terminator counted, because every byte is part of the name. For display 5
  // the path has 17 bytes, and both forms add 18: 1 + 17 abstract, 17 + 1 on the file system.
  const std::size_t at = abstract ? 1 : 0;
  std::memcpy(address.sun_path + at, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
  return address;
}

// The real display's number, from DISPLAY (":M" or ":M.S"); -1 for any other form.
int real_display_number() {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return -1;
  // atoi stops at the dot, so ":1.0" gives 1.
  return std::atoi(display + 1);
}

int connect_to_display(int number) {
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const auto address = display_address(number, abstract, length);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// Copies what is there from one socket to the other; false once either end closed.
bool pass_on(int from, int to) {
  char buffer[65536];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  // A write may take fewer bytes than offered, so the rest is sent from where it stopped.
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

XDisplayProxy::XDisplayProxy() : real_(real_display_number()) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  // The process id spreads the starting points of concurrent tests: id 1234 starts at 634 and
  // tries up to 733.
  for (int n = 600 + ::getpid() % 300, tries = 0; tries < 100; ++n, ++tries) {
    // A socket file marks the number as taken even if its abstract name is free; a taken abstract
    // name makes the bind fail instead.
    if (::access(fmt::format("/tmp/.X11-unix/X{}", n).c_str(), F_OK) == 0) continue;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const auto address = display_address(n, true, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0) {
      number_ = n;
      listen_fd_ = fd;
      break;
    }
    ::close(fd);
  }
  if (listen_fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
}

XDisplayProxy::~XDisplayProxy() {
  stopping_ = true;
  // Closing the pipe's end wakes the acceptor.
  if (wake_[1] >= 0) ::close(std::exchange(wake_[1], -1));
  // Only the acceptor adds to relays_, so once it is joined the list can be walked without the
  // lock.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // The lock must be released before the relays are joined, since a relay takes it to record its
    // server socket.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& relay : relays_) relay.join();
  std::lock_guard lock(mutex_);
  for (int fd : open_fds_) ::close(fd);
  for (int fd : held_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

std::string XDisplayProxy::name() const { return fmt::format(":{}", number_); }

std::size_t XDisplayProxy::unanswered() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void XDisplayProxy::answer_again() {
  // The acceptor tests answering_ under this same lock, so a client is either parked in time to be
  // closed here or relayed.
  std::lock_guard lock(mutex_);
  for (int fd : held_) ::close(fd);
  held_.clear();
  answering_ = true;
}

void XDisplayProxy::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Nothing is ever written to the pipe; closing its write end reports a hangup, which poll
    // delivers unasked.
    if (fds[1].revents) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    if (!answering_) {
      held_.push_back(client);
      continue;
    }
    open_fds_.push_back(client);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void XDisplayProxy::relay(int client) {
  const int server = connect_to_display(real_);
  if (server < 0) return;
  {
    std::lock_guard lock(mutex_);
    open_fds_.push_back(server);
  }
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event leads to a read, not just POLLIN: after a hangup or error the read drains what is
    // left, then returns 0 or less and ends the relay.
    if (fds[0].revents && !pass_on(client, server)) break;
    if (fds[1].revents && !pass_on(server, client)) break;
  }
  // The other end learns of the close; both are closed with the proxy.
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace parlix::testing
