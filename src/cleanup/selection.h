// One chosen cleanup entry as the UI sends it back: {"id": asset_file_pk, "token": text}, or the
// two-element array [id, token]. Lists of them are read through the same description.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace tova {

struct CleanupSelection {
  std::int64_t id = 0;
  std::string token;
};
const json::Record<CleanupSelection>& describe(json::Tag<CleanupSelection>);

// A per-item failure of a batch: {"id", "message"}.
struct CleanupItemFailure {
  std::int64_t id = 0;
  std::string message;
};
const json::Record<CleanupItemFailure>& describe(json::Tag<CleanupItemFailure>);

}  // namespace tova
