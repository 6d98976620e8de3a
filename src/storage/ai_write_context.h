// The AI write context: who is writing. Each thread has one slot with the context of the work
// running on it; every write transaction mirrors it into the tables ai_write_context and
// ai_write_scope right after BEGIN IMMEDIATE (begin_ai_write_context), where the change-capture
// triggers read it, and checks and clears it right before COMMIT (finish_ai_write_context).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

class Storage;

// The SQL predicate over a record table aliased `r` that selects the records an AI client may see,
// with the values to bind to its parameters in order.
struct RecordFilterSql {
  std::string predicate;
  std::vector<db::SqlValue> params;
};

// The AI-access settings of a tool call, as far as the write scope needs them: the workspace
// switches and the visibility predicate. The automation subsystem builds the predicate from its
// settings (its record filter); an AI write may change only the records it selects.
struct AiWriteScope {
  bool images = false;      // image records
  bool paste = false;       // paste items
  bool references = false;  // path references
  // Visibility predicate per kind. When it is not set, a switched-on kind allows no record: the
  // scope never grants more than the automation subsystem stated.
  std::function<Result<RecordFilterSql, StorageError>(RecordKind)> record_filter;
};

// Write sources. The default (empty) source is every write without AI review.
inline constexpr const char* kWriteSourceDefault = "";
inline constexpr const char* kWriteSourceManual = "manual";
inline constexpr const char* kWriteSourceAi = "ai";
inline constexpr const char* kWriteSourceUndo = "undo";
inline constexpr const char* kWriteSourcePrivacy = "privacy";

struct AiWriteContext {
  std::optional<AiWriteScope> scope;        // only for source "ai"
  std::vector<std::string> approved;        // ai_changes ids the user approved for a manual write
  std::optional<std::string> operation_id;  // the running AI operation
  std::string source;                       // "manual", "ai", "undo" or "" (default)
};

// Installs `context` in the calling thread's slot and returns the one that was there.
AiWriteContext enter_ai_write_context(AiWriteContext context);
// Puts a saved context back into the calling thread's slot.
void restore_ai_write_context(AiWriteContext saved);
// A copy of the calling thread's context.
AiWriteContext current_ai_write_context();

// Enters a context for the lifetime of the object and restores the previous one afterwards,
// also when the work in between fails or throws. Nesting restores the outer context.
class AiWriteContextGuard {
 public:
  explicit AiWriteContextGuard(AiWriteContext context)
      : saved_(enter_ai_write_context(std::move(context))) {}
  ~AiWriteContextGuard() { restore_ai_write_context(std::move(saved_)); }
  AiWriteContextGuard(const AiWriteContextGuard&) = delete;
  AiWriteContextGuard& operator=(const AiWriteContextGuard&) = delete;

 private:
  AiWriteContext saved_;
};

// Called right after BEGIN IMMEDIATE on the writer connection: replaces the context rows with
// the calling thread's context (and its scope rows when it has a scope).
Result<Unit, StorageError> begin_ai_write_context(const db::Connection& conn);
// Called after the transaction's last statement, before COMMIT: for an AI operation, fails with
// InvalidData "AI_SCOPE_SIDE_EFFECT_DENIED" when it changed a record outside its scope that it
// did not create; otherwise clears the context rows.
Result<Unit, StorageError> finish_ai_write_context(const db::Connection& conn);
// Inserts the records the scope allows, kind by kind (ocr, paste, path_ref).
Result<Unit, StorageError> insert_ai_write_scope(const db::Connection& conn, const AiWriteScope& scope);

namespace detail {

struct AiScopeSnapshot;

// Frames one write transaction of `storage` on the calling thread (run_write_transaction sets it).
// Copying every visible record into ai_write_scope costs as much as the library is large, on every
// AI write. Inside a frame, begin instead opens a read transaction on a pooled reader of the store
// (in WAL mode its snapshot is the committed state at begin, since the writer already holds the
// write lock), and finish tests on it just the records the operation's changes name. A store
// without a read pool, a write begun outside a frame or with no free reader copies as before.
// A snapshot still held when the frame ends (the work failed before finish) is released then.
class AiScopeSnapshotFrame {
 public:
  explicit AiScopeSnapshotFrame(Storage& storage);
  ~AiScopeSnapshotFrame();
  AiScopeSnapshotFrame(const AiScopeSnapshotFrame&) = delete;
  AiScopeSnapshotFrame& operator=(const AiScopeSnapshotFrame&) = delete;

  Storage& storage() const { return *storage_; }
  std::unique_ptr<AiScopeSnapshot>& snapshot() { return snapshot_; }

 private:
  Storage* storage_;
  AiScopeSnapshotFrame* outer_;
  std::unique_ptr<AiScopeSnapshot> snapshot_;
};

// While it lives, AI writes begun on the calling thread copy their scope into ai_write_scope as a
// store without a read pool does: the reference the snapshot check is tested and measured against.
class AiScopeCopyForced {
 public:
  AiScopeCopyForced();
  ~AiScopeCopyForced();
  AiScopeCopyForced(const AiScopeCopyForced&) = delete;
  AiScopeCopyForced& operator=(const AiScopeCopyForced&) = delete;

 private:
  bool previous_;
};

}  // namespace detail

}  // namespace tova
