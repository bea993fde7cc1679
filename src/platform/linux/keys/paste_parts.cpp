/*
 * Joins a clipboard owner, a key sender and a focus reader into one PasteTarget that forwards each
 * call to the part concerned. The paste chord alone needs two of them: the focus is read first,
 * then the keys are sent. The focus reader for silent sessions reports hidden, which is not the
 * same as no window, so pasting still works there.
 */
#include "platform/linux/keys/paste_parts.h"

#include <array>

namespace parlix::platform {
namespace {

constexpr std::array<KeySym, 2> kCtrlV{kKeyControlL, kKeyV};
constexpr std::array<KeySym, 3> kCtrlShiftV{kKeyControlL, kKeyShiftL, kKeyV};
constexpr std::array<KeySym, 2> kShiftInsert{kKeyShiftL, kKeyInsert};
constexpr std::array<KeySym, 1> kEscape{kKeyEscape};

class CombinedPasteTarget final : public PasteTarget {
 public:
  explicit CombinedPasteTarget(PasteParts parts) : parts_(std::move(parts)) {}

  // The key sender alone decides readiness; the clipboard and the focus are not asked.
  std::expected<void, std::string> ready() override { return parts_.keys->ready(); }
  HeldModifiers held_modifiers() override { return parts_.focus->held_modifiers(); }
  Focus focus() override { return parts_.focus->focus(); }
  std::expected<void, std::string> set_clipboard(std::string_view text, Selection selection) override {
    return parts_.clipboard->set_text(text, selection);
  }
  std::expected<void, std::string> press_escape() override { return parts_.keys->press(kEscape); }
  std::expected<void, std::string> press_paste(PasteKeys keys) override {
    // Keys sent while no window has the focus reach nothing: that paste would not happen.
    if (parts_.focus->focus().sight == FocusSight::no_window) return std::unexpected(std::string(kNoFocusedWindow));
    return parts_.keys->press(paste_chord(keys));
  }

 private:
  PasteParts parts_;
};

class HiddenFocus final : public FocusReader {
 public:
  Focus focus() override { return {FocusSight::hidden, std::nullopt}; }
  HeldModifiers held_modifiers() override { return {}; }
};

}  // namespace

// The returned span points into constants of static storage, so it stays valid after the call.
std::span<const KeySym> paste_chord(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::ctrl_v: return kCtrlV;
    case PasteKeys::ctrl_shift_v: return kCtrlShiftV;
    case PasteKeys::shift_insert: return kShiftInsert;
  }
  // Reached only by a value outside the enumerators.
  return kCtrlV;
}

std::shared_ptr<PasteTarget> combine_paste_parts(PasteParts parts) {
  return std::make_shared<CombinedPasteTarget>(std::move(parts));
}

std::unique_ptr<FocusReader> make_hidden_focus() { return std::make_unique<HiddenFocus>(); }

}  // namespace parlix::platform
