#include "core/allocator.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tova {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void limit_allocator_arenas() {
#if defined(__GLIBC__)
  // glibc gives threads heaps of their own, up to eight per processor, and a page freed in one is
  // reused only by the threads of that heap. The recogniser's, the runtime's and the store's
  // threads (some 45) each kept such pages: after 15,000 records and a few minutes of copies, the
  // idle process stayed 63 MB over the empty store's idle level, 17 MB with four heaps.
  const char* set = std::getenv("MALLOC_ARENA_MAX");
  if (set == nullptr || *set == '\0') mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

}  // namespace tova
