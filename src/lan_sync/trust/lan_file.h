// The crash-safe replacement shared by the LAN runtime's own files (the device identity and the
// remembered group): a reader sees the old bytes or the new ones, never a mixture, and a failed
// write leaves the old file and no temporary file behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tova::lan_sync {

enum class LanFileWriteFailure {
  Random,  // no name could be drawn for the temporary file; nothing was written
  Io,      // creating, writing, flushing or moving the temporary file failed
};

// Writes `bytes` to "<temporary_prefix><32 random hex digits>.tmp" beside `path` (created
// exclusively, mode 0600), flushes it to stable storage, moves it over `path` and flushes the
// folder. The folder is not created. On failure the temporary file is removed.
Result<Unit, LanFileWriteFailure> replace_lan_file(const std::filesystem::path& path, std::string_view temporary_prefix,
                                                   std::string_view bytes);

}  // namespace tova::lan_sync
