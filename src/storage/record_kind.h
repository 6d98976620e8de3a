// The three kinds of records the store keeps, each in its own table.
#pragma once

#include <optional>
#include <string_view>

namespace tova {

enum class RecordKind {
  Ocr = 0,      // image records, table ocr_records
  Paste = 1,    // paste items, table paste_items
  PathRef = 2,  // path references, table path_references
};

// "ocr", "paste" or "path_ref": the kind's text in SQL `kind` columns and in JSON.
constexpr std::string_view record_kind_text(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return "ocr";
    case RecordKind::Paste:
      return "paste";
    case RecordKind::PathRef:
      return "path_ref";
  }
  return "ocr";
}

// The kind's record table.
constexpr std::string_view record_kind_table(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return "ocr_records";
    case RecordKind::Paste:
      return "paste_items";
    case RecordKind::PathRef:
      return "path_references";
  }
  return "ocr_records";
}

constexpr std::optional<RecordKind> record_kind_from_text(std::string_view text) {
  if (text == "ocr") return RecordKind::Ocr;
  if (text == "paste") return RecordKind::Paste;
  if (text == "path_ref") return RecordKind::PathRef;
  return std::nullopt;
}

}  // namespace tova
