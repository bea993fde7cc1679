#include "base/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace parlix::heap {
namespace {

// A block the compiler cannot leave out.
void* touched_block(std::size_t size) {
  void* block = std::malloc(size);
  std::memset(block, 1, size);
  asm volatile("" : : "r"(block) : "memory");
  return block;
}

// What the arena holds depends on everything that ran before in the process (a free chunk left
// by an earlier test serves a large block as well as a mapping would), so the rule is shown in a
// process of its own. Returns what went wrong, or nothing.
std::string large_block_faults() {
  limit_retained_memory();
  // Left to itself, glibc would now serve blocks up to 8 MB from the arena and keep them there.
  std::free(touched_block(8 << 20));
  std::string faults;
  const auto mapped = ::mallinfo2().hblks;
  void* block = touched_block(kMapThreshold + 4096);
  if (::mallinfo2().hblks != mapped + 1) faults += "a block over the threshold was not mapped; ";
  std::free(block);
  if (::mallinfo2().hblks != mapped) faults += "a mapped block stayed mapped after its free; ";
  // Below the threshold a block comes from the arena.
  block = touched_block(kMapThreshold / 2);
  if (::mallinfo2().hblks != mapped) faults += "a block under the threshold was mapped; ";
  std::free(block);
  release_free_memory();
  return faults;
}

TEST(Heap, LargeBlocksAreMappedOnTheirOwnEvenAfterABiggerOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer brings its own malloc";
#endif
  // "threadsafe" starts the test program afresh for the check instead of forking this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string faults = large_block_faults();
        std::fputs(faults.c_str(), stderr);
        std::_Exit(faults.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The hint changes nothing a program sees, whatever the buffer's size and alignment: what is
// written after it reads back.
TEST(Heap, HugePagesAreOnlyAHint) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{100}, std::size_t{2} << 20, (std::size_t{5} << 20) + 123}) {
    for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes at offset " << offset);
      std::vector<unsigned char> buffer(size + offset + 1);
      prefer_huge_pages(buffer.data() + offset, size);
      for (std::size_t i = 0; i < size; i += 4093) buffer[offset + i] = static_cast<unsigned char>(i % 251);
      bool same = true;
      for (std::size_t i = 0; i < size; i += 4093) same = same && buffer[offset + i] == i % 251;
      EXPECT_TRUE(same);
    }
  }
}

}  // namespace
}  // namespace parlix::heap
