// One per LAN session: the received files waiting for the step that registers them in the
// database, the session's LAN temporary directory (kind "files", made on first use) and the file
// table. Shared by reference count; the last holder's release abandons what is left unsettled and
// removes the directory.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/files/file_table.h"
#include "lan_sync/files/temp_dirs.h"
#include "core/poison.h"

namespace tova::lan_sync {

struct IncomingFile;

struct ReceiveRegistry {
  ReceiveRegistry();
  // `discard_pending_receives`.
  ~ReceiveRegistry();
  ReceiveRegistry(const ReceiveRegistry&) = delete;
  ReceiveRegistry& operator=(const ReceiveRegistry&) = delete;

  // Committed received files by the key the store step chose. Lock order: this table, then the
  // file table, then the directory slot (the first and last are never held together).
  PoisonMutex incoming_mutex;
  std::map<std::string, std::unique_ptr<IncomingFile>, std::less<>> incoming;
  // The directory of kind "files", made by `lan_temp_dir` on first use.
  PoisonMutex dir_mutex;
  std::optional<LanTempDir> dir;
  RegistryFileTable files;
};

// Stores `file` under `key`; a record already stored there is taken out and abandoned (under the
// table lock). A poisoned table abandons `file` (after the lock) and is "SYNC_STATE_UNAVAILABLE".
Status<> register_incoming_file(ReceiveRegistry& registry, std::string key, IncomingFile&& file);

// Takes the record stored under `key` out of the table (the taker settles or releases it); none
// when there is no such record or the table is poisoned.
std::unique_ptr<IncomingFile> take_incoming_file(ReceiveRegistry& registry, std::string_view key);

// The full path of the registry's directory of kind "files", made on first use:
// "SYNC_STATE_UNAVAILABLE" (poisoned slot), `create_lan_temp_dir`'s codes (the slot stays empty).
Result<std::string> lan_temp_dir(ReceiveRegistry& registry);

// The release by the last holder (the destructor calls it): every unfinished record is abandoned
// outside the lock, the directory removed (errors dropped), the handle released.
void discard_pending_receives(ReceiveRegistry& registry) noexcept;

}  // namespace tova::lan_sync
