#pragma once

#include <cstddef>

namespace tova {

// The processors this process may run on (its affinity mask), read once; at least 1.
unsigned usable_processors();

// A configured thread count held to `usable` processors: the configured value is the upper bound,
// 0 means "one per usable processor". More threads than processors only make them wait on each
// other (a pool of 6 on 2 processors ran ten times slower than on 8).
std::size_t threads_for(std::size_t configured, unsigned usable);
inline std::size_t threads_for(std::size_t configured) { return threads_for(configured, usable_processors()); }

}  // namespace tova
