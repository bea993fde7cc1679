#pragma once
// How much freed memory the process keeps resident. glibc's malloc raises its threshold for
// giving a large block a mapping of its own to the size of the largest such block freed so far
// (up to 32 MB), after which big buffers come from the arenas and what they free stays there;
// and a thread that meets another in malloc gets an arena of its own (up to eight per core),
// each keeping its own high-water mark. After a meeting recording (recorder, mixer, piece
// uploads, pool threads) that kept 7-9 MB above idle for good. The app's threads mostly wait on
// the network or the audio, and each thread's malloc cache serves their small blocks, so
// neither costs speed here.
#include <cstddef>

namespace parlix::heap {

// glibc's own starting threshold: blocks from this size up are mapped and unmapped one by one.
inline constexpr std::size_t kMapThreshold = 128 * 1024;
inline constexpr int kArenas = 2;

// Fixes the map threshold at kMapThreshold and the arenas at kArenas. Call first thing at
// start-up; a thread that already has an arena keeps it.
void limit_retained_memory();

// Hands the free pages inside the heap back to the system; for the end of a long task.
void release_free_memory();

// Asks for the whole 2 MB pages inside a buffer of some megabytes (reserved, not yet written)
// to be backed by huge pages where the system offers them: each new page of memory costs a
// fault when first written, and a list of ten megabytes took thousands of them.
void prefer_huge_pages(void* data, std::size_t bytes);

}  // namespace parlix::heap
