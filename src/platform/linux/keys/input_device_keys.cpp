/*
 * Turns raw evdev events from several keyboards into one stream of key and modifier reports.
 * Opening a watch lists the folder, opens the keyboards in it and then starts a thread, which
 * polls a wake-up descriptor, the folder's inotify queue and the devices. Events go from
 * read_device through handle to key, which updates the device's held keys and calls the handler on
 * that thread. The modifiers reported are the union over the open devices. Destroying the watch
 * wakes and joins the thread before anything is closed.
 */
#include "platform/linux/keys/input_device_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"

namespace parlix::platform {
namespace {

// The second number is the hotkeys' own key code, where 0 is a real key (KEY_A) and so cannot mean
// "none". Both Enter keys share 36. The array size must follow the list: a larger size would add
// zero pairs, and evdev code 0 would then be found as key 0.
constexpr std::array<std::pair<unsigned, std::uint16_t>, 53> kEvdevKeys{{
    {KEY_SPACE, 49}, {KEY_ENTER, 36}, {KEY_KPENTER, 36}, {KEY_ESC, 53}, {KEY_TAB, 48}, {KEY_F1, 122}, {KEY_F2, 120},
    {KEY_F3, 99},    {KEY_F4, 118},   {KEY_F5, 96},      {KEY_F6, 97},  {KEY_F7, 98},  {KEY_F8, 100}, {KEY_F9, 101},
    {KEY_F10, 109},  {KEY_F11, 103},  {KEY_F12, 111},    {KEY_A, 0},    {KEY_B, 11},   {KEY_C, 8},    {KEY_D, 2},
    {KEY_E, 14},     {KEY_F, 3},      {KEY_G, 5},        {KEY_H, 4},    {KEY_I, 34},   {KEY_J, 38},   {KEY_K, 40},
    {KEY_L, 37},     {KEY_M, 46},     {KEY_N, 45},       {KEY_O, 31},   {KEY_P, 35},   {KEY_Q, 12},   {KEY_R, 15},
    {KEY_S, 1},      {KEY_T, 17},     {KEY_U, 32},       {KEY_V, 9},    {KEY_W, 13},   {KEY_X, 7},    {KEY_Y, 16},
    {KEY_Z, 6},      {KEY_0, 29},     {KEY_1, 18},       {KEY_2, 19},   {KEY_3, 20},   {KEY_4, 21},   {KEY_5, 23},
    {KEY_6, 22},     {KEY_7, 26},     {KEY_8, 28},       {KEY_9, 25},
}};

// Which modifier an evdev key is, as a member of KeyModifiers. AltGr counts as Alt, as it does
// in the X11 backend.
bool KeyModifiers::*evdev_modifier_of(unsigned code) {
  switch (code) {
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA: return &KeyModifiers::cmd;
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT: return &KeyModifiers::shift;
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL: return &KeyModifiers::ctrl;
    case KEY_LEFTALT:
    case KEY_RIGHTALT: return &KeyModifiers::option;
    // The null member pointer also serves as the test for an ordinary key in key() and drop().
    default: return nullptr;
  }
}

constexpr std::string_view kReaderName = "the kernel's input devices";

bool is_event_file(std::string_view name) { return name.starts_with("event"); }

class EvdevQuery final : public InputDeviceQuery {
 public:
  std::optional<InputDeviceFacts> describe(int fd, std::string_view) const override {
    // Zero-filled and offered to the kernel one byte short, so the name is terminated even when it
    // is cut.
    char name[256] = {};
    if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0) return std::nullopt;
    auto keys = key_bits(fd, EVIOCGBIT(EV_KEY, kBytes));
    if (!keys) return std::nullopt;
    return InputDeviceFacts{name, *keys};
  }
  // EVIOCGKEY returns the keys that are down at this moment, while EVIOCGBIT in describe returns
  // those the device is able to send; both come as the same kind of bit map.
  std::optional<InputKeyBits> held_keys(int fd) const override { return key_bits(fd, EVIOCGKEY(kBytes)); }

 private:
  // Rounded up to whole bytes, so a last partial byte would still have room.
  static constexpr std::size_t kBytes = (KEY_CNT + 7) / 8;
  static std::optional<InputKeyBits> key_bits(int fd, unsigned long request) {
    unsigned char bytes[kBytes] = {};
    if (ioctl(fd, request, bytes) < 0) return std::nullopt;
    InputKeyBits bits;
    // Code 57 (KEY_SPACE), for example, is bit 1 of byte 7.
    for (std::size_t code = 0; code < KEY_CNT; ++code)
      if (bytes[code / 8] & (1u << (code % 8))) bits.set(code);
    return bits;
  }
};

// The descriptor is a plain number that the struct does not close, so entries can move within the
// vector. Whoever removes an entry has to close it, as drop and the watch's destructor do.
struct Device {
  std::string file;
  std::string name;
  int fd = -1;
  InputKeyBits held;
  bool dropped_events = false;  // between SYN_DROPPED and the next SYN_REPORT
};

// Why a device file was not taken, for the start-up's reason.
enum class OpenResult { keyboard, not_keyboard, no_access, gone };

class InputDeviceWatch final : public KeyWatch {
 public:
  InputDeviceWatch(std::string folder, std::shared_ptr<const InputDeviceQuery> query, KeyNamer namer,
                   KeyHandler handler)
      : folder_(std::move(folder)), query_(std::move(query)), namer_(std::move(namer)), handler_(std::move(handler)) {}

  ~InputDeviceWatch() override {
    // Set before the write, so the thread finds it true when the eventfd wakes it from a poll that
    // has no timeout.
    stopping_ = true;
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
    }
    // The thread uses the descriptors and devices_ until it ends, so closing waits for the join.
    // After a failed open there is no thread, and only what was opened is closed.
    if (thread_.joinable()) thread_.join();
    for (auto& device : devices_) close(device.fd);
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
  }

  // The devices are not grabbed: a grab would take the keyboard from the whole desktop.
  bool keeps_grabs_from_focus() const override { return false; }
  std::string_view source() const override { return kReaderName; }

  // Opens what the folder holds now; fails when no keyboard could be opened.
  std::expected<void, std::string> open() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::unexpected(fmt::format("no eventfd: {}", std::strerror(errno)));
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) return std::unexpected(fmt::format("no inotify: {}", std::strerror(errno)));
    // IN_ATTRIB: a new device node becomes readable only after udev has set its group.
    constexpr auto kChanges = IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
    // The watch is set before the folder is listed, so a device that appears in between is not
    // missed. One seen both ways is harmless, as open_device skips a file it already has.
    if (inotify_add_watch(inotify_, folder_.c_str(), kChanges) < 0)
      return std::unexpected(fmt::format("cannot watch {}: {}", folder_, std::strerror(errno)));
    DIR* dir = opendir(folder_.c_str());
    if (!dir) return std::unexpected(fmt::format("cannot read {}: {}", folder_, std::strerror(errno)));
    std::vector<std::string> files;
    while (const dirent* entry = readdir(dir))
      if (is_event_file(entry->d_name)) files.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(files.begin(), files.end());
    // Refusals matter only when no keyboard was opened at all; they then tell a lack of permission
    // from a folder without keyboards.
    int refused = 0;
    for (const auto& file : files)
      if (open_device(file) == OpenResult::no_access) ++refused;
    if (devices_.empty()) {
      if (refused > 0)
        return std::unexpected(fmt::format("the input devices in {} cannot be read (permission denied)", folder_));
      return std::unexpected(fmt::format("no keyboard in {}", folder_));
    }
    log::line("HOTKEYS", "Reading keys from {} keyboard(s) in {}: keys are observed only, not swallowed",
              devices_.size(), folder_);
    // Started last, because from here on devices_ and held_ belong to the thread and are used
    // without a lock.
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  // May be called repeatedly for one file: a node refused at IN_CREATE gets another try at
  // IN_ATTRIB, and one already open is left as it is.
  OpenResult open_device(const std::string& file) {
    for (const auto& device : devices_)
      if (device.file == file) return OpenResult::keyboard;
    const std::string path = folder_ + "/" + file;
    // Without O_NONBLOCK the read loop in read_device would block on an empty queue and stall the
    // other keyboards.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EACCES || errno == EPERM ? OpenResult::no_access : OpenResult::gone;
    const auto facts = query_->describe(fd, file);
    if (!facts || !is_keyboard(facts->keys) || facts->name == kOwnVirtualKeyboardName) {
      close(fd);
      return OpenResult::not_keyboard;
    }
    log::line("HOTKEYS", "Keyboard {} ({})", file, facts->name);
    devices_.push_back(Device{file, facts->name, fd, {}, false});
    return OpenResult::keyboard;
  }

  void run() {
    std::vector<pollfd> fds;
    while (!stopping_) {
      // Rebuilt each round because devices may have come or gone. Slot 0 is the wake-up, slot 1
      // the folder, and slot i from 2 on belongs to devices_[i - 2].
      fds.assign({{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}});
      for (const auto& device : devices_) fds.push_back({device.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        log::line("HOTKEYS", "Keyboard watch ends: {}", std::strerror(errno));
        return;
      }
      if (stopping_) return;
      // Devices first: the keys a device sent before it went still count.
      std::vector<std::string> gone;
      for (std::size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents != 0 && !read_device(devices_[i - 2])) gone.push_back(devices_[i - 2].file);
      for (const auto& file : gone) drop(file, "it is gone");
      // Comes after the drops, so a new device under the same file name is not mistaken for the
      // one that went.
      if (fds[1].revents & POLLIN) read_folder_changes();
    }
  }

  // False when the device is gone (unplugged, or the writer of a test's FIFO closed it).
  bool read_device(Device& device) {
    input_event events[64];
    for (;;) {
      const ssize_t n = read(device.fd, events, sizeof events);
      // EAGAIN means the queue is empty, and after EINTR the next poll reports what is left. Any
      // other error, such as ENODEV after unplugging, ends the device.
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return false;
      for (ssize_t i = 0; i < n / ssize_t(sizeof(input_event)); ++i) handle(device, events[i]);
    }
  }

  void read_folder_changes() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(inotify_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: len covers the name with its padding, so a 16-byte header with
        // len 16 moves on by 32 bytes.
        at += sizeof(inotify_event) + event->len;
        // An event about the watched folder itself carries no name and is skipped by the next
        // check.
        const std::string file = event->len ? event->name : "";
        if (!is_event_file(file)) continue;
        if (event->mask & (IN_DELETE | IN_MOVED_FROM))
          drop(file, "its file is gone");
        else
          open_device(file);
      }
    }
  }

  void handle(Device& device, const input_event& event) {
    if (event.type == EV_SYN) {
      if (event.code == SYN_DROPPED) {
        // What follows up to the next SYN_REPORT is an incomplete packet, so handle ignores its
        // keys and resync then compares with the kernel's state.
        device.dropped_events = true;
      } else if (event.code == SYN_REPORT && device.dropped_events) {
        device.dropped_events = false;
        resync(device);
      }
      return;
    }
    // The range check also protects the bitset, whose operator[] does not check its index.
    if (event.type != EV_KEY || device.dropped_events || event.code >= KEY_CNT) return;
    key(device, event.code, event.value);
  }

  // The kernel's queue overflowed: the held keys are asked again and the differences reported,
  // so a release lost in the overflow does not leave push-to-talk running.
  void resync(Device& device) {
    // When the state cannot be asked, no key counts as held, so each key thought to be down is
    // released rather than left stuck.
    const InputKeyBits now = query_->held_keys(device.fd).value_or(InputKeyBits{});
    for (unsigned code = 0; code < KEY_CNT; ++code)
      if (device.held[code] != now[code]) key(device, code, now[code] ? 1 : 0);
  }

  // value: 0 release, 1 press, 2 auto-repeat.
  void key(Device& device, unsigned code, int value) {
    if (evdev_modifier_of(code)) {
      // A repeat changes no modifier, so it is not reported.
      if (value == 2) return;
      device.held[code] = value != 0;
      report_modifiers();
      return;
    }
    // Ordinary keys are remembered as well, so that resync and drop know which releases to report.
    if (value == 0)
      device.held.reset(code);
    else
      device.held.set(code);
    if (handler_.on_key) handler_.on_key(namer_(code), held_, value != 0, value == 2);
  }

  // Recomputed from every device instead of switched on and off: with left Shift down on one
  // keyboard and right Shift on another, releasing one leaves shift set, and nothing is reported
  // because the state is unchanged.
  void report_modifiers() {
    KeyModifiers next;
    for (const auto& device : devices_)
      for (unsigned code : {KEY_LEFTMETA, KEY_RIGHTMETA, KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL,
                            KEY_LEFTALT, KEY_RIGHTALT})
        if (device.held[code]) next.*evdev_modifier_of(code) = true;
    if (next == held_) return;
    held_ = next;
    if (handler_.on_modifiers) handler_.on_modifiers(held_);
  }

  // A device that goes releases what it held, so a key held while it was unplugged does not
  // stay down.
  void drop(const std::string& file, std::string_view why) {
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.file == file; });
    if (it == devices_.end()) return;
    log::line("HOTKEYS", "Keyboard {} ({}) no longer read: {}", it->file, it->name, why);
    Device& device = *it;
    // Ordinary keys are released first, while held_ still has the modifiers they were held with.
    // Modifiers are left out here and go with the device below.
    for (unsigned code = 0; code < KEY_CNT; ++code)
      if (device.held[code] && !evdev_modifier_of(code)) key(device, code, 0);
    close(device.fd);
    devices_.erase(it);
    // Runs after the erase, so the lost device's modifiers no longer count while those held on
    // other keyboards stay. Neither device nor it may be used from here on.
    report_modifiers();
  }

  const std::string folder_;
  const std::shared_ptr<const InputDeviceQuery> query_;
  const KeyNamer namer_;
  const KeyHandler handler_;
  std::vector<Device> devices_;  // only the watch thread touches it once started
  // The modifiers as last reported, over all devices together.
  KeyModifiers held_;
  int wake_ = -1;
  int inotify_ = -1;
  // Atomic because the destroying thread sets it while the watch thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class InputDeviceKeys final : public GlobalKeys {
 public:
  InputDeviceKeys(std::string folder, std::shared_ptr<const InputDeviceQuery> query, KeyNamer namer)
      : folder_(std::move(folder)), query_(std::move(query)), namer_(std::move(namer)) {}

  std::string backend() const override { return fmt::format("{} in {}", kReaderName, folder_); }

  // The chords are not used, as the handler gets every key that is read. The watch is created on
  // the heap because its thread keeps a pointer to it; when open fails, its destructor closes what
  // was already opened.
  std::expected<std::unique_ptr<KeyWatch>, std::string> start(std::vector<KeyChord>, KeyHandler handler) override {
    auto watch = std::make_unique<InputDeviceWatch>(folder_, query_, namer_, std::move(handler));
    if (auto opened = watch->open(); !opened) return std::unexpected(opened.error());
    return watch;
  }

 private:
  std::string folder_;
  std::shared_ptr<const InputDeviceQuery> query_;
  KeyNamer namer_;
};

}  // namespace

std::shared_ptr<const InputDeviceQuery> make_evdev_query() { return std::make_shared<EvdevQuery>(); }

bool is_keyboard(const InputKeyBits& keys) {
  // KEY_Q to KEY_P are the consecutive codes 16 to 25, the upper letter row, and one missing key
  // is enough to say no.
  for (unsigned code = KEY_Q; code <= KEY_P; ++code)
    if (!keys[code]) return false;
  return keys[KEY_A] && keys[KEY_Z] && keys[KEY_SPACE];
}

// A key outside the table, such as an arrow key, gives kUnknownKey.
std::uint16_t key_for_evdev_code(unsigned code) {
  for (const auto& [evdev, key] : kEvdevKeys)
    if (evdev == code) return key;
  return kUnknownKey;
}

std::shared_ptr<GlobalKeys> make_input_device_keys(std::string folder, std::shared_ptr<const InputDeviceQuery> query,
                                                   KeyNamer namer) {
  return std::make_shared<InputDeviceKeys>(std::move(folder), std::move(query), std::move(namer));
}

}  // namespace parlix::platform
