// Bytes from the operating system's entropy source, for tokens and unguessable names.
#pragma once

#include <cstdint>
#include <span>

namespace tova {

// Fills `out` completely (short reads and interruptions are retried); false when the source fails.
bool fill_os_random(std::span<std::uint8_t> out);

}  // namespace tova
