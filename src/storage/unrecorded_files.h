// Managed files that a killed save finished writing but never recorded. Every save writes its file
// into an asset shard first and records it right after, so a kill in between leaves a file that no
// asset_files row names, which nothing would ever list or collect. The launch maintenance takes
// such files up as occurrences that nothing references; they are then queued for collection like
// any unused file, and the file cleanup lists them meanwhile.
//
// Only names our writers make in their shards (assets/<area>/<year>/<month>) are taken up, never
// a file of another naming; OCR images ("ocr") are left to the start-up recovery, which makes
// records of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/assets.h"
#include "storage/gc.h"
#include "storage/store.h"

namespace tova {

// The asset kind a writer gives a file named `name` in a shard of `area`, when that writer makes
// such names there: text paste files, pasted images, reference backups and rendered annotation
// images. None for any other name or area.
std::optional<std::string_view> unrecorded_file_kind(std::string_view area, std::string_view name);

struct UnrecordedFiles {
  std::vector<std::int64_t> asset_file_pks;  // registered now, in path order
  std::vector<AssetGcFailure> failures;      // files that could not be registered (gc_pk 0)
};

// Registers at most `limit` regular files of our naming in the asset shards of the data directory
// that no asset_files row names, each as an asset of its kind marked "recoveredAfterInterruptedSave".
// The exclusive guard keeps every save out, so no file of a save still running is taken. Folders
// and files behind symbolic links are not looked at. A file that cannot be read or registered is
// listed in `failures` and the others go on; a failed lookup ends the step. A store without a data
// directory has nothing to take up.
StorageResult<UnrecordedFiles> register_unrecorded_asset_files(const StorageWriteGuard& exclusive,
                                                               std::uint32_t limit);

}  // namespace tova
