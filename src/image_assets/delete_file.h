// Releasing an image file the UI asks to delete: only an unreferenced, registered managed file
// inside the data directory is queued for the record store's collector, which then runs one pass.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace tova {

class StorageState;

// delete_image_file's body: success, or the error text.
Status<> delete_image_file(const StorageState& state, const std::filesystem::path& path);

}  // namespace tova
