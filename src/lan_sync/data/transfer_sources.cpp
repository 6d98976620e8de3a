/*
 * Turns one stored record, looked up by its id, into a complete change under the key the caller
 * gives, for image records and for paste items. Both builders load first, return an empty optional
 * when there is nothing to send, and otherwise build with the same fixed label and scope. Their
 * result therefore has three outcomes: a storage error, success without a change, and a change.
 * The last function gathers them with the other transfer steps into one table of callables.
 */
#include "lan_sync/data/transfer_sources.h"

#include <utility>

#include "lan_sync/files/staging.h"
#include "lan_sync/local/builders.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/local/transfer_images.h"
#include "lan_sync/session/transfer_change_sources.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace transfer_sources_detail {

// The label new group keys would be formed from; a transfer carries no organisation, so it only
// names where the change was made.
constexpr std::string_view kTransferSourceLabel = "manual";

// A transfer carries the record itself, never how it is organised here: a change under a transfer
// key with an organisation is refused by every receiver.
SyncScope transfer_scope() {
  // Starts from the defaults of SyncScope; a switch not set below, including one added to the
  // struct later, keeps its default here.
  SyncScope scope;
  scope.images = true;
  scope.ocr = true;
  scope.favorites = true;
  scope.annotations = true;
  scope.paste = true;
  scope.paste_text = true;
  scope.paste_images = true;
  scope.paste_favorites = true;
  return scope;
}

}  // namespace transfer_sources_detail

Result<std::optional<SyncChange>, StorageError> build_ocr_transfer_change(db::Connection& writer,
                                                                          const Storage& storage,
                                                                          const std::string& record_id,
                                                                          const std::string& key) {
  using namespace transfer_sources_detail;
  TOVA_TRY(auto row, load_sync_ocr_record(writer, record_id));
  // A successful empty result, so a caller tests the optional as well as the Result. The row is
  // tested first because its image_file can't be read without it.
  if (!row || !row->image_file) return std::optional<SyncChange>{};
  TOVA_TRY(const ImageRecordState state, load_sync_record_content(writer, storage, *row, nullptr));
  return build_record_sync_change(writer, kTransferSourceLabel, storage, key, state, nullptr, transfer_scope());
}

Result<std::optional<SyncChange>, StorageError> build_paste_transfer_change(db::Connection& writer,
                                                                            const Storage& storage,
                                                                            const std::string& record_id,
                                                                            const std::string& key) {
  using namespace transfer_sources_detail;
  TOVA_TRY(auto item, load_sync_paste_item(writer, storage, record_id));
  if (!item) return std::optional<SyncChange>{};
  return build_paste_sync_change(writer, kTransferSourceLabel, storage, key, *item, nullptr, transfer_scope());
}

TransferChangeSources application_transfer_change_sources() {
  TransferChangeSources sources;
  sources.load_group_snapshot = load_transfer_group_snapshot;
  sources.check_transfer_image = [](const std::filesystem::path& path, std::string_view name) -> Status<> {
    auto checked = load_transfer_image(path, name);
    // Only the outcome matters here: the loaded image is dropped when the lambda returns, and a
    // failure passes on its error unchanged.
    if (!checked) return err(std::move(checked).error());
    return ok_status();
  };
  sources.prepare_transfer_file = prepare_session_transfer_file;
  sources.build_ocr_change = build_ocr_transfer_change;
  sources.build_paste_change = build_paste_transfer_change;
  return sources;
}

}  // namespace tova::lan_sync
