#include "storage/ai_write_context.h"

#include "core/json.h"

namespace tova {

namespace {

AiWriteContext& thread_slot() {
  thread_local AiWriteContext slot;
  return slot;
}

struct ScopeKind {
  RecordKind kind;
  bool AiWriteScope::*enabled;
};

constexpr ScopeKind kScopeKinds[] = {
    {RecordKind::Ocr, &AiWriteScope::images},
    {RecordKind::Paste, &AiWriteScope::paste},
    {RecordKind::PathRef, &AiWriteScope::references},
};

Result<Unit, StorageError> clear_context_rows(const db::Connection& conn) {
  if (auto r = conn.execute("DELETE FROM ai_write_context"); !r) return err(std::move(r).error());
  if (auto r = conn.execute("DELETE FROM ai_write_scope"); !r) return err(std::move(r).error());
  return Unit{};
}

}  // namespace

AiWriteContext enter_ai_write_context(AiWriteContext context) {
  AiWriteContext previous = std::move(thread_slot());
  thread_slot() = std::move(context);
  return previous;
}

void restore_ai_write_context(AiWriteContext saved) { thread_slot() = std::move(saved); }

AiWriteContext current_ai_write_context() { return thread_slot(); }

Result<Unit, StorageError> begin_ai_write_context(const db::Connection& conn) {
  const AiWriteContext context = thread_slot();
  TOVA_CHECK(clear_context_rows(conn));

  json::Array ids;
  ids.reserve(context.approved.size());
  for (const auto& id : context.approved) ids.emplace_back(id);
  const std::string approved_json = json::to_compact(json::Value(std::move(ids)));

  std::vector<db::SqlValue> params;
  params.emplace_back(context.operation_id ? db::SqlValue(*context.operation_id) : db::SqlValue(nullptr));
  params.emplace_back(context.source);
  params.emplace_back(approved_json);
  if (auto r = conn.execute(
          "INSERT INTO ai_write_context SELECT 1,?1,?2,?3,COALESCE(MAX(sequence),0) FROM ai_changes",
          params);
      !r)
    return err(std::move(r).error());

  if (context.scope) TOVA_CHECK(insert_ai_write_scope(conn, *context.scope));
  return Unit{};
}

Result<Unit, StorageError> insert_ai_write_scope(const db::Connection& conn, const AiWriteScope& scope) {
  for (const auto& k : kScopeKinds) {
    RecordFilterSql filter{"0", {}};
    if (scope.*(k.enabled) && scope.record_filter) {
      auto f = scope.record_filter(k.kind);
      if (!f) return err(std::move(f).error());
      filter = std::move(f).value();
    }
    const std::string sql = "INSERT INTO ai_write_scope(kind,record_id) SELECT '" +
                            std::string(record_kind_name(k.kind)) + "', r.id FROM " +
                            std::string(record_kind_table(k.kind)) + " r WHERE " + filter.predicate;
    if (auto r = conn.execute(sql, filter.params); !r) return err(std::move(r).error());
  }
  return Unit{};
}

Result<Unit, StorageError> finish_ai_write_context(const db::Connection& conn) {
  const AiWriteContext context = thread_slot();
  if (context.operation_id) {
    auto denied = conn.query_i64(
        "SELECT EXISTS(SELECT 1 FROM ai_changes c"
        " WHERE c.operation_id=?1 AND c.kind!='tag'"
        " AND c.sequence>(SELECT sequence_start FROM ai_write_context WHERE singleton=1)"
        // Retention archiving inside an adding tool's transaction is the user's own rule at work,
        // not the AI reaching past its scope; the change stays captured for review.
        " AND NOT (c.field='archive' AND c.bundle_id='creation')"
        " AND NOT EXISTS(SELECT 1 FROM ai_write_scope s WHERE s.kind=c.kind AND s.record_id=c.record_id)"
        " AND NOT EXISTS(SELECT 1 FROM ai_changes n WHERE n.operation_id=?1 AND n.kind=c.kind"
        " AND n.record_id=c.record_id AND n.field='record' AND n.before_json='null'))",
        {db::SqlValue(*context.operation_id)});
    if (!denied) return err(std::move(denied).error());
    if (*denied != 0) return err(StorageError::invalid_data("AI_SCOPE_SIDE_EFFECT_DENIED"));
  }
  return clear_context_rows(conn);
}

}  // namespace tova
