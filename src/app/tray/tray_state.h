#pragma once
// What the tray shows besides its menu: the language beside the icon, the tooltip, and the
// animation mode and level the core's own events drive. Free of GTK; the shell applies the
// changes to the tray item on the main thread. Thread-safe.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace parlix::tray {

inline constexpr std::string_view kInitialTooltip = "Parlix";
inline constexpr std::string_view kListeningTooltip = "Parlix \u2014 Listening\u2026";
inline constexpr std::string_view kTranscribingTooltip = "Parlix \u2014 Transcribing\u2026";

// "Parlix — EN"
std::string idle_tooltip(std::string_view lang_upper);
// "Parlix — Recording 62:05 (EN)": minutes are not capped at 59.
std::string recording_tooltip(std::uint32_t seconds, std::string_view lang_upper);

// The language code last given to update_tray_language.
class LanguageCache {
 public:
  void set(std::string code);
  // The code in capitals (full Unicode upper-casing); empty before the first set.
  std::string upper() const;

 private:
  mutable std::mutex mutex_;
  std::string code_;
};

enum class Mode : std::uint8_t { idle = 0, recording = 1, listening = 2, transcribing = 3 };

// The events the tray follows.
inline constexpr std::array<std::string_view, 6> kTrayEvents = {
    "mic-level", "recording-time", "recording-complete", "session-complete", "ptt-status", "language-changed"};

// What the tray item should change after an event; nothing set means leave it as it is.
struct TrayChange {
  std::optional<std::string> tooltip;
  bool idle_icon = false;  // back to the still brand icon
};

class TrayAnimation {
 public:
  explicit TrayAnimation(const LanguageCache& language) : language_(language) {}

  // One of kTrayEvents with its JSON payload text; any other event changes nothing.
  TrayChange on_event(std::string_view event, std::string_view payload);
  // Mode idle, level 0, the idle icon and tooltip.
  TrayChange reset();

  Mode mode() const { return static_cast<Mode>(mode_.load()); }
  float level() const { return level_.load(std::memory_order_relaxed); }

 private:
  void set_mode(Mode mode) { mode_.store(static_cast<std::uint8_t>(mode)); }

  const LanguageCache& language_;
  std::atomic<float> level_ = 0.0f;
  std::atomic<std::uint8_t> mode_ = 0;
};

}  // namespace parlix::tray
