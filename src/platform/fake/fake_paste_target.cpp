/*
 * Plays the desktop's side of a paste: set_clipboard() stores the text, press_paste() copies the
 * stored text to the pasted list, and both write to one action log that shows their order. An
 * error set through a fail_ method makes the matching calls return before they change anything,
 * until it is set back to nullopt. Each method holds the one mutex for its whole run.
 */
#include "platform/fake/fake_paste_target.h"

namespace parlix::platform::fake {

std::expected<void, std::string> FakePasteTarget::ready() {
  std::lock_guard lock(mutex_);
  if (ready_error_) return std::unexpected(*ready_error_);
  return {};
}

HeldModifiers FakePasteTarget::held_modifiers() {
  std::lock_guard lock(mutex_);
  // The count starts at 0 and rises even with no script set. A script returning held keys while
  // call < 2 reports them on the first two checks and lets go on the third.
  const int call = checks_++;
  // The script runs with the mutex held, so it must not call back into this object: std::mutex is
  // not recursive.
  return modifiers_ ? modifiers_(call) : HeldModifiers{};
}

Focus FakePasteTarget::focus() {
  std::lock_guard lock(mutex_);
  return focus_;
}

std::expected<void, std::string> FakePasteTarget::set_clipboard(std::string_view text, Selection selection) {
  std::lock_guard lock(mutex_);
  if (clipboard_error_) return std::unexpected(*clipboard_error_);
  // Reached only without an error; a failed call leaves the former text in place, and a later
  // paste would record that.
  clipboard_ = std::string(text);
  actions_.push_back((selection == Selection::clipboard_and_primary ? "clipboard+primary:" : "clipboard:") +
                     clipboard_);
  return {};
}

std::expected<void, std::string> FakePasteTarget::press_escape() {
  std::lock_guard lock(mutex_);
  if (keys_error_) return std::unexpected(*keys_error_);
  actions_.emplace_back("escape");
  return {};
}

std::expected<void, std::string> FakePasteTarget::press_paste(PasteKeys keys) {
  std::lock_guard lock(mutex_);
  if (keys_error_) return std::unexpected(*keys_error_);
  switch (keys) {
    case PasteKeys::ctrl_v: actions_.emplace_back("paste"); break;
    case PasteKeys::ctrl_shift_v: actions_.emplace_back("paste Ctrl+Shift+V"); break;
    case PasteKeys::shift_insert: actions_.emplace_back("paste Shift+Insert"); break;
  }
  // Takes the clipboard as it is now: setting "a", pasting, setting "b" and pasting again gives
  // "a", "b". Before the first set_clipboard() an empty string is recorded.
  pasted_.push_back(clipboard_);
  return {};
}

void FakePasteTarget::set_modifiers(std::function<HeldModifiers(int)> modifiers) {
  std::lock_guard lock(mutex_);
  modifiers_ = std::move(modifiers);
}

void FakePasteTarget::set_focused_class(std::optional<WindowClass> focused) {
  // With nullopt the focus is still known, namely that no window has it; hide_focus() also stores
  // no window but marks the sight as hidden.
  std::lock_guard lock(mutex_);
  focus_ = Focus{FocusSight::known, std::move(focused)};
}

void FakePasteTarget::hide_focus() {
  std::lock_guard lock(mutex_);
  focus_ = Focus{FocusSight::hidden, std::nullopt};
}

void FakePasteTarget::fail_ready(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  ready_error_ = std::move(error);
}

void FakePasteTarget::fail_keys(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  keys_error_ = std::move(error);
}

void FakePasteTarget::fail_clipboard(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  clipboard_error_ = std::move(error);
}

std::vector<std::string> FakePasteTarget::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::vector<std::string> FakePasteTarget::pasted() const {
  std::lock_guard lock(mutex_);
  return pasted_;
}

int FakePasteTarget::modifier_checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

}  // namespace parlix::platform::fake
