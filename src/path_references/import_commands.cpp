/*
 * Binds the import of files and the resolving of dropped ones. Both read their arguments and take
 * shared handles on the calling thread, then do the file work in a blocking task that owns copies
 * of all it needs. Exceptions inside the task are caught there and become the command's error
 * text.
 */
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_registry.h"
#include "commands/local_change.h"
#include "path_references/commands.h"
#include "path_references/dropped_paths.h"
#include "path_references/file_import.h"
#include "platform/drop_paths.h"
#include "storage/store.h"

namespace tova {

// Neither command records a diagnostic event: a failed blocking task answers its own text.
void register_path_reference_import_commands(CommandRegistry& registry) {
  registry.bind("import_path_reference_files", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto paths, ctx.arg<std::vector<std::string>>("paths"));
    // Checked before any work starts: 101 paths are refused as a whole, not cut to the first 100.
    if (paths.empty() || paths.size() > kMaxImportPaths) return err(CommandError(kPathDropLimit));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    return ctx.run_blocking([state, lan, paths = std::move(paths)]() -> CommandResult {
      try {
        auto result = import_path_reference_files(*state, lan, paths);
        // Only a failure of the whole request lands here; paths that failed singly travel in the
        // successful reply.
        if (!result) return err(CommandError(std::move(result).error()));
        return Reply(json::encode(*result));
      } catch (...) {
        return err(CommandError(task_failure_text("path reference import task failed: ", std::current_exception())));
      }
    });
  });

  registry.bind("resolve_dropped_file_paths", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto files, ctx.arg<std::vector<DroppedFile>>("files"));
    TOVA_TRY(auto uris, ctx.opt_arg<std::vector<std::string>>("uris"));
    // Taken now: the windows of this run, or none (runs without windows never know a drop).
    std::shared_ptr<DropSource> source = uris ? nullptr : installed_drop_source();
    // The task shares ownership of the source, so the raw pointer passed below stays valid until
    // it ends. With URIs given the pointer is null, which is fine because the resolver then never
    // uses it.
    return ctx.run_blocking([files = std::move(files), uris = std::move(uris), source]() -> CommandResult {
      try {
        auto paths = resolve_dropped_file_paths(files, uris, source.get());
        if (!paths) return err(CommandError(std::move(paths).error()));
        json::Array out;
        for (auto& p : *paths) out.emplace_back(std::move(p));
        return Reply(json::Value(std::move(out)));
      } catch (...) {
        return err(CommandError(task_failure_text("dropped file task failed: ", std::current_exception())));
      }
    });
  });
}

}  // namespace tova
