/*
 * Saves the duplicate detection choices as a small JSON file and binds the command that does so.
 * The command decodes its argument through the record description, then moves the checking and
 * writing to a blocking task. The same description encodes the file, so argument and file share
 * their key names.
 */
#include "image_assets/dedup_preferences.h"

#include <exception>
#include <mutex>

#include "app_diagnostics/app_diagnostics.h"
#include "app_diagnostics/commands.h"
#include "commands/command_registry.h"
#include "core/fs_util.h"
#include "image_assets/commands.h"
#include "settings/settings.h"
#include "storage/config_dir.h"

namespace tova {

const json::Record<ImageDedupPreferences>& describe(json::Tag<ImageDedupPreferences>) {
  using P = ImageDedupPreferences;
  static const auto& r = json::describe_record<P>("ImageDedupPreferences", [](auto& r) {
    r.field("screenshot_dedup_enabled", &P::screenshot_dedup_enabled).required();
    r.field("image_dedup_mode", &P::image_dedup_mode).required();
  });
  return r;
}

Status<> set_image_dedup_preferences(const ImageDedupPreferences& preferences) {
  // The same lock as every settings save, so the two files are never written at once.
  std::lock_guard lock(settings_write_lock());
  // Checked before the path is even built, so a mode such as "SHA256" leaves file and cache as
  // they were; the comparison is case-sensitive.
  if (preferences.image_dedup_mode != "sha256" && preferences.image_dedup_mode != "pixels")
    return err(std::string("Invalid image deduplication method"));
  const auto target = resolve_config_dir() / "image-dedup.json";
  TOVA_CHECK(atomic_write_file(target, json::to_pretty(json::encode(preferences)), "image-dedup.json"));
  // Must follow the write: emptied earlier, the cache could be refilled from the old file by a
  // reader. A failed write returns above and keeps the cache.
  clear_settings_file_cache();
  return ok_status();
}

void register_dedup_preference_commands(CommandRegistry& registry) {
  registry.bind("set_image_dedup_preferences", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto preferences, ctx.arg<ImageDedupPreferences>("preferences"));
    return ctx.run_blocking([preferences = std::move(preferences)]() -> CommandResult {
      Status<> result = ok_status();
      try {
        result = set_image_dedup_preferences(preferences);
      } catch (...) {
        // An exception is reported here and turned into error text, so it doesn't leave the task.
        report_boundary_panic(std::current_exception(), SourceLocation::current());
        result = err(exception_text(std::current_exception()));
      }
      if (!result) return err(std::move(result).error());
      return json::Value();
    });
  });
}

}  // namespace tova
