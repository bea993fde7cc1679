/*
 * Keeps the process-wide language choice as three strings under one mutex. Settings reset all
 * three, and the toggle moves the current one between the other two.
 */
#include "recording/lang_state.h"

namespace parlix::lang_state {

void CurrentLang::set_from_settings(std::string_view language, std::string_view translate_language) {
  std::lock_guard lock(mutex_);
  state_ = LangState{std::string(language), std::string(language), std::string(translate_language)};
}

void CurrentLang::on_settings_saved(std::string_view language, std::string_view translate_language) {
  set_from_settings(language, translate_language);
}

std::string CurrentLang::toggle() {
  std::lock_guard lock(mutex_);
  // From "nl" with lang_b "en", two toggles give "en", then "nl". An empty lang_b makes current
  // empty, and resolve() then answers its fallback.
  state_.current = state_.current != state_.lang_a ? state_.lang_a : state_.lang_b;
  return state_.current;
}

std::string CurrentLang::current() const {
  std::lock_guard lock(mutex_);
  return state_.current;
}

std::string CurrentLang::resolve(std::string_view fallback) const {
  // current() takes the mutex itself; std::mutex is not recursive, so this must not hold it.
  std::string now = current();
  return now.empty() ? std::string(fallback) : now;
}

LangState CurrentLang::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

CurrentLang& CURRENT_LANG() {
  static CurrentLang instance;
  return instance;
}

}  // namespace parlix::lang_state
