#pragma once
// config.json: where it lives, loading (with the move of legacy API keys into the credential
// store) and saving. Nothing is cached; every load reads the file afresh.
//
// Saves go through a temporary sibling and a rename under one process-wide lock per file, so
// two saves never interleave and a reader never sees half a file. A file that exists but
// cannot be read or parsed is left as it is: the load fails and nothing is written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "library/credentials.h"
#include "library/settings.h"
#include "platform/credential_store.h"

namespace parlix::settings {

struct SettingsError {
  enum class Kind { io, parse };
  Kind kind;
  // Shown to the user unchanged: the operating system's text, or the JSON reader's message
  // with its line and column.
  std::string message;
  // Stable short code: "io", "parse".
  std::string_view code() const;
};

// The largest config.json read. The record is a few kilobytes (its longest fields are prompts
// and paths the user typed); a mebibyte leaves hundreds of times that while keeping the read and
// parse at start within milliseconds. A larger file is refused, named and left as it is.
inline constexpr std::uint64_t kMaxSettingsBytes = 1024 * 1024;

class SettingsFile {
 public:
  // config_dir: the user's configuration folder (config_dir::user_config_dir() in the app);
  // store: where the legacy keys of an old file are moved.
  SettingsFile(std::filesystem::path config_dir, std::shared_ptr<platform::CredentialStore> store);
  // The current user's configuration folder with the given store (the Platform's credentials).
  static SettingsFile for_user(std::shared_ptr<platform::CredentialStore> store);

  // <config>/parlix/config.json; makes the folder when it is missing (a failure shows up at
  // the following read or write).
  std::filesystem::path settings_path() const;

  // The record in the file. A missing file is first written with the defaults, its storage
  // folder Parlix in the user's Documents folder as user-dirs.dirs of config_dir names it (a
  // failure of that write is the error); a link to a missing file is an error and stays as it is. Every
  // error names the file ("<path>: <why>"). Legacy key fields are moved into the credential store and
  // blanked in the file for the keys that reached it; the returned record never holds them.
  std::expected<Settings, SettingsError> load_settings() const;

  // Writes the whole record. Legacy key fields still pending in the file (keys the store did
  // not take yet) are kept when the record leaves them empty. A file that exists but cannot be
  // read or parsed, or is larger than kMaxSettingsBytes, is left as it is: the error names it
  // ("<path> was not replaced: <why>"). So is a file without write permission ("the file is
  // read-only"); a write that fails names it too ("<path> was not saved: <why>"), and so does a
  // record whose text is larger than kMaxSettingsBytes, which is not written.
  std::expected<void, SettingsError> save_settings(const Settings& settings) const;

  // Removes the temporary sibling a save cut short (a kill) left beside config.json; the file
  // itself is whole either way.
  void remove_leftover_save() const;

  // The credential store over the same configuration folder.
  const credentials::Credentials& credentials() const { return credentials_; }

 private:
  std::expected<Settings, SettingsError> load_at(const std::filesystem::path& path) const;
  void move_legacy_keys(const std::filesystem::path& path, const Settings& loaded) const;

  std::filesystem::path config_dir_;
  credentials::Credentials credentials_;
};

}  // namespace parlix::settings
