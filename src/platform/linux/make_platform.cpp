#include "platform/linux/secret_service_store.h"
#include "platform/platform.h"

namespace parlix::platform {

Platform make_linux_platform() {
  Platform p;
  p.credentials = make_secret_service_store();
  return p;
}

}  // namespace parlix::platform
