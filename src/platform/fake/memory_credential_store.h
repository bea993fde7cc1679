#pragma once
// In-memory CredentialStore for tests. It can be told to fail reads, writes or removes (all of
// them or for chosen accounts) and counts every call, so tests can check that nothing was
// touched.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/credential_store.h"

namespace parlix::platform::fake {

class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op { read, write, remove };

  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override;
  std::expected<void, std::string> write(std::string_view account, std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view account) override;

  // Makes every call of op fail (account empty) or only the calls for account.
  void fail(Op op, std::string account = {});
  // Sets or reads an item directly, without counting a call.
  void put(std::string account, std::string secret);
  std::optional<std::string> peek(const std::string& account) const;
  // Calls made through the CredentialStore interface.
  int calls() const;

 private:
  bool failing(Op op, std::string_view account) const;

  mutable std::mutex m_;
  std::map<std::string, std::string, std::less<>> items_;
  std::set<std::pair<Op, std::string>> failures_;
  int calls_ = 0;
};

}  // namespace parlix::platform::fake
