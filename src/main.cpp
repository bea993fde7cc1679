// Parlix start-up. The GTK shell replaces this body when it lands.
#include "base/log.h"

int main() {
  parlix::log::line("STARTUP", "Parlix {} starting", PARLIX_VERSION);
  return 0;
}
