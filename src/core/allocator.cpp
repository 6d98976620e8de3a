#include "core/allocator.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tova {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void tune_allocator() {
#if defined(__GLIBC__)
  // glibc gives threads heaps of their own, up to eight per processor, and a page freed in one is
  // reused only by the threads of that heap. The recogniser's, the runtime's and the store's
  // threads (some 45) each kept such pages: after 15,000 records and a few minutes of copies, the
  // idle process stayed 63 MB over the empty store's idle level, 17 MB with four heaps.
  const char* arenas = std::getenv("MALLOC_ARENA_MAX");
  if (arenas == nullptr || *arenas == '\0') mallopt(M_ARENA_MAX, kAllocatorArenas);
  // Left alone, glibc raises its trim threshold to twice the largest block it ever gave back to the
  // system (up to 64 MB), and the free top of a thread's heap stays resident below it: malloc_trim
  // leaves those tops alone. After the window's first page of 100,000 records the process kept
  // 5 to 7 MB so. Set, the threshold also keeps large blocks (128 KiB and more) mapped one by one.
  const char* trim = std::getenv("MALLOC_TRIM_THRESHOLD_");
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool tuned = tunables != nullptr && std::strstr(tunables, "trim_threshold") != nullptr;
  if ((trim == nullptr || *trim == '\0') && !tuned)
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThreshold));
#endif
}

}  // namespace tova
