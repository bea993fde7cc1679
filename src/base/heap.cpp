#include "base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace parlix::heap {

void limit_retained_memory() {
#if defined(__GLIBC__)
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThreshold));
  (void)mallopt(M_ARENA_MAX, kArenas);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace parlix::heap
