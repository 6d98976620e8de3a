/*
 * Runs a cleanup body inside the history command frame, with the storage write guard and a default
 * AI write context around it.
 */
#include "cleanup/write_frame.h"

#include <utility>

#include "records/history/frame.h"
#include "storage/ai_write_context.h"

namespace tova {

Result<json::Value, std::string> with_cleanup_write_guard(const StorageState& state, const CleanupWriteBody& body) {
  auto guard = write_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  // Declared after the guard, so it is destroyed first, while the write guard is still held.
  AiWriteContextGuard context{AiWriteContext{}};
  return body(*guard, **guard);
}

CommandResult run_cleanup_write_command(CallContext& ctx, AppDiagnosticOperation operation, CleanupWriteBody body) {
  return run_history_command_with_state(
      ctx, operation, [body = std::move(body)](const StorageState& state) { return with_cleanup_write_guard(state, body); });
}

}  // namespace tova
