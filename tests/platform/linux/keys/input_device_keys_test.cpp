// The keyboard reader over a folder of input devices, fed through FIFOs in the test's own
// folder: the kernel's ioctls fail on a FIFO, so a table answers for the devices instead.
#include "platform/linux/keys/input_device_keys.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "recording/hotkeys.h"
#include "support/fake_input_device.h"
#include "support/key_recorder.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::FakeDevice;
using testing::keyboard_bits;
using testing::TableQuery;
using testing::write_input_event;
constexpr auto bits = testing::key_bits;

// A key pressed and released after the keys under test, on the same device: once its release
// has come, so has everything the device sent before it (each device keeps its order; two
// devices do not keep one between them).
constexpr unsigned kMarker = KEY_F12;  // virtual key 111

class InputDeviceKeysTest : public testing::TempHome {
 protected:
  InputDeviceKeysTest() {
    fs::create_directories(folder());
    query_->set("event0", {"Keyboard A", keyboard_bits()});
    query_->set("event1", {"Keyboard B", keyboard_bits()});
  }
  fs::path folder() const { return root() / "input"; }
  std::unique_ptr<FakeDevice> device(const std::string& file) { return std::make_unique<FakeDevice>(folder() / file); }
  std::expected<std::unique_ptr<KeyWatch>, std::string> start() {
    return make_input_device_keys(folder().string(), query_)->start({}, recorder_.handler());
  }
  // What came before the marker sent on `device`, the marker's press left out.
  std::vector<std::string> words_until_marker(FakeDevice& device) {
    device.key(kMarker, 1);
    device.key(kMarker, 0);
    auto words = recorder_.until("up 111 ");
    if (!words) ADD_FAILURE() << "the marker key's release did not arrive within 60 s";
    std::vector<std::string> out;
    for (auto& w : words.value_or(std::vector<std::string>{"(nothing)"}))
      if (!w.starts_with("down 111 ")) out.push_back(std::move(w));
    return out;
  }

  std::shared_ptr<TableQuery> query_ = std::make_shared<TableQuery>();
  testing::KeyRecorder recorder_;
};

struct KeyEvent {
  int device;  // 0 or 1: event0 or event1
  unsigned code;
  int value;  // 0 release, 1 press, 2 auto-repeat
};

TEST_F(InputDeviceKeysTest, ReportsChordsAsTheHotkeysSeeThem) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> events;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"Super then Alt, released Alt first",
       {{0, KEY_LEFTMETA, 1}, {0, KEY_LEFTALT, 1}, {0, KEY_LEFTALT, 0}, {0, KEY_LEFTMETA, 0}},
       {"mods c", "mods co", "mods c", "mods "}},
      {"Alt then Super, released Alt first",
       {{0, KEY_LEFTALT, 1}, {0, KEY_RIGHTMETA, 1}, {0, KEY_LEFTALT, 0}, {0, KEY_RIGHTMETA, 0}},
       {"mods o", "mods co", "mods c", "mods "}},
      {"a held modifier's auto-repeat changes nothing",
       {{0, KEY_LEFTMETA, 1},
        {0, KEY_LEFTMETA, 2},
        {0, KEY_LEFTALT, 1},
        {0, KEY_LEFTALT, 2},
        {0, KEY_LEFTMETA, 0},
        {0, KEY_LEFTALT, 0}},
       {"mods c", "mods co", "mods o", "mods "}},
      {"left and right Shift: held until both are released",
       {{0, KEY_LEFTSHIFT, 1}, {0, KEY_RIGHTSHIFT, 1}, {0, KEY_LEFTSHIFT, 0}, {0, KEY_RIGHTSHIFT, 0}},
       {"mods s", "mods "}},
      {"Super on one keyboard, Alt on the other",
       {{0, KEY_LEFTMETA, 1}, {1, KEY_LEFTALT, 1}, {0, KEY_LEFTMETA, 0}, {1, KEY_LEFTALT, 0}},
       {"mods c", "mods co", "mods o", "mods "}},
      {"Ctrl+Space with auto-repeat, Ctrl released first",
       {{0, KEY_LEFTCTRL, 1}, {0, KEY_SPACE, 1}, {0, KEY_SPACE, 2}, {0, KEY_LEFTCTRL, 0}, {0, KEY_SPACE, 0}},
       {"mods k", "down 49 k", "down 49 k repeat", "mods ", "up 49 "}},
      {"Super+Shift+A",
       {{1, KEY_RIGHTMETA, 1},
        {1, KEY_LEFTSHIFT, 1},
        {1, KEY_A, 1},
        {1, KEY_A, 0},
        {1, KEY_LEFTSHIFT, 0},
        {1, KEY_RIGHTMETA, 0}},
       {"mods c", "mods cs", "down 0 cs", "up 0 cs", "mods c", "mods "}},
      {"a key the hotkeys cannot name",
       {{0, KEY_LEFTBRACE, 1}, {0, KEY_LEFTBRACE, 0}},
       {fmt::format("down {} ", kUnknownKey), fmt::format("up {} ", kUnknownKey)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = device("event0");
    auto b = device("event1");
    auto watch = start();
    ASSERT_TRUE(watch) << watch.error();
    FakeDevice* devices[] = {a.get(), b.get()};
    std::vector<std::string> words;
    for (const auto& e : c.events) {
      devices[e.device]->key(e.code, e.value);
      for (auto& w : words_until_marker(*devices[e.device])) words.push_back(std::move(w));
    }
    EXPECT_EQ(words, c.words);
  }
}

TEST_F(InputDeviceKeysTest, ReadsAKeyboardThatAppearsAfterTheStart) {
  auto a = device("event0");
  auto watch = start();
  ASSERT_TRUE(watch) << watch.error();
  query_->set("event7", {"Keyboard C", keyboard_bits()});
  auto c = device("event7");
  c->key(KEY_LEFTMETA, 1);
  c->key(KEY_LEFTALT, 1);
  EXPECT_EQ(words_until_marker(*c), (std::vector<std::string>{"mods c", "mods co"}));
  c->key(KEY_LEFTALT, 0);
  EXPECT_EQ(words_until_marker(*c), (std::vector<std::string>{"mods c"}));
}

// A keyboard that goes while keys are held on it: its keys count as released, or push-to-talk
// would stay on until the next press.
TEST_F(InputDeviceKeysTest, AKeyboardThatGoesReleasesWhatItHeld) {
  struct Case {
    const char* name;
    void (*go)(FakeDevice&);
  };
  const Case cases[] = {
      {"its file removed", [](FakeDevice& d) { d.remove(); }},
      {"its device closed", [](FakeDevice& d) { d.close_writer(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = device("event0");
    auto b = device("event1");
    auto watch = start();
    ASSERT_TRUE(watch) << watch.error();
    a->key(KEY_LEFTSHIFT, 1);
    EXPECT_EQ(words_until_marker(*a), (std::vector<std::string>{"mods s"}));
    b->key(KEY_LEFTMETA, 1);
    b->key(KEY_LEFTSHIFT, 1);
    b->key(KEY_SPACE, 1);
    EXPECT_EQ(words_until_marker(*b), (std::vector<std::string>{"mods cs", "down 49 cs"}));
    c.go(*b);
    // Shift stays held on the other keyboard.
    EXPECT_EQ(recorder_.until("mods s"), (std::vector<std::string>{"up 49 cs"}));
    EXPECT_EQ(words_until_marker(*a), std::vector<std::string>{});
  }
}

// Devices that are no keyboard, and Parlix's own virtual keyboard, are not read: present at
// the start or appearing later.
TEST_F(InputDeviceKeysTest, IgnoresWhatIsNoKeyboardAndItsOwnDevice) {
  struct Case {
    const char* name;
    std::optional<InputDeviceFacts> facts;
  };
  const std::vector<Case> cases = {
      {"its own virtual keyboard", InputDeviceFacts{std::string(kOwnVirtualKeyboardName), keyboard_bits()}},
      {"a mouse", InputDeviceFacts{"Mouse", bits({BTN_LEFT, BTN_RIGHT, BTN_MIDDLE})}},
      {"a power button", InputDeviceFacts{"Power Button", bits({KEY_POWER})}},
      {"a headset's keys", InputDeviceFacts{"Headset", bits({KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_PLAYPAUSE})}},
      {"a file that is no input device", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool at_start : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, at_start ? "present at the start" : "appearing later"));
      if (c.facts)
        query_->set("event5", *c.facts);
      else
        query_->forget("event5");
      auto a = device("event0");
      std::unique_ptr<FakeDevice> other;
      if (at_start) other = device("event5");
      auto watch = start();
      ASSERT_TRUE(watch) << watch.error();
      if (!at_start) other = device("event5");
      other->key(KEY_LEFTMETA, 1);
      other->key(KEY_SPACE, 1);
      EXPECT_EQ(words_until_marker(*a), std::vector<std::string>{});
      // A second round: had the other device been read, its keys would have come by now.
      EXPECT_EQ(words_until_marker(*a), std::vector<std::string>{});
    }
  }
}

// The kernel dropped events (its queue overflowed): the keys held now are asked again, so a
// lost release still ends the chord.
TEST_F(InputDeviceKeysTest, AfterDroppedEventsTheHeldKeysAreAskedAgain) {
  auto a = device("event0");
  auto watch = start();
  ASSERT_TRUE(watch) << watch.error();
  a->key(KEY_LEFTMETA, 1);
  a->key(KEY_SPACE, 1);
  a->key(KEY_LEFTALT, 1);
  EXPECT_EQ(words_until_marker(*a), (std::vector<std::string>{"mods c", "down 49 c", "mods co"}));
  query_->set_held(bits({KEY_LEFTALT}));
  a->send(EV_SYN, SYN_DROPPED, 0);
  a->send(EV_KEY, KEY_Z, 1);  // part of the dropped stretch: not reported
  a->send(EV_SYN, SYN_REPORT, 0);
  EXPECT_EQ(words_until_marker(*a), (std::vector<std::string>{"up 49 co", "mods o"}));
}

TEST_F(InputDeviceKeysTest, StartFailsWithTheReasonWhenNoKeyboardCanBeRead) {
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> files;
    std::string reason;
  };
  const std::string here = folder().string();
  const std::vector<Case> cases = {
      {"an empty folder", here, {}, "no keyboard in " + here},
      {"only a mouse", here, {"event3"}, "no keyboard in " + here},
      {"no folder", here + "/missing", {}, "cannot watch " + here + "/missing: No such file or directory"},
  };
  query_->set("event3", {"Mouse", bits({BTN_LEFT})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakeDevice>> devices;
    for (const auto& f : c.files) devices.push_back(device(f));
    auto watch = make_input_device_keys(c.folder, query_)->start({}, recorder_.handler());
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), c.reason);
  }
}

// Without group input the devices cannot be opened: the reason says so, not "no keyboard".
TEST_F(InputDeviceKeysTest, NamesTheMissingPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root may open every device file, so none is refused";
  auto a = device("event0");
  ASSERT_EQ(chmod((folder() / "event0").c_str(), 0), 0);
  auto watch = start();
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), "the input devices in " + folder().string() + " cannot be read (permission denied)");
}

// The kernel's own answers take no FIFO for a keyboard.
TEST_F(InputDeviceKeysTest, TheKernelsQueryTakesNoFifoForAKeyboard) {
  auto a = device("event0");
  auto watch = make_input_device_keys(folder().string(), make_evdev_query())->start({}, recorder_.handler());
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), "no keyboard in " + folder().string());
}

TEST(InputDeviceKeys, ReadsTheMachinesKeyboards) {
  std::error_code ec;
  bool readable = false;
  for (const auto& entry : fs::directory_iterator("/dev/input", ec))
    if (entry.path().filename().string().starts_with("event") && access(entry.path().c_str(), R_OK) == 0)
      readable = true;
  if (!readable) GTEST_SKIP() << "this machine has no readable input device in /dev/input";
  testing::KeyRecorder recorder;
  auto watch = make_input_device_keys("/dev/input", make_evdev_query())->start({}, recorder.handler());
  if (!watch && watch.error().starts_with("no keyboard")) GTEST_SKIP() << "this machine has no keyboard";
  EXPECT_TRUE(watch) << watch.error();
}

// A keyboard of the test's own, made through the kernel's uinput: it has letters and a space
// bar, so the reader takes it for a keyboard. Only Right Ctrl is pressed on it, which does
// nothing on a desktop (nor Right Alt, on the one named as Parlix's own).
class UinputKeyboard {
 public:
  explicit UinputKeyboard(const char* name) {
    fd_ = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    bool ok = ioctl(fd_, UI_SET_EVBIT, EV_KEY) == 0;
    for (unsigned code = KEY_ESC; code <= KEY_F12; ++code) ok = ok && ioctl(fd_, UI_SET_KEYBIT, code) == 0;
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::snprintf(setup.name, sizeof setup.name, "%s", name);
    ok = ok && ioctl(fd_, UI_DEV_SETUP, &setup) == 0 && ioctl(fd_, UI_DEV_CREATE) == 0;
    char sysname[64] = {};
    if (ok && ioctl(fd_, UI_GET_SYSNAME(sizeof sysname), sysname) >= 0) sysname_ = sysname;
    if (!ok) close_device();
  }
  ~UinputKeyboard() { close_device(); }

  bool made() const { return fd_ >= 0; }
  // The device's file in /dev/input ("event7"), once the kernel has made its node.
  std::optional<std::string> node() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/sys/class/input") / sysname_, ec)) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with("event") && fs::exists(fs::path("/dev/input") / file)) return file;
    }
    return std::nullopt;
  }
  void key(unsigned code, int value) {
    write_input_event(fd_, EV_KEY, code, value);
    write_input_event(fd_, EV_SYN, SYN_REPORT, 0);
  }
  void close_device() {
    if (fd_ < 0) return;
    ioctl(fd_, UI_DEV_DESTROY);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string sysname_;
};

// The reader over the machine's real devices: the kernel's answers to its questions, a keyboard
// plugged in after the start and unplugged with a key held, and Parlix's own keyboard skipped.
TEST(InputDeviceKeys, FollowsRealKeyboardsThatComeAndGo) {
  if (access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "this machine's kernel offers no writable /dev/uinput";
  UinputKeyboard first("Parlix test keyboard");
  if (!first.made()) GTEST_SKIP() << "/dev/uinput makes no device here";
  std::optional<std::string> node;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(node = first.node()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!node) GTEST_SKIP() << "no node in /dev/input for a uinput device within 60 s (no devtmpfs here)";

  testing::KeyRecorder recorder;
  auto watch = make_input_device_keys("/dev/input", make_evdev_query())->start({}, recorder.handler());
  ASSERT_TRUE(watch) << watch.error();
  first.key(KEY_RIGHTCTRL, 1);
  EXPECT_TRUE(recorder.until("mods k")) << "Right Ctrl on a keyboard there at the start";
  first.key(KEY_RIGHTCTRL, 0);
  EXPECT_TRUE(recorder.until("mods ")) << "its release";

  UinputKeyboard own(std::string(kOwnVirtualKeyboardName).c_str());
  UinputKeyboard later("Parlix test keyboard 2");
  ASSERT_TRUE(own.made() && later.made());
  // The reader opens a new keyboard once its node is there and readable; keys sent before that
  // are not its to see, so the press is repeated until it arrives.
  for (int round = 0; round < 600; ++round) {
    own.key(KEY_RIGHTALT, 1);
    own.key(KEY_RIGHTALT, 0);
    later.key(KEY_RIGHTCTRL, 1);
    if (recorder.until("mods k", 100ms)) break;
    later.key(KEY_RIGHTCTRL, 0);
  }
  later.close_device();
  EXPECT_TRUE(recorder.until("mods ")) << "Right Ctrl released when the keyboard holding it went";
  // A last round on the first keyboard: had its own keyboard been read, its Alt would be in.
  first.key(KEY_RIGHTCTRL, 1);
  EXPECT_TRUE(recorder.until("mods k"));
  first.key(KEY_RIGHTCTRL, 0);
  for (const auto& word : recorder.all()) {
    if (word.starts_with("mods ")) {
      EXPECT_EQ(word.find('o', 5), std::string::npos) << word;
    }
  }
}

// The evdev codes give the key codes the hotkey texts parse to.
TEST(InputDeviceKeys, EvdevCodesMatchTheHotkeyTexts) {
  const std::pair<const char*, unsigned> cases[] = {
      {"space", KEY_SPACE}, {"enter", KEY_ENTER}, {"enter", KEY_KPENTER}, {"esc", KEY_ESC}, {"tab", KEY_TAB},
      {"f1", KEY_F1},       {"f10", KEY_F10},     {"f11", KEY_F11},       {"f12", KEY_F12}, {"a", KEY_A},
      {"q", KEY_Q},         {"m", KEY_M},         {"z", KEY_Z},           {"0", KEY_0},     {"1", KEY_1},
      {"5", KEY_5},         {"9", KEY_9},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = hotkeys::parse_hotkey(text);
    ASSERT_TRUE(parsed && parsed->key);
    EXPECT_EQ(key_for_evdev_code(code), *parsed->key);
  }
}

}  // namespace
}  // namespace parlix::platform
