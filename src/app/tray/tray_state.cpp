/*
 * Translates events with JSON payloads into a mode, a level and the change the tray item needs.
 * on_event updates the atomics first and returns the text to show, so a caller can read the new
 * mode and level right after it. The language sits behind its own mutex and is read anew for each
 * tooltip that names it.
 */
#include "app/tray/tray_state.h"

#include <glib.h>

#include <limits>

#include <fmt/format.h>

#include "base/json.h"

namespace parlix::tray {

namespace {

// Invalid JSON gives nullopt while a valid null gives a value, a difference recording-complete
// depends on.
std::optional<json::Json> parse(std::string_view payload) {
  auto value = json::parse_strict(payload);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Accepts a JSON string as well as bare text: both "recording" in quotes and the plain word give
// the same status.
std::string status_text(std::string_view payload) {
  if (const auto value = parse(payload); value && value->is_string()) return value->get<std::string>();
  while (payload.starts_with('"')) payload.remove_prefix(1);
  while (payload.ends_with('"')) payload.remove_suffix(1);
  return std::string(payload);
}

}  // namespace

std::string idle_tooltip(std::string_view lang_upper) { return fmt::format("Parlix \u2014 {}", lang_upper); }

std::string recording_tooltip(std::uint32_t seconds, std::string_view lang_upper) {
  return fmt::format("Parlix \u2014 Recording {:02}:{:02} ({})", seconds / 60, seconds % 60, lang_upper);
}

void LanguageCache::set(std::string code) {
  std::lock_guard lock(mutex_);
  code_ = std::move(code);
}

// Copies the code under the lock and converts it outside, so set does not wait for the conversion.
std::string LanguageCache::upper() const {
  std::string code;
  {
    std::lock_guard lock(mutex_);
    code = code_;
  }
  gchar* raw = g_utf8_strup(code.c_str(), static_cast<gssize>(code.size()));
  std::string out = raw ? raw : "";
  g_free(raw);
  return out;
}

TrayChange TrayAnimation::reset() {
  set_mode(Mode::idle);
  level_.store(0.0f, std::memory_order_relaxed);
  return {idle_tooltip(language_.upper()), true};
}

TrayChange TrayAnimation::on_event(std::string_view event, std::string_view payload) {
  if (event == "mic-level") {
    const auto value = parse(payload);
    // A payload that is no number counts as silence. The range is not checked here;
    // render_brand_icon clamps it.
    level_.store(value && value->is_number() ? value->get<float>() : 0.0f, std::memory_order_relaxed);
    return {};
  }
  if (event == "recording-time") {
    const auto value = parse(payload);
    // A negative, fractional or too large time shows 00:00, but the mode still becomes recording.
    const bool fits = value && value->is_number_unsigned() &&
                      value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    set_mode(Mode::recording);
    return {recording_tooltip(fits ? value->get<std::uint32_t>() : 0, language_.upper())};
  }
  if (event == "recording-complete") {
    // A recording without audio ends with a null payload and no session follows.
    if (const auto value = parse(payload); value && value->is_null()) return reset();
    set_mode(Mode::transcribing);
    return {std::string(kTranscribingTooltip)};
  }
  if (event == "session-complete") return reset();
  if (event == "ptt-status") {
    // During a recording the push-to-talk status is ignored, so it cannot replace the running time
    // or end the mode.
    if (mode() == Mode::recording) return {};
    const std::string status = status_text(payload);
    if (status == "recording") {
      set_mode(Mode::listening);
      return {std::string(kListeningTooltip)};
    }
    if (status == "processing") {
      set_mode(Mode::transcribing);
      return {std::string(kTranscribingTooltip)};
    }
    return reset();
  }
  if (event == "language-changed" && mode() == Mode::idle) return {idle_tooltip(language_.upper())};
  return {};
}

}  // namespace parlix::tray
