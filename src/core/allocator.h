// The allocator's share of the process's memory: pages freed among live blocks (not at the top of
// an arena) stay counted to the process until they are handed back explicitly.
#pragma once

namespace tova {

// Hands the allocator's free pages back to the system, after a large amount was freed at once.
void release_free_memory();

// How many heaps the allocator may keep for the process's threads (unless MALLOC_ARENA_MAX says).
inline constexpr int kAllocatorArenas = 4;
// Holds the allocator to kAllocatorArenas heaps; called once at start, before the threads.
void limit_allocator_arenas();

}  // namespace tova
