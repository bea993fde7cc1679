#pragma once
// Input devices for the keyboard reader without a kernel device: FIFOs in a test's folder stand
// for the event files (the reader opens them as it opens /dev/input's), and a table answers
// what the kernel's ioctls would, by file name.
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/keys/input_device_keys.h"

namespace parlix::testing {

platform::InputKeyBits key_bits(std::initializer_list<unsigned> codes);
// A whole keyboard: Esc to F12, and the right-hand modifiers and both Super keys.
platform::InputKeyBits keyboard_bits();

// Writes one input event to a device (a FIFO, or a uinput device's file).
void write_input_event(int fd, unsigned type, unsigned code, int value);

// Answers for the FIFOs by file name; a file it does not know is no input device.
class TableQuery final : public platform::InputDeviceQuery {
 public:
  void set(const std::string& file, platform::InputDeviceFacts facts);
  void forget(const std::string& file);
  void set_held(platform::InputKeyBits held);
  std::optional<platform::InputDeviceFacts> describe(int, std::string_view file) const override;
  std::optional<platform::InputKeyBits> held_keys(int) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, platform::InputDeviceFacts> facts_;
  platform::InputKeyBits held_;
};

// A FIFO standing for a device file. The test holds it open for reading and writing, so the
// reader can open it at any time and the events written before that wait in the pipe.
class FakeDevice {
 public:
  explicit FakeDevice(std::filesystem::path path);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // One key event and its report, as the kernel sends them (value: 0 up, 1 down, 2 repeat).
  void key(unsigned code, int value);
  void send(unsigned type, unsigned code, int value);
  void close_writer();
  void remove();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace parlix::testing
