/*
 * Supplies default texts for a settings record and looks up the API key for its chosen vendor,
 * with the groq entry as the fallback for vendor names not singled out.
 */
#include "library/settings.h"

namespace parlix::settings {

std::string default_transcription_vendor() { return "groq"; }
std::string default_llm_vendor() { return "vertex"; }
std::string default_hotkey_repaste() { return "Cmd+Ctrl"; }
std::string default_hotkey_translate_ptt() { return "Cmd+Shift"; }
std::string default_translate_language() { return "en"; }
std::string default_theme() { return "auto"; }
std::string default_upgrade_model() { return "gemini-3.1-pro-preview"; }
std::string default_upgrade_region() { return "global"; }

// Clears a copy, so the original keeps its keys: load_at hands those to the store first and takes
// this copy afterwards. A further legacy key field would have to be cleared here too.
Settings Settings::redacted() const {
  Settings copy = *this;
  copy.api_key.clear();
  copy.api_key_groq.clear();
  copy.api_key_openai.clear();
  copy.api_key_gemini.clear();
  return copy;
}

namespace {

// Turns a failed lookup into empty text, so callers cannot tell why there is no key.
std::string read_or_empty(const credentials::Credentials& store, std::string_view name) {
  return store.get_key(name).value_or(std::string());
}

}  // namespace

std::string Settings::llm_api_key(const credentials::Credentials& store) const {
  if (llm_vendor == "custom") return {};
  if (llm_vendor == "openai") return read_or_empty(store, credentials::openai);
  if (llm_vendor == "gemini") return read_or_empty(store, credentials::gemini);
  return read_or_empty(store, credentials::groq);
}

std::string Settings::transcription_api_key(const credentials::Credentials& store) const {
  if (transcription_vendor == "custom") return {};
  if (transcription_vendor == "openai") return read_or_empty(store, credentials::openai);
  return read_or_empty(store, credentials::groq);
}

}  // namespace parlix::settings
