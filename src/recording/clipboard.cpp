#include "recording/clipboard.h"

#include <chrono>

#include "base/log.h"
#include "base/try.h"

namespace parlix::clipboard {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kModifierPoll{20};
constexpr int kModifierPolls = 150;  // 3 s
constexpr milliseconds kSettle{150};
constexpr milliseconds kAfterEscape{50};
constexpr milliseconds kAfterClipboard{80};

}  // namespace

std::expected<void, std::string> DesktopPaster::paste_at_cursor(std::string_view text) {
  if (auto ready = target_.ready(); !ready) {
    log::line("CLIPBOARD", "Auto-paste failed: cannot synthesise key presses ({}).", ready.error());
    log::line("CLIPBOARD", "   An X11 session with the XTest extension is needed to paste at the cursor.");
    return std::unexpected("Accessibility permission missing");
  }
  const bool option_held = target_.held_modifiers().option;
  for (int polls = 0; target_.held_modifiers().any(); ++polls) {
    if (polls == kModifierPolls) {
      log::line("CLIPBOARD", "Timeout waiting for modifier release");
      break;
    }
    clock_.sleep_for(kModifierPoll);
  }
  clock_.sleep_for(kSettle);
  if (option_held) {
    TRY(target_.press_escape());
    clock_.sleep_for(kAfterEscape);
  }
  TRY(target_.set_clipboard(text));
  clock_.sleep_for(kAfterClipboard);
  return target_.press_paste();
}

}  // namespace parlix::clipboard
