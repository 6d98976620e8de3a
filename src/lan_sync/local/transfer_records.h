// What the device-transfer commands hand on and answer: the reference of one stored record sent
// to chosen devices, the item of a transfer (that record or a local file path), and the progress
// of an outgoing file transfer with one receipt per target device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "lan_sync/model/files.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {

// "ocr" (image record), "paste" (paste item), "path" (path reference); no other spelling.
enum class TransferRecordKind { Ocr, Paste, Path };

struct TransferRecord {
  TransferRecordKind kind = TransferRecordKind::Ocr;
  std::string id;
  std::optional<TransferGroup> group;  // the record group it is sent as a member of
  bool operator==(const TransferRecord&) const = default;
};

// A stored record, or a local file path (text, unchanged).
using DeviceTransferItem = std::variant<TransferRecord, std::string>;

// The phases of an outgoing file transfer.
inline constexpr std::string_view kTransferPhasePreparing = "preparing";
inline constexpr std::string_view kTransferPhaseReceiving = "receiving";
inline constexpr std::string_view kTransferPhaseComplete = "complete";
inline constexpr std::string_view kTransferPhaseCancelled = "cancelled";
inline constexpr std::string_view kTransferPhaseFailed = "failed";

struct LanFileTransferProgress {
  std::string phase{kTransferPhasePreparing};
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t prepared_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  bool upload_required = false;
  std::vector<FileReceipt> receipts;
  bool paused = false;
  std::optional<std::string> error;
  bool operator==(const LanFileTransferProgress&) const = default;
};

// The record reference: an object of "kind", "id" and "group" (foreign or repeated keys refused,
// kind and id required, a null group is none) or an array of two or three of them in that order.
const json::Enum<TransferRecordKind>& describe(json::Tag<TransferRecordKind>);
const json::Record<TransferRecord>& describe(json::Tag<TransferRecord>);
// Every key written, an absent error as null; the receipts are the wire protocol's FileReceipt.
const json::Record<LanFileTransferProgress>& describe(json::Tag<LanFileTransferProgress>);

}  // namespace tova::lan_sync
