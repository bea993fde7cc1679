#pragma once
// CredentialStore on the Secret Service (gnome-keyring, KWallet's bridge, ...) through
// libsecret: one generic password per account, found by the attributes service and account.
#include <memory>
#include <stop_token>
#include <string>

#include "platform/credential_store.h"

namespace parlix::platform {

// Items are stored in the default collection with the attributes {service, account}; lookups
// match on those two attributes only, so items written by other tools with the same pair count.
// Once `stop` (the process's shutdown) is requested, every call still waiting for the service
// ends with a failure, and so does every later one.
std::shared_ptr<CredentialStore> make_secret_service_store(std::string service = "parlix", std::stop_token stop = {});

}  // namespace parlix::platform
