#pragma once
// CredentialStore on the Secret Service (gnome-keyring, KWallet's bridge, ...) through
// libsecret: one generic password per account, found by the attributes service and account.
#include <memory>
#include <string>

#include "platform/credential_store.h"

namespace parlix::platform {

// Items are stored in the default collection with the attributes {service, account}; lookups
// match on those two attributes only, so items written by other tools with the same pair count.
std::shared_ptr<CredentialStore> make_secret_service_store(std::string service = "parlix");

}  // namespace parlix::platform
