#pragma once
// The one configuration record of the system. Read afresh from config.json by every reader
// (settings_file.h); its JSON form is in settings_json.h.
#include <optional>
#include <string>

#include "library/credentials.h"

namespace parlix::settings {

// Values that a settings object without the field takes; each returns a new text.
std::string default_transcription_vendor();  // "groq"
std::string default_llm_vendor();            // "vertex"
std::string default_hotkey_repaste();        // "Cmd+Ctrl"
std::string default_hotkey_translate_ptt();  // "Cmd+Shift"
std::string default_translate_language();    // "en"
std::string default_theme();                 // "auto"
std::string default_upgrade_model();         // "gemini-3.1-pro-preview"
std::string default_upgrade_region();        // "global"

// Members in the order of the file. A value-initialised record is the default record.
struct Settings {
  // Legacy API keys: read only to move them into the credential store; empty after a load.
  std::string api_key;
  std::string api_key_groq;
  std::string api_key_openai;
  std::string api_key_gemini;
  std::string transcription_vendor = default_transcription_vendor();
  std::string llm_vendor = default_llm_vendor();
  std::string transcription_model;
  std::string llm_model;
  std::string custom_transcription_url;
  std::string custom_transcription_model;
  std::string custom_llm_url;
  std::string custom_llm_model;
  bool record_system_audio = false;
  std::string storage_path = "~/Documents/Parlix";
  std::string hotkey_push_to_talk = "Cmd+Option";
  std::string hotkey_toggle = "Alt+R";
  std::string hotkey_repaste = default_hotkey_repaste();
  std::string hotkey_translate_ptt = default_hotkey_translate_ptt();
  std::string translate_language = default_translate_language();
  std::optional<std::string> mic_device_id;
  std::optional<std::string> output_device_id;
  std::string language = "en";
  std::string theme = default_theme();
  bool show_overlay = false;
  bool setup_complete = false;
  bool auto_start_defaulted = false;
  bool use_relay = false;
  std::string vertex_project_id;
  std::string upgrade_model = default_upgrade_model();
  std::string upgrade_region = default_upgrade_region();
  bool email_summary_enabled = false;
  std::string email_summary_address;

  static Settings defaults() { return Settings{}; }

  // A copy with the four legacy key fields emptied.
  Settings redacted() const;

  // The stored key of llm_vendor: "openai" and "gemini" their own, "custom" none (the store is
  // not asked), anything else "groq". A read failure gives the empty text.
  std::string llm_api_key(const credentials::Credentials& store) const;
  // The stored key of transcription_vendor: "openai" its own, "custom" none, anything else
  // (also "gemini") "groq". A read failure gives the empty text.
  std::string transcription_api_key(const credentials::Credentials& store) const;

  bool operator==(const Settings&) const = default;
};

}  // namespace parlix::settings
