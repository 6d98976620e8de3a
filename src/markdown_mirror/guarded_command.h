// The shape the guarded mirror commands share: the two guard values read from the call, the
// managed store state and mirror runtime taken, the work run on the blocking pool, and its value
// (or its error text) as the reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "commands/command_registry.h"
#include "core/json_record.h"
#include "markdown_mirror/runtime.h"
#include "storage/store.h"

namespace tova::markdown_mirror {

// `work(state, runtime, revision, storage_revision)` returns a Result of a described record or a
// count. Arguments beyond the guard values are read by the caller first and captured in `work`.
template <class Work>
CommandResult run_guarded_command(CallContext& ctx, Work work) {
  TOVA_TRY(std::string revision, ctx.arg<std::string>("revision"));
  TOVA_TRY(const std::uint64_t storage_revision, ctx.arg<std::uint64_t>("storageRevision"));
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  TOVA_TRY(auto runtime, ctx.state<Runtime>("runtime"));
  return ctx.run_blocking([state = std::move(state), runtime = std::move(runtime), revision = std::move(revision),
                           storage_revision, work = std::move(work)]() mutable -> CommandResult {
    auto done = work(*state, *runtime, revision, storage_revision);
    if (!done) return err(CommandError(std::move(done).error()));
    if constexpr (std::is_same_v<std::decay_t<decltype(*done)>, std::uint64_t>)
      return Reply(json::Value(*done));
    else
      return Reply(json::encode(*done));
  });
}

}  // namespace tova::markdown_mirror
