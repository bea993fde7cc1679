#pragma once
// Puts a text at the cursor of whatever application has the keyboard focus: the text goes on
// the clipboard, then Ctrl+V is synthesised. Blocks for at least 230 ms (up to about 3.3 s
// while the user still holds modifiers), so it never runs on the main thread.
#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "platform/paste_target.h"

namespace parlix::clipboard {

// Ways to paste; dictation and re-paste hold one.
class Paster {
 public:
  virtual ~Paster() = default;
  virtual std::expected<void, std::string> paste_at_cursor(std::string_view text) = 0;
};

// The desktop paste: waits for the modifiers to be released (the hotkey that started the
// dictation may still be down), dismisses a menu that a held Alt may have opened, sets the
// clipboard and presses Ctrl+V. Success means the keys were sent.
class DesktopPaster final : public Paster {
 public:
  DesktopPaster(platform::PasteTarget& target, Clock& clock) : target_(target), clock_(clock) {}
  std::expected<void, std::string> paste_at_cursor(std::string_view text) override;

 private:
  platform::PasteTarget& target_;
  Clock& clock_;
};

}  // namespace parlix::clipboard
