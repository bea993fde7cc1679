#pragma once
// The operating system's store of secrets: one text secret per account name, all under the
// application's own service. Backends: linux/secret_service_store (the Secret Service over
// D-Bus) and fake/memory_credential_store.
//
// Contract:
// - Every call blocks the calling thread until the store has answered; calls may come from any
//   thread, also at the same time. Nothing is cached: each call asks the store anew.
// - Secrets are stored and returned byte for byte (no trimming, no re-encoding).
// - "Failed" means the store could not be reached or refused the request; the error is a
//   human-readable text that never contains the secret.
// - The object owns no item; items outlive it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace parlix::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret of account; nullopt when no item exists; an error text when the store failed.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view account) = 0;

  // Creates or replaces the item of account. An error text when the store refused it.
  virtual std::expected<void, std::string> write(std::string_view account, std::string_view secret) = 0;

  // Deletes the item of account; a missing item is success. An error text when the store failed.
  virtual std::expected<void, std::string> remove(std::string_view account) = 0;
};

}  // namespace parlix::platform
