/*
 * Gives a local group one wire key and keeps it in a temporary table, so later calls on the same
 * connection get the same text.
 */
#include "lan_sync/local/group_keys.h"

#include <utility>

namespace tova::lan_sync {

std::string_view group_key_kind(SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage:
      return "paste";
    case SyncRecordKind::PathFile:
      return "path_ref";
    case SyncRecordKind::Ocr:
      break;
  }
  return "ocr";
}

Result<std::string, StorageError> group_wire_key(const db::Connection& conn, std::string_view kind,
                                                 std::string_view local_id, std::string_view source_label) {
  const std::vector<db::SqlValue> key{db::SqlValue(std::string(kind)), db::SqlValue(std::string(local_id))};
  TOVA_TRY(auto stored, conn.query_optional<std::string>(
                            "SELECT wire_key FROM temp.tovaline_lan_group_keys WHERE kind=?1 AND local_id=?2", key,
                            [](const db::Statement& st) { return st.get_text(0); }));
  // The stored key wins even if source_label differs from the one it was built with.
  if (stored) return std::move(*stored);
  std::string wire_key;
  wire_key.reserve(source_label.size() + 1 + local_id.size());
  wire_key.append(source_label).append(":").append(local_id);
  // The values go in by column order: kind, local_id, wire_key. A failed insert returns the error
  // instead of the key, so no key is handed out that a later call could not find again.
  TOVA_TRY([[maybe_unused]] auto inserted,
           conn.execute("INSERT INTO temp.tovaline_lan_group_keys VALUES (?1, ?2, ?3)",
                        {key[0], key[1], db::SqlValue(wire_key)}));
  return wire_key;
}

}  // namespace tova::lan_sync
