// Seeding and reading a scratch record store on its writer connection, for the privacy tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "privacy_management/state/state.h"
#include "storage/store.h"

namespace tova::privacy::testing {

// Runs a statement; a failure is the test's. The last inserted row id.
inline std::int64_t exec_on_writer(Storage& storage, std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
  auto guard = lock_writer_connection(storage);
  if (!guard) {
    ADD_FAILURE() << guard.error().display();
    return 0;
  }
  auto changed = (**guard).execute(sql, params);
  if (!changed) ADD_FAILURE() << changed.error().display() << "\n" << sql;
  return (**guard).last_insert_rowid();
}

// The text of the first column of the first row, or "<no row>".
inline std::string text_on_writer(Storage& storage, std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
  auto guard = lock_writer_connection(storage);
  if (!guard) return "";
  auto v = (**guard).query_text(sql, params);
  return v ? *v : "<no row>";
}

// The private tag's row, made when missing.
inline std::int64_t private_tag_pk(Storage& storage) {
  exec_on_writer(storage,
                 "INSERT OR IGNORE INTO tags (id, name, name_key) VALUES ('system:private', 'private', 'system:private')");
  return std::stoll(text_on_writer(storage, "SELECT CAST(tag_pk AS TEXT) FROM tags WHERE id='system:private'"));
}

inline Metadata stored_state(Storage& storage, RecordKind kind, const std::string& id) {
  auto guard = lock_writer_connection(storage);
  if (!guard) return {};
  auto state = read_record_privacy_state(**guard, kind, id);
  if (!state) ADD_FAILURE() << state.error().display();
  return state ? *state : Metadata{};
}

// Whether an OCR record or paste item carries "system:private".
inline bool carries_private_tag(Storage& storage, RecordKind kind, const std::string& id) {
  const std::string sql = kind == RecordKind::Paste
                              ? "SELECT CAST(COUNT(*) AS TEXT) FROM paste_item_tags l JOIN paste_items r ON "
                                "r.item_pk=l.item_pk JOIN tags t ON t.tag_pk=l.tag_pk WHERE "
                                "t.id='system:private' AND r.id=?1"
                              : "SELECT CAST(COUNT(*) AS TEXT) FROM ocr_record_tags l JOIN ocr_records r ON "
                                "r.record_pk=l.record_pk JOIN tags t ON t.tag_pk=l.tag_pk WHERE "
                                "t.id='system:private' AND r.id=?1";
  return text_on_writer(storage, sql, {id}) == "1";
}

}  // namespace tova::privacy::testing
