// The frame of the cleanup commands that delete: one blocking task that holds the storage write
// guard for its whole run (the collector passes included), under the default AI write context
// rather than whatever context the pool thread last held.
#pragma once

#include <functional>
#include <string>

#include "app_services/error_classification.h"
#include "commands/command_registry.h"
#include "core/json.h"
#include "core/result.h"
#include "storage/store.h"

namespace tova {

// A body run under the exclusive storage guard; the Storage is the one the guard holds.
using CleanupWriteBody = std::function<Result<json::Value, std::string>(const StorageWriteGuard&, Storage&)>;

// Takes the exclusive side of the storage guard ("存储状态写锁已损坏" when poisoned), installs the
// default AI write context for as long as the body runs, and runs the body. For callers that must
// take a lock of their own before the storage guard (the content write lock).
Result<json::Value, std::string> with_cleanup_write_guard(const StorageState& state, const CleanupWriteBody& body);

// The handler's side: looks up the managed StorageState, then runs the body as one blocking task
// under with_cleanup_write_guard, with one diagnostic event of `operation` per failure.
CommandResult run_cleanup_write_command(CallContext& ctx, AppDiagnosticOperation operation, CleanupWriteBody body);

}  // namespace tova
