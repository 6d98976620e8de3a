// The allocator's share of the process's memory: pages freed among live blocks (not at the top of
// an arena) stay counted to the process until they are handed back explicitly.
#pragma once

namespace tova {

// Hands the allocator's free pages back to the system, after a large amount was freed at once.
void release_free_memory();

}  // namespace tova
