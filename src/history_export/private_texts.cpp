// Private records in an export: which of the chosen records carry the private tag, and their texts
// as the record lists show them, through the same masked view the lists ask for.
#include <set>
#include <string>
#include <utility>

#include "app_services/ui_text.h"
#include "core/private_tags.h"
#include "history_export/export.h"
#include "privacy_management/redaction/view.h"
#include "records/tags_pins/system_tag_filters.h"

namespace tova {

std::string export_private_condition(RecordKind kind, std::vector<db::SqlValue>& params) {
  return *system_tag_filter_sql(kind, "r", {std::string(kPrivateTagId)}, params);
}

Result<Unit, StorageError> mask_private_export_texts(const db::Connection& conn, const ExportFilter& filter,
                                                     const ExportPrivateTexts& how,
                                                     std::vector<ExportRecord>& records) {
  if (how.in_clear || records.empty()) return Unit{};
  // One statement per kind finds the private ones, rather than a tag read per entry.
  std::set<std::pair<RecordKind, std::string>> private_ids;
  for (RecordKind kind : kAllRecordKinds) {
    bool chosen = false;
    for (RecordKind k : filter.kinds) chosen = chosen || k == kind;
    if (!chosen) continue;
    auto where = export_filter_sql(kind, filter);
    const std::string condition = export_private_condition(kind, where.params);
    const std::string sql = "SELECT r.id FROM " + std::string(record_kind_table(kind)) + " r WHERE " +
                            where.where_sql + " AND " + condition;
    TOVA_TRY(auto stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind_all(where.params));
    while (true) {
      TOVA_TRY(const bool has_row, stmt.step());
      if (!has_row) break;
      TOVA_TRY(auto id, stmt.get_text(0));
      private_ids.emplace(kind, std::move(id));
    }
  }
  if (private_ids.empty()) return Unit{};
  const std::string concealed(lookup_ui_text(how.lang, "privacy_concealed_line"));
  for (ExportRecord& record : records) {
    if (!record.content || !private_ids.count({record.kind, record.id})) continue;
    std::optional<std::string> masked;
    if (how.display_mode == "partial") {
      TOVA_TRY(masked, privacy::resolve_record_privacy(conn, record.kind, record.id));
    }
    record.content = masked ? std::move(*masked) : concealed;
  }
  return Unit{};
}

}  // namespace tova
