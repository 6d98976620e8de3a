// Small services of the shell: `open_folder`, which shows a folder (or the folder holding a file)
// in the file manager, and `restart_as_administrator`, which this platform always refuses.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/shell_plugins.h"

namespace tova {

class CommandRegistry;
struct AppContext;

inline constexpr std::string_view kRestartAsAdministratorRefusal = "此平台不支持 Windows 管理员启动";

// Starts the system's opener on a path that exists; success as soon as it has started.
using SystemOpener = std::function<Status<>(const std::string& path)>;

// Opens `path` with `opener`: a relative path fails with "路径必须是绝对路径: " + path, a path
// that cannot be examined with "路径不存在: " + path; a folder opens itself and a regular file
// opens the folder that holds it, never the file's own application.
Status<> open_path_with_system_opener(std::string_view path, const SystemOpener& opener);

// Binds `open_folder` and `restart_as_administrator`; the opener is xdg-open unless one is given.
void register_shell_service_commands(CommandRegistry& registry);
void register_shell_service_commands(CommandRegistry& registry, SystemOpener opener);

// What the user picks in the dialogs becomes reachable: every pick of the open dialog is granted
// for reading (PathGrants). The save dialog's location is not granted here (grant_write unset).
DialogGrantHooks dialog_path_grant_hooks();

// The shell plug-ins as this program runs them: the access table's opener scope, the real
// launcher, `dialogs` (none in runs without a display: the dialog commands are then not
// supported), the grants above, and start at login for this executable under the application's
// name.
ShellPluginServices shell_plugin_services(const AppContext& context, std::shared_ptr<DialogHost> dialogs);

}  // namespace tova
