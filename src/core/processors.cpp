/*
 * Sizes thread pools from the CPU affinity mask, cached on first use, so later mask changes go
 * unseen.
 */
#include "core/processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tova {

namespace {

unsigned read_usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may return 0, hence the floor of one.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned usable_processors() {
  static const unsigned count = read_usable_processors();
  return count;
}

std::size_t threads_for(std::size_t configured, unsigned usable) {
  const std::size_t cap = std::max(1u, usable);
  // With 4 usable, 0 gives 4, 6 gives 4 and 2 stays 2.
  return configured == 0 ? cap : std::min(configured, cap);
}

}  // namespace tova
