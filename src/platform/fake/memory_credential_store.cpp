/*
 * Keeps the secrets in a map and checks read, write and remove against a set of scripted failures
 * before touching it. These three count themselves first, so failed calls count too, while put()
 * and peek() go round both the counter and the failures.
 */
#include "platform/fake/memory_credential_store.h"

namespace parlix::platform::fake {

// The caller must hold m_, as locking it again here would deadlock. An entry with an empty account
// matches any account: {read, ""} fails reads of "a" and "b", {read, "a"} only those of "a".
bool MemoryCredentialStore::failing(Op op, std::string_view account) const {
  return failures_.contains({op, std::string()}) || failures_.contains({op, std::string(account)});
}

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::read(std::string_view account) {
  std::lock_guard l(m_);
  ++calls_;
  if (failing(Op::read, account)) return std::unexpected(std::string("store locked"));
  const auto it = items_.find(account);
  // A missing item is a success that holds nullopt; the error side is kept for a store that
  // failed.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemoryCredentialStore::write(std::string_view account, std::string_view secret) {
  std::lock_guard l(m_);
  ++calls_;
  if (failing(Op::write, account)) return std::unexpected(std::string("store refused the item"));
  items_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove(std::string_view account) {
  std::lock_guard l(m_);
  ++calls_;
  if (failing(Op::remove, account)) return std::unexpected(std::string("store locked"));
  // Removing an absent account succeeds and changes nothing.
  if (const auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return {};
}

void MemoryCredentialStore::fail(Op op, std::string account) {
  std::lock_guard l(m_);
  // Failures add up, and no method takes one out again.
  failures_.insert({op, std::move(account)});
}

void MemoryCredentialStore::put(std::string account, std::string secret) {
  std::lock_guard l(m_);
  items_.insert_or_assign(std::move(account), std::move(secret));
}

std::optional<std::string> MemoryCredentialStore::peek(const std::string& account) const {
  std::lock_guard l(m_);
  const auto it = items_.find(account);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int MemoryCredentialStore::calls() const {
  std::lock_guard l(m_);
  return calls_;
}

}  // namespace parlix::platform::fake
