/*
 * Maps the transfer types to and from JSON through one description each, built on the first call
 * and shared by later ones. TransferRecord's description relies on the enum's for its "kind"
 * field.
 */
#include "lan_sync/local/transfer_records.h"

namespace tova::lan_sync {

const json::Enum<TransferRecordKind>& describe(json::Tag<TransferRecordKind>) {
  static const auto& e = json::describe_enum<TransferRecordKind>(
      {{"ocr", TransferRecordKind::Ocr}, {"paste", TransferRecordKind::Paste}, {"path", TransferRecordKind::Path}});
  return e;
}

const json::Record<TransferRecord>& describe(json::Tag<TransferRecord>) {
  static const auto& r = json::describe_record<TransferRecord>("TransferRecord", [](auto& r) {
    // Field order matters as well as the names: the array form is read by position, so "group"
    // stays last, where it can be left off.
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("kind", &TransferRecord::kind).required();
    r.field("id", &TransferRecord::id).required();
    r.field("group", &TransferRecord::group);
  });
  return r;
}

const json::Record<LanFileTransferProgress>& describe(json::Tag<LanFileTransferProgress>) {
  static const auto& r = json::describe_record<LanFileTransferProgress>("LanFileTransferProgress", [](auto& r) {
    // No field is required or omitted when empty, so a reader of the output finds the same keys in
    // every phase.
    r.field("phase", &LanFileTransferProgress::phase);
    r.field("name", &LanFileTransferProgress::name);
    r.field("size", &LanFileTransferProgress::size);
    r.field("preparedBytes", &LanFileTransferProgress::prepared_bytes);
    r.field("uploadedBytes", &LanFileTransferProgress::uploaded_bytes);
    r.field("uploadRequired", &LanFileTransferProgress::upload_required);
    r.field("receipts", &LanFileTransferProgress::receipts);
    r.field("paused", &LanFileTransferProgress::paused);
    r.field("error", &LanFileTransferProgress::error);
  });
  return r;
}

}  // namespace tova::lan_sync
