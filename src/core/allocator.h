// The allocator's share of the process's memory: pages freed among live blocks (not at the top of
// an arena) stay counted to the process until they are handed back explicitly.
#pragma once

#include <cstddef>

namespace tova {

// Hands the allocator's free pages back to the system, after a large amount was freed at once.
void release_free_memory();

// How many heaps the allocator may keep for the process's threads (unless MALLOC_ARENA_MAX says).
inline constexpr int kAllocatorArenas = 4;
// How much free memory the top of a heap may keep before a free hands the rest back (unless
// MALLOC_TRIM_THRESHOLD_ or GLIBC_TUNABLES says).
inline constexpr std::size_t kAllocatorTrimThreshold = 128 * 1024;
// Holds the allocator to kAllocatorArenas heaps and to kAllocatorTrimThreshold; called once at
// start, before the threads.
void tune_allocator();

}  // namespace tova
