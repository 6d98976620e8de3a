#include "storage/ai_write_context.h"

#include <algorithm>
#include <array>

#include "core/json.h"
#include "storage/store.h"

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

thread_local detail::AiScopeSnapshotFrame* innermost_scope_frame = nullptr;
thread_local bool scope_copy_forced = false;

// The frame whose store's writer is `conn`, when the snapshot way may be taken for it.
detail::AiScopeSnapshotFrame* scope_frame_for(const db::Connection& conn) {
  detail::AiScopeSnapshotFrame* frame = innermost_scope_frame;
  if (!frame || scope_copy_forced) return nullptr;
  Storage& storage = frame->storage();
  if (&storage.writer().conn != &conn || storage.read_pool().empty()) return nullptr;
  return frame;
}

// A pooled reader locked without waiting behind other readers: a free open one, else a place not
// opened yet (lock_read_connection opens it). The writer is held here, so a reader is never
// awaited; with none free the caller copies the scope instead. The place is held by its bare
// mutex: the snapshot ends with a rollback of a read-only connection, which leaves nothing
// half-changed even when a failing write unwinds past it.
PooledConnection* lock_free_pooled_reader(Storage& storage) {
  auto& pool = storage.read_pool();
  auto try_place = [](PooledConnection& place) -> PooledConnection* {
    if (!place.opened.load(std::memory_order_acquire) || place.mutex.poisoned()) return nullptr;
    if (!place.mutex.try_lock()) return nullptr;
    if (place.mutex.poisoned()) {
      place.mutex.unlock();
      return nullptr;
    }
    place.taken_by.store(std::this_thread::get_id(), std::memory_order_release);
    return &place;
  };
  for (auto& place : pool)
    if (PooledConnection* taken = try_place(*place)) return taken;
  const bool unopened = std::any_of(pool.begin(), pool.end(),
                                    [](const auto& place) { return !place->opened.load(std::memory_order_acquire); });
  if (!unopened) return nullptr;
  PooledConnection* opened = nullptr;
  {
    auto guard = lock_read_connection(storage, ReadOpen::AtOnce);
    if (!guard) return nullptr;
    for (auto& place : pool)
      if (&place->conn == guard->get()) opened = place.get();
  }
  // Released and taken again: another reader may have come first, then this write copies.
  return opened ? try_place(*opened) : nullptr;
}

}  // namespace

namespace detail {

// An AI write's scope held between begin and finish: the read transaction whose snapshot is the
// store at begin and the visibility predicate of each kind, fixed at begin.
struct AiScopeSnapshot {
  const db::Connection* writer = nullptr;
  PooledConnection* reader = nullptr;      // locked by this snapshot
  std::array<RecordFilterSql, 3> filters;  // in kScopeKinds order; "0" for a closed workspace

  AiScopeSnapshot() = default;
  AiScopeSnapshot(const AiScopeSnapshot&) = delete;
  AiScopeSnapshot& operator=(const AiScopeSnapshot&) = delete;
  ~AiScopeSnapshot() {
    if (!reader) return;
    rollback_if_open(reader->conn);
    // A reader its rollback could not end must not be handed out again.
    if (!reader->conn.is_autocommit()) reader->mutex.mark_poisoned();
    reader->mutex.unlock();
  }
};

AiScopeSnapshotFrame::AiScopeSnapshotFrame(Storage& storage)
    : storage_(&storage), outer_(innermost_scope_frame) {
  innermost_scope_frame = this;
}

AiScopeSnapshotFrame::~AiScopeSnapshotFrame() {
  snapshot_.reset();
  innermost_scope_frame = outer_;
}

AiScopeCopyForced::AiScopeCopyForced() : previous_(scope_copy_forced) { scope_copy_forced = true; }
AiScopeCopyForced::~AiScopeCopyForced() { scope_copy_forced = previous_; }

}  // namespace detail

namespace {

Result<std::array<RecordFilterSql, 3>, StorageError> scope_filters(const AiWriteScope& scope) {
  std::array<RecordFilterSql, 3> filters;
  for (std::size_t i = 0; i < std::size(kScopeKinds); ++i) {
    filters[i] = RecordFilterSql{"0", {}};
    if (scope.*(kScopeKinds[i].enabled) && scope.record_filter) {
      auto f = scope.record_filter(kScopeKinds[i].kind);
      if (!f) return err(std::move(f).error());
      filters[i] = std::move(f).value();
    }
  }
  return filters;
}

// Opens the snapshot of an AI write on a pooled reader; nullptr when this write copies its scope
// instead (no free reader, or the reader's state is not the writer's state at begin).
Result<std::unique_ptr<detail::AiScopeSnapshot>, StorageError> open_scope_snapshot(const db::Connection& conn,
                                                                                   Storage& storage,
                                                                                   const AiWriteScope& scope) {
  TOVA_TRY(auto filters, scope_filters(scope));
  PooledConnection* reader = lock_free_pooled_reader(storage);
  if (!reader) return std::unique_ptr<detail::AiScopeSnapshot>();
  auto snapshot = std::make_unique<detail::AiScopeSnapshot>();
  snapshot->reader = reader;
  if (!reader->conn.is_autocommit()) return std::unique_ptr<detail::AiScopeSnapshot>();
  snapshot->writer = &conn;
  snapshot->filters = std::move(filters);
  const db::Connection& r = reader->conn;
  if (!r.execute_batch("BEGIN DEFERRED")) return std::unique_ptr<detail::AiScopeSnapshot>();
  // A deferred read transaction takes its snapshot at its first read: this one, now. It must see
  // what the writer saw at begin; anything else (not expected) falls back to the copy.
  auto seen = r.query_i64("SELECT COALESCE(MAX(sequence),0) FROM ai_changes");
  TOVA_TRY(const std::int64_t start, conn.query_i64("SELECT sequence_start FROM ai_write_context WHERE singleton=1"));
  if (!seen || *seen != start) return std::unique_ptr<detail::AiScopeSnapshot>();
  return snapshot;
}

// The records an AI operation's changes of this transaction name that count against its scope:
// not tag records, not records the operation created, not the retention pass of an adding tool
// (its archive changes are the user's own rule at work; they stay captured for review).
constexpr const char* kScopeChangeConditions =
    " c.operation_id=?1 AND c.kind!='tag'"
    " AND c.sequence>(SELECT sequence_start FROM ai_write_context WHERE singleton=1)"
    " AND NOT (c.field='archive' AND c.bundle_id='creation')"
    " AND NOT EXISTS(SELECT 1 FROM ai_changes n WHERE n.operation_id=?1 AND n.kind=c.kind"
    " AND n.record_id=c.record_id AND n.field='record' AND n.before_json='null')";

Result<bool, StorageError> denied_by_copied_scope(const db::Connection& conn, const std::string& operation_id) {
  TOVA_TRY(const std::int64_t denied,
           conn.query_i64(std::string("SELECT EXISTS(SELECT 1 FROM ai_changes c WHERE") + kScopeChangeConditions +
                              " AND NOT EXISTS(SELECT 1 FROM ai_write_scope s WHERE s.kind=c.kind AND "
                              "s.record_id=c.record_id))",
                          {db::SqlValue(operation_id)}));
  return denied != 0;
}

Result<bool, StorageError> denied_on_snapshot(const db::Connection& conn, const detail::AiScopeSnapshot& snapshot,
                                              const std::string& operation_id) {
  struct Named {
    std::string kind;
    std::string record_id;
  };
  std::vector<Named> named;
  {
    TOVA_TRY(auto stmt, conn.prepare(std::string("SELECT DISTINCT c.kind, c.record_id FROM ai_changes c WHERE") +
                                     kScopeChangeConditions));
    TOVA_CHECK(stmt.bind(1, operation_id));
    for (;;) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      named.push_back({stmt.column_text(0), stmt.column_text(1)});
    }
  }
  const db::Connection& reader = snapshot.reader->conn;
  for (const auto& n : named) {
    const RecordFilterSql* filter = nullptr;
    std::string_view table;
    for (std::size_t i = 0; i < std::size(kScopeKinds); ++i) {
      if (record_kind_name(kScopeKinds[i].kind) != n.kind) continue;
      filter = &snapshot.filters[i];
      table = record_kind_table(kScopeKinds[i].kind);
    }
    if (!filter || filter->predicate == "0") return true;
    // The id goes after the predicate, so that its placeholder numbers stay as the copy binds them.
    std::vector<db::SqlValue> params = filter->params;
    params.emplace_back(n.record_id);
    TOVA_TRY(const std::int64_t visible,
             reader.query_i64("SELECT EXISTS(SELECT 1 FROM " + std::string(table) + " r WHERE (" + filter->predicate +
                                  ") AND r.id=?)",
                              params));
    if (visible == 0) return true;
  }
  return false;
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

  if (!context.scope) return Unit{};
  if (detail::AiScopeSnapshotFrame* frame = scope_frame_for(conn)) {
    frame->snapshot().reset();
    TOVA_TRY(auto snapshot, open_scope_snapshot(conn, frame->storage(), *context.scope));
    if (snapshot) {
      frame->snapshot() = std::move(snapshot);
      return Unit{};
    }
  }
  return insert_ai_write_scope(conn, *context.scope);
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
  // Released on every way out of here; a denied write's caller rolls back.
  std::unique_ptr<detail::AiScopeSnapshot> snapshot;
  if (detail::AiScopeSnapshotFrame* frame = innermost_scope_frame;
      frame && frame->snapshot() && frame->snapshot()->writer == &conn)
    snapshot = std::move(frame->snapshot());
  if (context.operation_id) {
    TOVA_TRY(const bool denied, snapshot ? denied_on_snapshot(conn, *snapshot, *context.operation_id)
                                         : denied_by_copied_scope(conn, *context.operation_id));
    if (denied) return err(StorageError::invalid_data("AI_SCOPE_SIDE_EFFECT_DENIED"));
  }
  snapshot.reset();
  return clear_context_rows(conn);
}

}  // namespace tova
