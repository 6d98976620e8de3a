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
#include <filesystem>
#include <optional>
#include <string>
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

// A file of our naming in an asset shard that no asset_files row named when it was found.
struct UnrecordedFile {
  std::filesystem::path path;
  std::string managed_path;
  std::string_view kind;
};

// The regular files of our naming in the asset shards of the data directory that no asset_files
// row names, in path order. Folders and files behind symbolic links are not looked at. A failed
// lookup ends the search. A store without a data directory has none. Saves may run meanwhile: the
// registration below looks again.
StorageResult<std::vector<UnrecordedFile>> find_unrecorded_asset_files(Storage& storage);

// What the registration of one found file gave: its new occurrence; nothing, when a row names it
// by now or it is no longer there; or why it could not be registered.
struct UnrecordedRegistration {
  std::optional<std::int64_t> asset_file_pk;
  std::optional<AssetGcFailure> failure;  // gc_pk 0
};

// Registers a found file as an asset of its kind marked "recoveredAfterInterruptedSave". The
// exclusive guard keeps every save out, so a file that a save is still writing or recording is
// never taken: it is named, or gone, by the time the guard is held. A failed lookup is an error.
StorageResult<UnrecordedRegistration> register_unrecorded_asset_file(const StorageWriteGuard& exclusive,
                                                                     const UnrecordedFile& file);

}  // namespace tova
