/*
 * Reads, stores and deletes secrets in the platform's credential store while draining old plain
 * key files into it. In get_key a legacy file wins over the store, so store_key must also remove
 * that file or its old value would return. migrate_one builds on both: it asks get_key first and
 * calls store_key only when that gives an empty text.
 */
#include "library/credentials.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/redact.h"
#include "library/config_dir.h"

namespace parlix::credentials {
namespace fs = std::filesystem;

namespace {

// Characters outside the set are dropped, not replaced: "my.key/1" becomes "mykey1". With no dot
// or slash left, the result is always a single name inside the credentials folder.
std::string legacy_file_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

// Removes a legacy file; a missing one is success. A name that keeps no character has no file.
std::expected<void, IoError> remove_legacy(const fs::path& path, std::string_view name) {
  // fallback_path would then name the credentials folder itself, which unlink must not be given.
  if (legacy_file_name(name).empty()) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

KeyError key_error(KeyError::Kind kind, std::string_view name, std::string_view cause) {
  const char* verb = kind == KeyError::Kind::read ? "read" : kind == KeyError::Kind::store ? "store" : "delete";
  return KeyError{kind, fmt::format("Failed to {} key for {}: {}", verb, name, cause)};
}

}  // namespace

std::string_view KeyError::code() const {
  switch (kind) {
    case Kind::read: return "read_failed";
    case Kind::store: return "store_failed";
    case Kind::remove: return "delete_failed";
  }
  return "read_failed";
}

bool Migration::moved() const { return groq == KeyMove::moved || openai == KeyMove::moved || gemini == KeyMove::moved; }

std::string account_of(std::string_view name) { return fmt::format("api_key_{}", name); }

Credentials::Credentials(std::shared_ptr<platform::CredentialStore> store, fs::path config_dir)
    : store_(std::move(store)), config_dir_(std::move(config_dir)) {}

Credentials Credentials::for_user(std::shared_ptr<platform::CredentialStore> store) {
  return Credentials(std::move(store), config_dir::user_config_dir());
}

fs::path Credentials::fallback_path(std::string_view name) const {
  return config_dir::app_dir(config_dir_) / "credentials" / legacy_file_name(name);
}

std::expected<std::string, KeyError> Credentials::get_key(std::string_view name) const {
  const std::string account = account_of(name);
  if (!legacy_file_name(name).empty()) {
    const fs::path legacy = fallback_path(name);
    auto content = files::read_text(legacy);
    if (!content) {
      // The user has to know which file to mend.
      if (content.error().code != std::errc::no_such_file_or_directory) {
        return std::unexpected(
            key_error(KeyError::Kind::read, name, fmt::format("{}: {}", legacy.string(), content.error().message())));
      }
    } else if (content->empty()) {
      ::unlink(legacy.c_str());
    } else {
      // Move the old value into the store; when that or the delete fails, the next read retries.
      if (store_->write(account, *content)) ::unlink(legacy.c_str());
      // Runs whether or not the move worked, because the file's value is handed out either way.
      redact::remember(*content);
      return std::move(*content);
    }
  }
  auto stored = store_->read(account);
  // A store failure looks the same to callers as a missing key; migrate_one then still tries to
  // store its value.
  if (!stored || !*stored) return std::string();
  // Whatever a key is handed to, no error text or log line quoting it may show it.
  redact::remember(**stored);
  return std::move(**stored);
}

std::expected<void, KeyError> Credentials::store_key(std::string_view name, std::string_view value) const {
  const std::string account = account_of(name);
  if (!value.empty()) {
    // Registered before the write, so the value is already known to the redaction if the store's
    // error quotes it.
    redact::remember(value);
    if (auto written = store_->write(account, value); !written) {
      return std::unexpected(key_error(KeyError::Kind::store, name, written.error()));
    }
    // The file goes only after the write succeeded, so a failed write leaves the old key readable.
    // If the removal fails, the call reports an error although the store holds the new value: the
    // next get_key would return the file's old text and write it over the new one.
    if (auto removed = remove_legacy(fallback_path(name), name); !removed) {
      return std::unexpected(key_error(KeyError::Kind::store, name, removed.error().message()));
    }
    return {};
  }
  if (auto removed = store_->remove(account); !removed) {
    log::line("CREDENTIALS", "Secret service delete {} failed: {}", name, removed.error());
  }
  // Deleting needs this too, as the next get_key would otherwise move the file's value back into
  // the store.
  if (auto removed = remove_legacy(fallback_path(name), name); !removed) {
    return std::unexpected(key_error(KeyError::Kind::remove, name, removed.error().message()));
  }
  return {};
}

KeyMove Credentials::migrate_one(std::string_view name, std::string_view value) const {
  if (value.empty()) return KeyMove::empty;
  // This read also moves in a legacy file, so with both a file and a settings value present the
  // file wins and the result is already_stored.
  const auto stored = get_key(name);
  if (!stored) return KeyMove::failed;
  if (!stored->empty()) return KeyMove::already_stored;
  if (!store_key(name, value)) return KeyMove::failed;
  log::line("CREDENTIALS", "Migrated {} key to secret service", name);
  return KeyMove::moved;
}

Migration Credentials::migrate_from_settings(std::string_view groq_value, std::string_view openai_value,
                                             std::string_view gemini_value) const {
  Migration m;
  // Each key is handled on its own; a failed one does not stop the next.
  m.groq = migrate_one(groq, groq_value);
  m.openai = migrate_one(openai, openai_value);
  m.gemini = migrate_one(gemini, gemini_value);
  return m;
}

}  // namespace parlix::credentials
