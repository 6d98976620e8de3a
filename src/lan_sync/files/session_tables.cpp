/*
 * Creates a session's shared tables and hands out their file table.
 */
#include "lan_sync/files/session_tables.h"

namespace tova::lan_sync {

std::shared_ptr<SessionTables> make_session_tables() { return std::make_shared<SessionTables>(); }

std::shared_ptr<SessionFileTable> session_file_table(const std::shared_ptr<SessionTables>& tables) {
  if (!tables) return nullptr;
  // Shares ownership of the whole tables while pointing at one member.
  return std::shared_ptr<SessionFileTable>(tables, &tables->files);
}

}  // namespace tova::lan_sync
