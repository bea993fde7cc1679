#pragma once
// API keys and the other secrets of the system, named by a short key name and kept in the
// platform's credential store under the account "api_key_<name>". Plain key files left by
// older versions in <config>/parlix/credentials are read once, moved into the store and
// deleted; nothing writes them. Nothing is cached: every call asks the store anew.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/credential_store.h"

namespace parlix::credentials {

// Key names in use.
inline constexpr std::string_view groq = "groq";
inline constexpr std::string_view openai = "openai";
inline constexpr std::string_view gemini = "gemini";
inline constexpr std::string_view aig_token = "aig_token";          // relay token, only read
inline constexpr std::string_view device_secret = "device_secret";  // account credential, only read

struct KeyError {
  enum class Kind { read, store, remove };
  Kind kind;
  // "Failed to read key for groq: Permission denied"; never holds the secret.
  std::string message;
  // Stable short code: "read_failed", "store_failed", "delete_failed".
  std::string_view code() const;
};

// What migrate_from_settings did with one legacy value.
enum class KeyMove {
  empty,           // no value given
  moved,           // stored
  already_stored,  // the store already held a key, which wins; the value was dropped
  failed,          // the stored key could not be read or the value could not be stored
};

struct Migration {
  KeyMove groq = KeyMove::empty;
  KeyMove openai = KeyMove::empty;
  KeyMove gemini = KeyMove::empty;
  // True when at least one key was stored.
  bool moved() const;
};

class Credentials {
 public:
  // config_dir: the user's configuration folder (see config_dir.h), for the legacy files.
  Credentials(std::shared_ptr<platform::CredentialStore> store, std::filesystem::path config_dir);
  // The given store with the legacy files of the current user.
  static Credentials for_user(std::shared_ptr<platform::CredentialStore> store);

  // The stored text, the empty text when nothing is stored or the store cannot be reached;
  // fails only when a legacy file exists but cannot be read (the error names the file).
  std::expected<std::string, KeyError> get_key(std::string_view name) const;

  // Stores value, or deletes the stored key when value is empty (a missing key counts as
  // deleted), and removes any legacy file so that no older value comes back.
  std::expected<void, KeyError> store_key(std::string_view name, std::string_view value) const;

  // Stores each non-empty legacy settings value whose key name has no stored key yet, in the
  // order groq, openai, gemini; never fails.
  Migration migrate_from_settings(std::string_view groq_value, std::string_view openai_value,
                                  std::string_view gemini_value) const;

  // <config>/parlix/credentials/<name without characters other than A-Z a-z 0-9 - _>.
  // Creates nothing.
  std::filesystem::path fallback_path(std::string_view name) const;

  const std::filesystem::path& config_dir() const { return config_dir_; }

 private:
  KeyMove migrate_one(std::string_view name, std::string_view value) const;

  std::shared_ptr<platform::CredentialStore> store_;
  std::filesystem::path config_dir_;
};

// The account of a key name in the credential store: "api_key_" + name.
std::string account_of(std::string_view name);

}  // namespace parlix::credentials
