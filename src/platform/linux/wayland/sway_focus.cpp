/*
 * Asks sway for its window tree over a Unix socket and turns the JSON answer into a Focus. Each
 * focus() call opens a connection, sends one request, reads one answer and closes;
 * focus_in_sway_tree then parses the text, walks to the focused node and decides whether it is a
 * window and which class it has. A tree that cannot be fetched or parsed gives the sight hidden,
 * kept apart from no_window, where the tree was read but no window has the focus.
 */
#include "platform/linux/wayland/sway_focus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace parlix::platform {
namespace {

constexpr std::string_view kMagic = "i3-ipc";
constexpr std::uint32_t kGetTree = 4;
constexpr int kAnswerWaitSeconds = 2;
// 6 bytes of magic, the length at offset 6 and the type at offset 10, 4 bytes each: 6 + 4 + 4 =
// 14.
constexpr std::size_t kHeader = 14;  // magic, length, type
constexpr std::uint32_t kMaxAnswer = 64u << 20;

// One write may take only part of the data, so the loop goes on from where it stopped; an error or
// a send wait that ran out ends it with false.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A stream may deliver the answer in pieces, so this reads until exactly size bytes are there.
// False when the peer closes early, on an error or when the receive wait runs out.
bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// GET_TREE's answer, or nullopt when sway could not be asked.
std::optional<std::string> ask_tree(const std::filesystem::path& socket_path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The wait bounds a single read or write, not the whole exchange; without it a silent sway would
  // block the paste.
  timeval wait{kAnswerWaitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  std::optional<std::string> answer;
  // Strictly less, because the terminating zero must fit into sun_path as well; a longer path ends
  // in nullopt.
  if (path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::array<char, kHeader> header{};
    std::memcpy(header.data(), kMagic.data(), kMagic.size());
    // The request carries no payload, so its length is 0 and the 14 header bytes are the whole
    // message.
    const std::uint32_t empty = 0;
    std::memcpy(header.data() + 6, &empty, 4);
    std::memcpy(header.data() + 10, &kGetTree, 4);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        write_all(fd, header.data(), header.size()) && read_all(fd, header.data(), header.size()) &&
        std::memcmp(header.data(), kMagic.data(), kMagic.size()) == 0) {
      std::uint32_t length = 0;
      std::memcpy(&length, header.data() + 6, 4);
      std::string body(length, '\0');
      if (length <= kMaxAnswer && read_all(fd, body.data(), body.size())) answer = std::move(body);
    }
  }
  close(fd);
  return answer;
}

// Depth first, tiled children before floating ones. The pointer returned leads into the caller's
// tree and is valid only as long as that tree; the depth limit bounds the recursion.
const nlohmann::json* focused_node(const nlohmann::json& node, int depth) {
  if (depth > 64 || !node.is_object()) return nullptr;
  if (node.value("focused", false)) return &node;
  for (const char* children : {"nodes", "floating_nodes"}) {
    auto it = node.find(children);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it)
      if (const auto* found = focused_node(child, depth + 1)) return found;
  }
  return nullptr;
}

// A missing key, a null and a value of another type all read as empty, so callers need only one
// test.
std::string text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class SwayFocus final : public FocusReader {
 public:
  SwayFocus(std::filesystem::path socket, std::unique_ptr<FocusReader> modifiers)
      : socket_(std::move(socket)), modifiers_(std::move(modifiers)) {}

  Focus focus() override {
    auto tree = ask_tree(socket_);
    auto focus = tree ? focus_in_sway_tree(*tree) : std::nullopt;
    if (!focus) {
      // exchange gives the old value, so only the first failure is logged, even with several
      // threads calling.
      if (!told_.exchange(true))
        log::line("PASTE", "sway did not say which window has the focus ({})", socket_.string());
      return {FocusSight::hidden, std::nullopt};
    }
    return *focus;
  }

  HeldModifiers held_modifiers() override { return modifiers_->held_modifiers(); }

 private:
  std::filesystem::path socket_;
  std::unique_ptr<FocusReader> modifiers_;
  std::atomic<bool> told_ = false;
};

// sway describes a window (a view) with its shell and process; a workspace, an output or a
// container of windows has neither, and while one of those has the focus, keys reach no client.
bool is_window(const nlohmann::json& node) {
  if (!text_field(node, "app_id").empty() || !text_field(node, "shell").empty()) return true;
  if (auto props = node.find("window_properties"); props != node.end() && props->is_object()) return true;
  // Last resort for a window that gives no names: a positive process id is enough.
  auto pid = node.find("pid");
  return pid != node.end() && pid->is_number_integer() && pid->get<std::int64_t>() > 0;
}

}  // namespace

std::optional<Focus> focus_in_sway_tree(std::string_view tree) {
  // With false as third argument a syntax error gives a discarded value instead of an exception.
  auto root = nlohmann::json::parse(tree, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto* node = focused_node(root, 0);
  if (!node || !is_window(*node)) return Focus{FocusSight::no_window, std::nullopt};
  const std::string app_id = text_field(*node, "app_id");
  // A Wayland window has one name only, so it fills both instance and class.
  if (!app_id.empty()) return Focus{FocusSight::known, WindowClass{app_id, app_id}};
  auto props = node->find("window_properties");
  if (props != node->end() && props->is_object()) {
    WindowClass window{text_field(*props, "instance"), text_field(*props, "class")};
    if (!window.instance.empty() || !window.name.empty()) return Focus{FocusSight::known, window};
  }
  // Still known, without a class: a window does have the focus, which no_window would deny.
  return Focus{FocusSight::known, std::nullopt};
}

std::unique_ptr<FocusReader> make_sway_focus(std::filesystem::path socket, std::unique_ptr<FocusReader> modifiers) {
  return std::make_unique<SwayFocus>(std::move(socket), std::move(modifiers));
}

}  // namespace parlix::platform
