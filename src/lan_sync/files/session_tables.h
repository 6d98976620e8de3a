// The tables a LAN session shares with its room and file-transfer threads: its receive registry
// (incoming files, prepared files, references, reserved bytes) with a LAN temporary directory
// that is made only when a file needs it. One per session, from `make_session_tables()`.
#pragma once

#include <memory>

#include "lan_sync/files/receive_registry.h"

namespace tova::lan_sync {

struct SessionFileTable;

struct SessionTables final : ReceiveRegistry {};

// Fresh, empty tables: no incoming files, an empty file table, no LAN temporary directory yet.
std::shared_ptr<SessionTables> make_session_tables();

// The tables' file table as the hub holds it; it keeps the tables alive (null for null).
std::shared_ptr<SessionFileTable> session_file_table(const std::shared_ptr<SessionTables>& tables);

}  // namespace tova::lan_sync
