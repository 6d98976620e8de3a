/*
 * Installs a table of callbacks through which the hub checks changes, contents, images and
 * annotation documents. Each callback runs a local check and hands back success or the storage
 * error as text.
 */
#include "lan_sync/data/checks/install.h"

#include <utility>

#include "lan_sync/local/builders.h"
#include "lan_sync/local/annotation_document.h"
#include "lan_sync/local/change_validation.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/model/change.h"

namespace tova::lan_sync {
namespace {

// The hub hands these texts to its callers: a LAN code bare, anything else as its display text.
Status<> as_text(Status<StorageError> status) {
  if (!status) return err(lan_storage_error_text(status.error()));
  return ok_status();
}

}  // namespace

void install_lan_data_checks() {
  SyncChangeDataChecks checks;
  checks.validate_change = [](const SyncChange& change) { return as_text(validate_paste_sync_change(change)); };
  // Content passes when it can be encoded; only success or the error text goes back to the hub.
  checks.check_content = [](const SyncContent& content) { return as_text(encode_sync_versions_json(content)); };
  checks.decode_image = [](const SyncImage& image) -> Result<SyncImageInfo> {
    auto decoded = decode_sync_image_payload(image);
    if (!decoded) return err(lan_storage_error_text(decoded.error()));
    // The hub learns the pixel size and whether the format is PNG; every other format reads as
    // false.
    return SyncImageInfo{decoded->width, decoded->height, decoded->format == image::Format::Png};
  };
  checks.check_annotation_document = [](const json::Value& document) {
    return as_text(validate_sync_annotation_document(document));
  };
  set_sync_change_data_checks(std::move(checks));
}

}  // namespace tova::lan_sync
