#include "platform/linux/secret_service_store.h"
#include "platform/linux/gtk_file_chooser.h"
#include "platform/platform.h"

namespace parlix::platform {

Platform make_linux_platform() {
  Platform p;
  p.credentials = make_secret_service_store();
  p.file_chooser = make_gtk_file_chooser(post_to_default_main_context());
  return p;
}

}  // namespace parlix::platform
