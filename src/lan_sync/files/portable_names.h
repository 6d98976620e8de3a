// The one rule a file name from another device (or a dropped file's name) passes before it names a
// file on disk, on any of the systems the user's devices run; and the managed-path form of a
// receive target with every refusal reduced to one code.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova::lan_sync {

inline constexpr std::size_t kMaxPortableFileNameBytes = 240;

// True when the name is 1 to 240 bytes of UTF-8, does not end in a space or ".", holds no
// character below U+0020 or in U+007F-U+009F nor any of < > : / \ | ? * and the double quote, and
// its part before the first "." upper-cased (every letter, not only ASCII) is none of CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, nor COM or LPT followed by exactly one ASCII or superscript digit.
bool is_portable_file_name(std::string_view name);

// `normalize_managed_path` with any refusal, whatever its message, as "SYNC_FILE_INVALID".
Result<std::string> normalize_receive_managed_path(const std::filesystem::path& relative);

}  // namespace tova::lan_sync
