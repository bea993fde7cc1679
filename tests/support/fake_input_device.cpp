/*
 * Sets up key bitsets, a mutex-guarded table of device facts, and FIFOs that carry raw input_event
 * structs. A test puts facts in the table under a file name, makes a FakeDevice at a path of that
 * name and writes events for the reader to pick up. The two sides are independent: removing a FIFO
 * leaves its table entry, and forgetting an entry leaves the FIFO.
 */
#include "support/fake_input_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace parlix::testing {

namespace fs = std::filesystem;
using platform::InputDeviceFacts;
using platform::InputKeyBits;

InputKeyBits key_bits(std::initializer_list<unsigned> codes) {
  InputKeyBits b;
  for (unsigned c : codes) b.set(c);
  return b;
}

InputKeyBits keyboard_bits() {
  InputKeyBits b;
  // Codes 1 to 88 take in both Shifts and the left Ctrl and Alt; the modifiers added below lie
  // above that range.
  for (unsigned c = KEY_ESC; c <= KEY_F12; ++c) b.set(c);
  b |= key_bits({KEY_LEFTMETA, KEY_RIGHTMETA, KEY_RIGHTALT, KEY_RIGHTCTRL});
  return b;
}

void TableQuery::set(const std::string& file, InputDeviceFacts facts) {
  std::lock_guard lock(mutex_);
  facts_[file] = std::move(facts);
}

void TableQuery::forget(const std::string& file) {
  std::lock_guard lock(mutex_);
  facts_.erase(file);
}

void TableQuery::set_held(InputKeyBits held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

std::optional<InputDeviceFacts> TableQuery::describe(int, std::string_view file) const {
  std::lock_guard lock(mutex_);
  auto it = facts_.find(std::string(file));
  if (it == facts_.end()) return std::nullopt;
  return it->second;
}

std::optional<InputKeyBits> TableQuery::held_keys(int) const {
  std::lock_guard lock(mutex_);
  return held_;
}

void write_input_event(int fd, unsigned type, unsigned code, int value) {
  input_event event{};
  event.type = static_cast<std::uint16_t>(type);
  event.code = static_cast<std::uint16_t>(code);
  event.value = value;
  ASSERT_EQ(write(fd, &event, sizeof event), ssize_t(sizeof event));
}

FakeDevice::FakeDevice(fs::path path) : path_(std::move(path)) {
  if (mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
  // On Linux, O_RDWR opens a FIFO at once with no peer; a write-only non-blocking open would fail
  // with ENXIO until a reader came.
  fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

FakeDevice::~FakeDevice() {
  close_writer();
  remove();
}

void FakeDevice::key(unsigned code, int value) {
  send(EV_KEY, code, value);
  send(EV_SYN, SYN_REPORT, 0);
}

void FakeDevice::send(unsigned type, unsigned code, int value) { write_input_event(fd_, type, code, value); }

void FakeDevice::close_writer() {
  // The reset to -1 lets the destructor run after an explicit close without closing a reused
  // descriptor.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void FakeDevice::remove() {
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace parlix::testing
