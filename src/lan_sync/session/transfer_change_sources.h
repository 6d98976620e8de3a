// The record loaders, change builders and spool of the data-exchange and file-transfer layers
// that preparing a device transfer needs (hub/member_transfers.h). The LAN state's session steps
// give them (the application's are application_transfer_change_sources) and each session keeps
// them (LanSession::transfer_sources), so every member is set when a transfer is prepared (one
// found unset aborts, see required_transfer_source). A "none" result means the record does not
// exist (or is not available).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/local/transfer_records.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/files.h"
#include "storage/errors.h"

namespace tova {
class Storage;
namespace db {
class Connection;
}
}  // namespace tova

namespace tova::lan_sync {

struct LanSession;
struct SyncStorageSession;

struct TransferChangeSources {
  // The group the request names checked against the store: none when no group is given, else a
  // copy of it; "SYNC_TRANSFER_CHANGED" when the group no longer matches.
  std::function<Result<std::optional<TransferGroup>>(Storage&, const TransferRecord&)> load_group_snapshot;
  // Whether a file may travel; "no image" is fine, a refused or undecodable image is its code.
  std::function<Status<>(const std::filesystem::path& path, std::string_view name)> check_transfer_image;
  // Copies the file into the session's spool under `upload_name`, hashing it on the way.
  std::function<Result<SyncFile>(SyncStorageSession&, const std::filesystem::path& path, const SyncFile& description,
                                 std::string_view upload_name)>
      prepare_transfer_file;
  // The change of an image record (row and content loaded, built with the key) or of a paste item
  // (built with the source "manual"), read on the writer connection inside the caller's write
  // transaction; none when the record is missing or not available.
  std::function<Result<std::optional<SyncChange>, StorageError>(db::Connection& writer, const Storage&,
                                                                const std::string& record_id, const std::string& key)>
      build_ocr_change;
  std::function<Result<std::optional<SyncChange>, StorageError>(db::Connection& writer, const Storage&,
                                                                const std::string& record_id, const std::string& key)>
      build_paste_change;
};

// The sources the session was started with; a session given none has every member unset.
const TransferChangeSources& session_transfer_sources(const LanSession& session);

[[noreturn]] void abort_unset_transfer_source(std::string_view member);
// `source` when it is set; an unset one is a fault of the session's start and aborts, naming `member`.
template <typename Source>
const Source& required_transfer_source(const Source& source, std::string_view member) {
  if (!source) abort_unset_transfer_source(member);
  return source;
}

}  // namespace tova::lan_sync
