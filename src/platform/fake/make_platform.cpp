#include "platform/fake/fake_file_chooser.h"
#include "platform/platform.h"

namespace parlix::platform {

Platform make_fake_platform() {
  Platform p;
  p.file_chooser = std::make_shared<FakeFileChooser>();
  return p;
}

}  // namespace parlix::platform
