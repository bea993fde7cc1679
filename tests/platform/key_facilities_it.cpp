// The compositor's globals asked over a real Wayland connection, to a small server of the
// test's own in the test's folder.
#include <gtest/gtest.h>
#include <wayland-server-core.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/key_facilities.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

// A compositor that announces one global of an interface without requests or events.
class GlobalOnlyCompositor {
 public:
  // The interface has version 1 and empty request and event tables: its name is all that a client
  // can learn from the registry.
  GlobalOnlyCompositor(const std::filesystem::path& runtime_dir, const char* interface)
      : interface_{interface, 1, 0, nullptr, 0, nullptr} {
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    display_ = wl_display_create();
    // libwayland creates the socket inside XDG_RUNTIME_DIR, so the variable has to be set before
    // this call. On failure it returns null and socket() stays empty, which the test checks.
    const char* socket = wl_display_add_socket_auto(display_);
    if (socket) socket_ = socket;
    // The bind callback does nothing, since a global is announced to clients without being bound.
    wl_global_create(display_, &interface_, 1, nullptr, [](wl_client*, void*, uint32_t, uint32_t) {});
    // Started last, when the socket and the global are in place, so the first client already finds
    // both.
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  ~GlobalOnlyCompositor() {
    // The loop has to end and its thread be joined before the display it runs on is destroyed.
    wl_display_terminate(display_);
    thread_.join();
    wl_display_destroy(display_);
  }
  const std::string& socket() const { return socket_; }

 private:
  wl_interface interface_;
  wl_display* display_ = nullptr;
  std::string socket_;
  std::thread thread_;
};

class KeyFacilitiesIt : public testing::TempHome {
 protected:
  // An unset variable is kept as nullopt, apart from an empty one, so the destructor can unset it
  // again. The compositor is local to the test body and is gone before that happens.
  KeyFacilitiesIt() {
    for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"})
      if (const char* v = std::getenv(name))
        saved_.emplace_back(name, v);
      else
        saved_.emplace_back(name, std::nullopt);
  }
  ~KeyFacilitiesIt() override {
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(KeyFacilitiesIt, CompositorGlobalsAreAskedOverWayland) {
  const auto runtime = root() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  GlobalOnlyCompositor compositor(runtime, "zwp_virtual_keyboard_manager_v1");
  ASSERT_FALSE(compositor.socket().empty());
  ::setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
  EXPECT_TRUE(compositor_offers("zwp_virtual_keyboard_manager_v1"));
  // The same server answers this query, so the refusal comes from the missing name and not from a
  // failed connection.
  EXPECT_FALSE(compositor_offers("zwlr_data_control_manager_v1")) << "a global it does not announce";
  ::setenv("WAYLAND_DISPLAY", "no-such-display", 1);
  EXPECT_FALSE(compositor_offers("zwp_virtual_keyboard_manager_v1")) << "no compositor";
}

}  // namespace
}  // namespace parlix::platform
