#include "platform/platform.h"

namespace parlix::platform {

Platform make_fake_platform() {
  Platform p;
  return p;
}

}  // namespace parlix::platform
