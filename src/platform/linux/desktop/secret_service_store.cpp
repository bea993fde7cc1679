/*
 * Keeps passwords in the desktop's keyring through blocking libsecret calls. read, write and
 * remove address an item by the same schema and the same service and account pair, so what one
 * stores the others find. All of them pass one shared cancellable, which the stop token trips; it
 * is never reset. Failures come back as message text, while a missing item is not a failure.
 */
#include "platform/linux/desktop/secret_service_store.h"

#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <stop_token>

namespace parlix::platform {
namespace {

// Static storage keeps the returned pointer valid for the whole run. The entry with the null name
// ends the attribute list.
const SecretSchema* credential_schema() {
  // DONT_MATCH_NAME: the schema name is not part of the lookup, only service and account are.
  static const SecretSchema schema = {"com.parlix.app.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using SecretErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// The password buffer is wiped when freed.
struct PasswordDeleter {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordDeleter>;

// The fallback text covers a call that reports failure without giving an error.
std::string error_text(const GError* error) {
  return error && error->message ? std::string(error->message) : std::string("unknown secret service error");
}

class SecretServiceStore final : public CredentialStore {
 public:
  // The member order matters: if stop was already requested, constructing cancel_ runs the
  // callback at once, so cancellable_ must exist by then. The callback captures the pointer
  // itself, not `this`.
  SecretServiceStore(std::string service, std::stop_token stop)
      : service_(std::move(service)),
        cancellable_(g_cancellable_new()),
        cancel_(std::move(stop), [c = cancellable_] { g_cancellable_cancel(c); }) {}
  ~SecretServiceStore() override { g_object_unref(cancellable_); }
  // A copy would hold the same cancellable pointer without a reference of its own, and both
  // destructors would drop it.
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    // libsecret takes null-terminated strings, which a string_view does not promise, hence the
    // copy.
    const std::string acc(account);
    GError* raw = nullptr;
    PasswordPtr secret(secret_password_lookup_nonpageable_sync(credential_schema(), cancellable_, &raw, "service",
                                                               service_.c_str(), "account", acc.c_str(), nullptr));
    SecretErrorPtr error(raw);
    // The error is looked at first because a null secret is ambiguous: with an error the lookup
    // failed, without one no item matched and the result is an empty optional.
    if (error) return std::unexpected(error_text(error.get()));
    if (!secret) return std::optional<std::string>();
    return std::optional<std::string>(std::string(secret.get()));
  }

  std::expected<void, std::string> write(std::string_view account, std::string_view secret) override {
    const std::string acc(account);
    const std::string value(secret);
    // The label is what keyring managers display, for example "parlix alice" for service "parlix"
    // and account "alice"; lookups do not use it.
    const std::string label = service_ + " " + acc;
    GError* raw = nullptr;
    // Storing under a pair that already exists in the collection updates that item instead of
    // adding a second one.
    const gboolean ok =
        secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                   cancellable_, &raw, "service", service_.c_str(), "account", acc.c_str(), nullptr);
    SecretErrorPtr error(raw);
    if (!ok || error) return std::unexpected(error_text(error.get()));
    return {};
  }

  // Removing the same account twice succeeds both times.
  std::expected<void, std::string> remove(std::string_view account) override {
    const std::string acc(account);
    GError* raw = nullptr;
    // FALSE without an error means no item matched, which counts as removed.
    secret_password_clear_sync(credential_schema(), cancellable_, &raw, "service", service_.c_str(), "account",
                               acc.c_str(), nullptr);
    SecretErrorPtr error(raw);
    if (error) return std::unexpected(error_text(error.get()));
    return {};
  }

 private:
  // Half of every item's lookup key: changing it leaves items stored under the old name unfound.
  std::string service_;
  // Cancelled at the shutdown: a keyring that does not answer holds no call past it.
  GCancellable* cancellable_;
  std::stop_callback<std::function<void()>> cancel_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::string service, std::stop_token stop) {
  return std::make_shared<SecretServiceStore>(std::move(service), std::move(stop));
}

}  // namespace parlix::platform
