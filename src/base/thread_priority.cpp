#include "base/thread_priority.h"

#include <sys/resource.h>

namespace parlix::thread_priority {

void yield_to_others() {
  // On Linux the nice value belongs to the thread (PRIO_PROCESS with 0: the caller alone). Well
  // below the others, but not the lowest: the work still ends while the machine is busy.
  constexpr int kNice = 10;
  (void)::setpriority(PRIO_PROCESS, 0, kNice);
}

}  // namespace parlix::thread_priority
