// The three kinds of records the store keeps, each in its own table, with the fixed facts of each
// table. Statements built per kind take their table, column and JSON field names from these
// lookups only, never from input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/errors.h"

namespace tova {

// The order matters: walks over all kinds go ocr, paste, path_ref, which is also the byte order of
// their names.
enum class RecordKind {
  Ocr = 0,      // image records, table ocr_records
  Paste = 1,    // paste items, table paste_items
  PathRef = 2,  // path references, table path_references
};

inline constexpr RecordKind kAllRecordKinds[] = {RecordKind::Ocr, RecordKind::Paste, RecordKind::PathRef};

// The fixed facts of one kind's record table.
struct RecordKindFacts {
  std::string_view name;         // "ocr", "paste" or "path_ref": the only text form of the kind
  std::string_view table;        // the record table
  std::string_view key_column;   // its integer primary key (the text key is always `id`)
  std::string_view group_field;  // the legacy group object's key in `unknown_json`
  std::string_view tag_table;    // the tag link table (columns: key_column, tag_pk)
  // The condition a row must meet to count as present; empty when every row does.
  std::string_view live_condition;
  // The row's own time: when the record was made, as far as its row knows (its activity row may
  // know better).
  std::string_view time_column;
};

inline constexpr RecordKindFacts kRecordKindFacts[] = {
    {"ocr", "ocr_records", "record_pk", "imageGroup", "ocr_record_tags", "deleted_at_ms IS NULL", "timestamp_ms"},
    {"paste", "paste_items", "item_pk", "recordGroup", "paste_item_tags", "", "modified_at_ms"},
    {"path_ref", "path_references", "path_ref_pk", "recordGroup", "path_reference_tags", "", "created_at_ms"},
};

constexpr const RecordKindFacts& record_kind_facts(RecordKind kind) {
  const auto index = static_cast<int>(kind);
  return kRecordKindFacts[index >= 0 && index < 3 ? index : 0];
}

// The one of three per-kind values that belongs to `kind`.
template <typename T>
constexpr T& for_record_kind(RecordKind kind, T& ocr, T& paste, T& path_ref) {
  switch (kind) {
    case RecordKind::Paste:
      return paste;
    case RecordKind::PathRef:
      return path_ref;
    case RecordKind::Ocr:
      break;
  }
  return ocr;
}

// The kind's name, as SQL `kind` columns store it and as it is bound to filter them.
constexpr std::string_view record_kind_name(RecordKind kind) { return record_kind_facts(kind).name; }
constexpr std::string_view record_kind_table(RecordKind kind) { return record_kind_facts(kind).table; }
constexpr std::string_view record_kind_key_column(RecordKind kind) { return record_kind_facts(kind).key_column; }
constexpr std::string_view record_kind_group_field(RecordKind kind) { return record_kind_facts(kind).group_field; }
constexpr std::string_view record_kind_tag_table(RecordKind kind) { return record_kind_facts(kind).tag_table; }
constexpr std::string_view record_kind_time_column(RecordKind kind) { return record_kind_facts(kind).time_column; }
// The live-row condition, or none when every row of the table is live.
constexpr std::optional<std::string_view> record_kind_live_condition(RecordKind kind) {
  const std::string_view c = record_kind_facts(kind).live_condition;
  if (c.empty()) return std::nullopt;
  return c;
}

// Exact, case-sensitive match of a whole name; nothing for any other text.
constexpr std::optional<RecordKind> record_kind_from_text(std::string_view text) {
  for (RecordKind kind : kAllRecordKinds)
    if (record_kind_name(kind) == text) return kind;
  return std::nullopt;
}

// The reader of stored kind names: any text but the three names is invalid data.
inline Result<RecordKind, StorageError> parse_record_kind(std::string_view text) {
  if (auto kind = record_kind_from_text(text)) return *kind;
  return err(StorageError::invalid_data("不支持的标签记录类型：" + std::string(text)));
}

}  // namespace tova
