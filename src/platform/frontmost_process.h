// The application in front: the one that receives the keyboard.
#pragma once

#include <cstdint>

namespace tova {

// The process id of the desktop's active window; 0 when there is none, it names no process, or no
// display is open.
std::uint64_t frontmost_process_id();

}  // namespace tova
