#pragma once
// The dictation language chosen now: one of the two languages of the settings, switched by the
// language hotkey, applying to the next dictation and the next meeting. Not stored: it lasts
// until the next toggle, the next settings save or the end of the process.
#include <mutex>
#include <string>
#include <string_view>

namespace parlix::lang_state {

struct LangState {
  std::string current;  // the code used now
  std::string lang_a;   // the setting `language`
  std::string lang_b;   // the setting `translate_language`
};

// One LangState behind a mutex; every call holds it for one assignment or one copy.
class CurrentLang {
 public:
  // Start-up: current and lang_a := language, lang_b := translate_language.
  void set_from_settings(std::string_view language, std::string_view translate_language);
  // A settings save: the two languages, and current back to the first one.
  void on_settings_saved(std::string_view language, std::string_view translate_language);
  // lang_a when current differs from it, else lang_b. Returns the new current.
  std::string toggle();
  std::string current() const;
  // current when it is set, else the fallback (the `language` of freshly loaded settings).
  std::string resolve(std::string_view fallback) const;
  LangState snapshot() const;

 private:
  mutable std::mutex mutex_;
  LangState state_;
};

// The process-wide instance, created empty on first use.
CurrentLang& CURRENT_LANG();

}  // namespace parlix::lang_state
