// The user's choices for image duplicate detection, kept in image-dedup.json beside settings.json.
// The settings loader lays that file over the two keys of the settings record, so a change takes
// effect at the next read of the record without rewriting settings.json.
#pragma once

#include <string>

#include "core/json_record.h"
#include "core/result.h"

namespace tova {

struct ImageDedupPreferences {
  bool screenshot_dedup_enabled = true;
  std::string image_dedup_mode = "sha256";  // "sha256" or "pixels"
};
// Both keys required; the file and the command argument use this one description.
const json::Record<ImageDedupPreferences>& describe(json::Tag<ImageDedupPreferences>);

// Validates the mode ("Invalid image deduplication method"), writes image-dedup.json in the
// configuration directory in force under the settings write lock and empties the settings cache.
// Errors: the mode text, or the failing file step's I/O text; the old file then stays.
Status<> set_image_dedup_preferences(const ImageDedupPreferences& preferences);

}  // namespace tova
