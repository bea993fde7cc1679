#include "library/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/try.h"
#include "library/config_dir.h"
#include "library/session_files.h"
#include "library/settings_json.h"
#include "library/user_dirs.h"

namespace parlix::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempExtension = "json.tmp";

SettingsError io_error(const IoError& e) { return SettingsError{SettingsError::Kind::io, e.message()}; }

std::expected<Settings, SettingsError> read_file(const fs::path& path) {
  // A settings record is a few kilobytes; a file many times that is not one, and reading it
  // whole would cost the start seconds and memory in proportion.
  auto text = files::read_text_at_most(path, kMaxSettingsBytes);
  if (!text) return std::unexpected(io_error(text.error()));
  auto record = parse_settings(*text);
  if (!record) return std::unexpected(SettingsError{SettingsError::Kind::parse, record.error().to_string()});
  return std::move(*record);
}

// A file without any write permission was made read-only by the user: a save would replace it
// (the rename needs only the folder's permission), so it is refused instead.
bool made_read_only(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

std::expected<void, SettingsError> write_file(const fs::path& path, const Settings& settings) {
  if (made_read_only(path)) {
    return std::unexpected(io_error(IoError::from_errno(EACCES, "the file is read-only")));
  }
  const std::string text = serialize_settings(settings);
  // A file the next load would refuse is not written: the one there stays readable.
  if (text.size() > kMaxSettingsBytes) {
    return std::unexpected(io_error(
        IoError::from_errno(EFBIG, fmt::format("the settings take {} bytes, more than the {} a settings file may have",
                                               text.size(), kMaxSettingsBytes))));
  }
  auto written = files::write_atomic(path, text, kTempExtension);
  if (!written) return std::unexpected(io_error(written.error()));
  return {};
}

SettingsError dangling_link(const fs::path& path) {
  std::error_code ignored;
  const fs::path target = fs::read_symlink(path, ignored);
  return io_error(IoError::from_errno(ENOENT, fmt::format("links to {}, which is missing", target.string())));
}

bool has_legacy_keys(const Settings& s) {
  return !s.api_key.empty() || !s.api_key_groq.empty() || !s.api_key_openai.empty() || !s.api_key_gemini.empty();
}

void keep_pending(std::string& field, const std::string& in_file) {
  if (field.empty()) field = in_file;
}

// Blanks a field when its key is settled and the file still holds the value that was moved.
void blank_if_settled(std::string& field, const std::string& moved_value, credentials::KeyMove move) {
  if (move != credentials::KeyMove::failed && field == moved_value) field.clear();
}

// A new file's storage folder: Parlix in the Documents folder the desktop's language named
// ("~/Dokumente/Parlix"), kept relative to the home folder as the default is.
std::string fresh_storage_path(const fs::path& config_dir) {
  const auto documents = user_dirs::documents_dir(config_dir);
  const auto home = session_files::home_folder();
  if (!documents || !home) return std::string(session_files::kDefaultStoragePath);
  const fs::path folder = (*documents / "Parlix").lexically_normal();
  const fs::path below_home = folder.lexically_relative(home->lexically_normal());
  if (!below_home.empty() && *below_home.begin() != "..") return "~/" + below_home.generic_string();
  return folder.string();
}

}  // namespace

std::string_view SettingsError::code() const { return kind == Kind::io ? "io" : "parse"; }

SettingsFile::SettingsFile(fs::path config_dir, std::shared_ptr<platform::CredentialStore> store)
    : config_dir_(config_dir), credentials_(std::move(store), std::move(config_dir)) {}

SettingsFile SettingsFile::for_user(std::shared_ptr<platform::CredentialStore> store) {
  return SettingsFile(config_dir::user_config_dir(), std::move(store));
}

fs::path SettingsFile::settings_path() const {
  const fs::path dir = config_dir::app_dir(config_dir_);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ignored;
    fs::create_directories(dir, ignored);
  }
  return dir / "config.json";
}

std::expected<Settings, SettingsError> SettingsFile::load_settings() const {
  const fs::path path = settings_path();
  auto record = load_at(path);
  // The user has to know which file to mend.
  if (!record) {
    return std::unexpected(
        SettingsError{record.error().kind, fmt::format("{}: {}", path.string(), record.error().message)});
  }
  return record;
}

std::expected<Settings, SettingsError> SettingsFile::load_at(const fs::path& path) const {
  {
    // Under the file's lock, so a save that lands meanwhile is never replaced by defaults.
    std::lock_guard guard(files::path_lock(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Only a missing file gets the defaults; any other failure leaves the file alone, and so
      // does a link whose target is missing (a folder of dotfiles not mounted yet).
      if (errno != ENOENT) return std::unexpected(io_error(IoError::from_errno(errno)));
      if (::lstat(path.c_str(), &st) == 0) return std::unexpected(dangling_link(path));
      Settings defaults = Settings::defaults();
      defaults.storage_path = fresh_storage_path(config_dir_);
      TRY(write_file(path, defaults));
      return defaults;
    }
  }
  auto record = read_file(path);
  if (!record) return record;
  if (has_legacy_keys(*record)) {
    move_legacy_keys(path, *record);
    *record = record->redacted();
  }
  return record;
}

void SettingsFile::move_legacy_keys(const fs::path& path, const Settings& loaded) const {
  const std::string& groq_value = loaded.api_key_groq.empty() ? loaded.api_key : loaded.api_key_groq;
  const credentials::Migration moved =
      credentials_.migrate_from_settings(groq_value, loaded.api_key_openai, loaded.api_key_gemini);

  // The store was asked without the lock held; re-read under it so a save made meanwhile stays.
  std::lock_guard guard(files::path_lock(path));
  auto current = read_file(path);
  if (!current) return;
  Settings updated = *current;
  blank_if_settled(updated.api_key, loaded.api_key, moved.groq);
  blank_if_settled(updated.api_key_groq, loaded.api_key_groq, moved.groq);
  blank_if_settled(updated.api_key_openai, loaded.api_key_openai, moved.openai);
  blank_if_settled(updated.api_key_gemini, loaded.api_key_gemini, moved.gemini);
  // A failed rewrite is harmless: the next load finds the fields again and moves nothing twice.
  if (updated != *current) (void)write_file(path, updated);
}

void SettingsFile::remove_leftover_save() const {
  const fs::path path = settings_path();
  // Under the file's lock, which a save holds from its temporary file's start to the rename.
  std::lock_guard guard(files::path_lock(path));
  ::unlink(files::temp_sibling(path, kTempExtension).c_str());
}

std::expected<void, SettingsError> SettingsFile::save_settings(const Settings& settings) const {
  const fs::path path = settings_path();
  std::lock_guard guard(files::path_lock(path));
  Settings out = settings;
  auto current = read_file(path);
  // A file that exists but cannot be read or parsed may hold what the user would lose (legacy
  // keys among it): it is never replaced.
  if (!current) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
      return std::unexpected(SettingsError{
          current.error().kind, fmt::format("{} was not replaced: {}", path.string(), current.error().message)});
    }
  }
  // Keys that the store has not taken yet live only in the file; a save must not drop them.
  if (current && has_legacy_keys(*current)) {
    keep_pending(out.api_key, current->api_key);
    keep_pending(out.api_key_groq, current->api_key_groq);
    keep_pending(out.api_key_openai, current->api_key_openai);
    keep_pending(out.api_key_gemini, current->api_key_gemini);
  }
  if (made_read_only(path)) {
    return std::unexpected(SettingsError{SettingsError::Kind::io,
                                         fmt::format("{} was not replaced: the file is read-only", path.string())});
  }
  // The user has to know which file could not be written ("Read-only file system").
  if (auto written = write_file(path, out); !written) {
    return std::unexpected(SettingsError{written.error().kind,
                                         fmt::format("{} was not saved: {}", path.string(), written.error().message)});
  }
  return {};
}

}  // namespace parlix::settings
