// SHA-256 of a whole open file, streamed in 64 KiB chunks so memory stays constant.
#pragma once

#include <string>

#include "core/result.h"

namespace tova::ocr {

// Reads `fd` from offset 0 to its end (pread, so the descriptor's position is untouched) and
// answers the digest as 64 lower-case hexadecimal characters, or the errno of a failed read.
Result<std::string, int> sha256_hex_of_fd(int fd);

}  // namespace tova::ocr
