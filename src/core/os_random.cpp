/*
 * Fills a buffer from getrandom; on failure its front may already hold random bytes, and an empty
 * span succeeds without a call.
 */
#include "core/os_random.h"

#include <sys/random.h>

#include <cerrno>

namespace tova {

bool fill_os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tova
