#include "platform/fake/memory_credential_store.h"
#include "platform/platform.h"

namespace parlix::platform {

Platform make_fake_platform() {
  Platform p;
  p.credentials = std::make_shared<fake::MemoryCredentialStore>();
  return p;
}

}  // namespace parlix::platform
