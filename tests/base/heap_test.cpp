#include "base/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace parlix::heap {
namespace {

// A block the compiler cannot leave out.
void* touched_block(std::size_t size) {
  void* block = std::malloc(size);
  std::memset(block, 1, size);
  asm volatile("" : : "r"(block) : "memory");
  return block;
}

TEST(Heap, LargeBlocksAreMappedOnTheirOwnEvenAfterABiggerOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer brings its own malloc";
#endif
  limit_retained_memory();
  // Left to itself, glibc would now serve blocks up to 8 MB from the arena and keep them there.
  std::free(touched_block(8 << 20));
  const auto mapped = ::mallinfo2().hblks;
  void* block = touched_block(kMapThreshold + 4096);
  EXPECT_EQ(::mallinfo2().hblks, mapped + 1);
  std::free(block);
  EXPECT_EQ(::mallinfo2().hblks, mapped);
  // Below the threshold a block comes from the arena.
  block = touched_block(kMapThreshold / 2);
  EXPECT_EQ(::mallinfo2().hblks, mapped);
  std::free(block);
  release_free_memory();
}

}  // namespace
}  // namespace parlix::heap
