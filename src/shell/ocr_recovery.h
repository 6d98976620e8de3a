// Recovery of interrupted OCR images. A screenshot for OCR is written as a PNG below
// assets/ocr before its image record exists; a process that ends between the two leaves the file
// without a record. Start-up turns every such file into an image record, one write transaction
// per record, stopping at the first failure (the rest is tried again at the next start).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/history/history_rows.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_rows.h"

namespace tova {

class Storage;

// Turns the PNG files below assets/ocr that no image record references into image records;
// the number of records created. Nothing happens (0) when the folder does not exist.
Result<std::uint64_t, StorageError> recover_interrupted_ocr_images(Storage& storage);

// Appends every regular file named *.png (any letter case) below `folder`, at any depth, in the
// order the file system lists them. Symbolic links and special entries are left out.
Result<Unit, StorageError> collect_ocr_image_candidates(const std::filesystem::path& folder,
                                                        std::vector<std::filesystem::path>& out);

// Whether any image record (a deleted one included) has this id.
Result<bool, StorageError> ocr_record_id_exists(const db::Connection& conn, std::string_view id);

// Inserts the record in one write transaction and reads it back.
Result<OcrRecordRow, StorageError> insert_recovered_ocr_record(Storage& storage, const NewOcrRecord& record);

// The start-up step: runs the recovery; a failure is recorded as a "storage_maintenance"
// diagnostics event and announced on `error_out`, and start-up goes on. When records were created
// the line "recovered N interrupted OCR capture(s)" goes to `count_out` (standard output for the
// desktop, standard error where standard output carries command results).
void run_startup_ocr_recovery(Storage& storage, std::FILE* count_out, std::FILE* error_out = stderr);

}  // namespace tova
