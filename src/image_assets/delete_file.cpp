#include "image_assets/delete_file.h"

#include <exception>

#include <fmt/format.h>

#include "commands/command_registry.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "image_assets/commands.h"
#include "storage/assets.h"
#include "storage/gc.h"
#include "storage/store.h"

namespace tova {

Status<> delete_image_file(const StorageState& state, const std::filesystem::path& path) {
  // Exclusive for the whole body, the collection pass included: no reader sees the file half gone.
  auto guard = write_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto queued = find_managed_asset(**guard, path);
  if (!queued) return err(queued.error().display());
  if (!*queued) {
    // A retained file stays; saying so keeps the UI from showing it as deleted.
    return err(StorageError::invalid_data(fmt::format("资源文件已标记为保留，未删除：{}", lossy_utf8(path.native())))
                   .display());
  }
  auto pass = collect_asset_garbage(*guard, clock().now_ms());
  if (!pass) return err(pass.error().display());
  return ok_status();
}

void register_image_delete_commands(CommandRegistry& registry) {
  registry.bind("delete_image_file", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state = std::move(state), path = std::move(path)]() -> CommandResult {
      try {
        TOVA_CHECK(delete_image_file(*state, path));
        return json::Value(nullptr);
      } catch (const std::exception& e) {
        return err(fmt::format("delete image task failed: {}", e.what()));
      }
    });
  });
}

}  // namespace tova
