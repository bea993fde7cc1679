#include "platform/fake/memory_credential_store.h"
#include "platform/fake/fake_file_chooser.h"
#include "platform/platform.h"

namespace parlix::platform {

Platform make_fake_platform() {
  Platform p;
  p.credentials = std::make_shared<fake::MemoryCredentialStore>();
  p.file_chooser = std::make_shared<FakeFileChooser>();
  return p;
}

}  // namespace parlix::platform
