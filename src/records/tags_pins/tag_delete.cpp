/*
 * Deletes a tag only if the row version the caller last saw is still the stored one. Checks that
 * need no database come first, so a blank id, a read-only system tag or an impossible version is
 * turned away before the writer is taken. The version is then read and compared in the same write
 * transaction as the delete, so no other write can slip between the two.
 */
#include "records/tags_pins/tag_delete.h"

#include <string>

#include "core/text_util.h"
#include "storage/ai_write_context.h"

namespace tova {

Result<Unit, StorageError> check_system_tag_editable(std::string_view tag_id) {
  struct Refusal {
    std::string_view id;
    std::string_view message;
  };
  static constexpr Refusal kRefused[] = {
      {"system:note", "Notes are a read-only system tag"},
      {"system:archive", "Archive is a read-only system tag"},
      {"system:private", "隐私系统标签不可重命名或删除；请在记录上添加或移除隐私标记"},
      {"system:ai-cleanup", "AI cleanup is a read-only system tag"},
      {"system:paste-versions", "Version history is a read-only system tag"},
  };
  for (const Refusal& r : kRefused)
    if (r.id == tag_id) return err(StorageError::invalid_data(std::string(r.message)));
  return Unit{};
}

Result<std::int64_t, StorageError> read_tag_row_version(const db::Connection& conn, std::string_view tag_id) {
  TOVA_TRY(auto version, conn.query_optional<std::int64_t>("SELECT row_version FROM tags WHERE id = ?1",
                                                           {db::SqlValue(std::string(tag_id))},
                                                           [](const db::Statement& s) { return s.get_i64(0); }));
  // A missing row is an error of its own, which lets `delete_tag_tx` tell an unknown tag from a
  // changed one.
  if (!version) return err(StorageError::not_found("标签", std::string(tag_id)));
  return *version;
}

Result<Unit, StorageError> delete_tag_tx(Storage& storage, std::string_view tag_id, std::int64_t expected_row_version) {
  // No review argument: the default source, never a context a pool thread was left with.
  AiWriteContextGuard write_context{AiWriteContext{}};
  // Trimming serves this test only; the later lookups use the id as passed.
  if (trim_white_space(tag_id).empty()) return err(StorageError::invalid_data("标签 ID 不能为空"));
  TOVA_CHECK(check_system_tag_editable(tag_id));
  if (expected_row_version < 1) return err(StorageError::invalid_data("标签 expectedRowVersion 必须为正整数"));
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(const std::int64_t stored, read_tag_row_version(conn, tag_id));
    // For example, expected 3 against stored 4 returns a Conflict carrying both numbers, and the
    // DELETE is not reached.
    if (stored != expected_row_version)
      return err(StorageError(StorageError::Conflict{"标签", std::string(tag_id), expected_row_version, stored}));
    TOVA_CHECK(conn.execute("DELETE FROM tags WHERE id = ?1", {db::SqlValue(std::string(tag_id))}));
    return Unit{};
  });
}

}  // namespace tova
