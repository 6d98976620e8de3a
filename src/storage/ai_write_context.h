// The AI write context: who is writing. Each thread has one slot with the context of the work
// running on it; every write transaction mirrors it into the tables ai_write_context and
// ai_write_scope right after BEGIN IMMEDIATE (begin_ai_write_context), where the change-capture
// triggers read it, and checks and clears it right before COMMIT (finish_ai_write_context).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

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

}  // namespace tova
