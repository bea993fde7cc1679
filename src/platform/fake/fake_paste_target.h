#pragma once
// A PasteTarget that records what reaches the "desktop", with scriptable modifiers and
// failures. Thread-safe.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/paste_target.h"

namespace parlix::platform::fake {

class FakePasteTarget final : public PasteTarget {
 public:
  std::expected<void, std::string> ready() override;
  HeldModifiers held_modifiers() override;
  Focus focus() override;
  std::expected<void, std::string> set_clipboard(std::string_view text, Selection selection) override;
  std::expected<void, std::string> press_escape() override;
  std::expected<void, std::string> press_paste(PasteKeys keys) override;

  // The window that has the focus from now on; none at first.
  void set_focused_class(std::optional<WindowClass> focused);
  // From now on the session does not say which window has the focus.
  void hide_focus();

  // Consulted at each held_modifiers() call, with the number of earlier calls.
  void set_modifiers(std::function<HeldModifiers(int call)> modifiers);
  void fail_ready(std::optional<std::string> error);
  void fail_clipboard(std::optional<std::string> error);
  // press_paste and press_escape fail with the error (nothing is pasted) until cleared.
  void fail_keys(std::optional<std::string> error);

  // "clipboard:<text>" ("clipboard+primary:<text>" with the primary selection), "escape",
  // "paste" (Ctrl+V), "paste Ctrl+Shift+V", "paste Shift+Insert" in the order they happened.
  std::vector<std::string> actions() const;
  // The texts that were pasted (clipboard content at each paste).
  std::vector<std::string> pasted() const;
  int modifier_checks() const;

 private:
  mutable std::mutex mutex_;
  std::function<HeldModifiers(int)> modifiers_;
  std::optional<std::string> ready_error_;
  std::optional<std::string> clipboard_error_;
  std::optional<std::string> keys_error_;
  Focus focus_;
  std::string clipboard_;
  std::vector<std::string> actions_;
  std::vector<std::string> pasted_;
  int checks_ = 0;
};

}  // namespace parlix::platform::fake
