/*
 * Turns the path argument of a command into a call of the system opener, and gathers the services
 * that the shell plug-ins run with. The path check and the opener run on the blocking pool, and
 * each failure there comes back as a command error. The dialog hooks hand the user's picks to the
 * one PathGrants instance.
 */
#include "shell/shell_services.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "app_config/app_context.h"
#include "app_diagnostics/commands.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/command_registry.h"
#include "core/fs_util.h"
#include "image_assets/path_grants.h"
#include "platform/plugins.h"

namespace tova {

Status<> open_path_with_system_opener(std::string_view path, const SystemOpener& opener) {
  TOVA_CHECK(require_absolute_path(path));
  const std::string given(path);
  // stat follows symbolic links: a link to a regular file opens the folder holding the link, and a
  // link to a folder is passed on as given. For example, /tmp/a.txt opens /tmp. A stat failure of
  // another kind, such as a parent folder without search permission, gives the same error text.
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) return err(fmt::format("路径不存在: {}", path));
  // A file's own application is not what opening a folder means: show where the file lies.
  if (S_ISREG(st.st_mode)) return opener(std::filesystem::path(given).parent_path().string());
  return opener(given);
}

void register_shell_service_commands(CommandRegistry& registry) {
  register_shell_service_commands(registry, [](const std::string& path) { return diag::open_path_with_xdg_open(path); });
}

void register_shell_service_commands(CommandRegistry& registry, SystemOpener opener) {
  // The handler and its blocking jobs share one opener, so a job still running keeps it alive.
  auto shared = std::make_shared<const SystemOpener>(std::move(opener));
  registry.bind("open_folder", [shared](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    return ctx.run_blocking([shared, path = std::move(path)]() -> CommandResult {
      Status<> opened = ok_status();
      try {
        opened = open_path_with_system_opener(path, *shared);
      } catch (...) {
        return err(CommandError(fmt::format("folder open task failed: {}", exception_text(std::current_exception()))));
      }
      if (!opened) return err(CommandError(std::move(opened).error()));
      return Reply(json::Value(nullptr));
    });
  });
  registry.bind("restart_as_administrator", [](CallContext&) -> CommandResult {
    return err(CommandError(std::string(kRestartAsAdministratorRefusal)));
  });
}

DialogGrantHooks dialog_path_grant_hooks() {
  DialogGrantHooks hooks;
  // The hook returns nothing, so a refused grant shows up on standard error and nowhere else.
  hooks.grant_read = [](const std::string& path) {
    if (!PathGrants::instance().add(path)) std::fprintf(stderr, "a picked file cannot be granted: %s\n", path.c_str());
  };
  hooks.grant_write = [](const std::string& path) {
    if (!PathGrants::instance().add_save_target(path))
      std::fprintf(stderr, "a chosen save location cannot be granted: %s\n", path.c_str());
  };
  return hooks;
}

ShellPluginServices shell_plugin_services(const AppContext& context, std::shared_ptr<DialogHost> dialogs) {
  ShellPluginServices services;
  // Without an "opener" entry in the access table, the scope stays as default-constructed.
  if (const CommandScope* scope = context.access_authority.global_scope_of("opener")) services.opener_scope = *scope;
  services.launcher = system_launcher();
  services.dialogs = std::move(dialogs);
  services.grants = dialog_path_grant_hooks();
  services.autostart = Autostart::for_this_program(app_identity(context).name);
  return services;
}

}  // namespace tova
