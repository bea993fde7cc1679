#include "platform/platform.h"

namespace parlix::platform {

Platform make_linux_platform() {
  Platform p;
  return p;
}

}  // namespace parlix::platform
