#include "base/heap.h"

#include <sys/mman.h>

#include <cstdint>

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

void prefer_huge_pages(void* data, std::size_t bytes) {
  constexpr std::size_t kHuge = 2 * 1024 * 1024;
  const std::size_t skip = (kHuge - reinterpret_cast<std::uintptr_t>(data) % kHuge) % kHuge;
  if (bytes <= skip) return;
  const std::size_t length = (bytes - skip) & ~(kHuge - 1);
  // Only a hint: where it is refused (no huge pages, or not this mapping) nothing changes.
  if (length > 0) (void)::madvise(static_cast<char*>(data) + skip, length, MADV_HUGEPAGE);
}

}  // namespace parlix::heap
