// The application menu: the File, Edit, View, Window and Help menus with labels from the UI text
// table, and its two items of the application's own, Quit (through the quit guard) and Minimize
// (always the main window). This desktop has no application menu bar, so the menu exists as a model
// and its two own items are installed as accelerators on the main window; the system's items (about
// panel, services, editing commands, ...) have no counterpart here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/labels.h"
#include "core/result.h"
#include "platform/tray_host.h"

namespace tova {

class StateRegistry;
class WindowHost;
struct AppContext;

inline constexpr std::string_view kAppMenuQuitId = "macos-app-quit";
inline constexpr std::string_view kAppMenuMinimizeId = "macos-window-minimize";
// The identifiers that mark the submenus handed to the system as its window and help menus.
inline constexpr std::string_view kWindowSubmenuId = "window-menu";
inline constexpr std::string_view kHelpSubmenuId = "help-menu";

// What the About item shows.
struct AboutPanel {
  std::string name;
  std::string version;
  std::optional<std::string> copyright;
  std::vector<std::string> authors;
};

enum class AppMenuEntryKind { System, Item, Separator };

struct AppMenuEntry {
  AppMenuEntryKind kind = AppMenuEntryKind::Item;
  // Own items: the item id; system items: the system action ("about", "services", "hide",
  // "hide_others", "close_window", "undo", "redo", "cut", "copy", "paste", "select_all",
  // "fullscreen", "zoom"); empty for a separator.
  std::string id;
  std::string label;
  std::optional<std::string> accelerator;  // own items only
  bool enabled = true;
};

struct AppSubmenu {
  std::optional<std::string> id;  // kWindowSubmenuId, kHelpSubmenuId, or none
  std::string title;
  bool enabled = true;
  std::vector<AppMenuEntry> entries;
};

struct AppMenu {
  std::vector<AppSubmenu> submenus;
  AboutPanel about;
};

// Start at login, as the tray uses it; an unset function counts as a failure.
struct StartAtLogin {
  std::function<Result<bool>()> is_enabled;
  std::function<Status<>()> enable;
  std::function<Status<>()> disable;
};

// What the tray and the application menu act on. Start-up fills it and registers it as a managed
// state object; the hosts and the state registry outlive it.
struct ShellMenuServices {
  StateRegistry* states = nullptr;
  TrayHost* tray = nullptr;
  WindowHost* windows = nullptr;
  AboutPanel about;
  // Brings the main window back (shown, unminimised, focused); unset: restore_main_window on
  // `windows`.
  std::function<Status<>()> restore_main_window;
  // Hands a quit request to the quit guard.
  std::function<void()> request_quit;
  StartAtLogin start_at_login;
  // `clipboard_collection_enabled` of the current settings; unset: read from the settings.
  std::function<Result<bool>()> clipboard_collection_enabled;
  // Runs a task off the menu's thread (the runtime); unset: runs it in place.
  std::function<void(std::function<void()>)> spawn;
  // The folder the tray's icon file is written to; empty: the user's cache folder.
  std::filesystem::path icon_folder;
};

// The About data from the application context: name, version, the bundle's rights notice and its
// publisher as the only author when the bundle has them.
AboutPanel app_menu_about(const AppContext& context);

// The menu model in `language` (a missing text: the default language's, then the key).
AppMenu app_menu_model(const AboutPanel& about, std::string_view language);
// The application's own items that carry an accelerator, in menu order.
std::vector<WindowAccelerator> app_menu_accelerators(const AppMenu& menu);

// Builds the menu in `language` and installs its own items as accelerators on the main window,
// replacing the earlier ones. Without a tray host or a main window nothing is installed; a host
// that refuses the accelerators fails the build with its error.
Result<AppMenu> rebuild_app_menu(ShellMenuServices& services, std::string_view language);

// The menu's handler: minimises "main" (when it exists) or asks the quit guard; other ids do nothing.
void handle_app_menu_event(ShellMenuServices& services, std::string_view id);

}  // namespace tova
