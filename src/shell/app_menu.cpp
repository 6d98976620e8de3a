#include "shell/app_menu.h"

#include "app_config/app_context.h"
#include "app_services/ui_text.h"
#include "platform/window_host.h"

namespace tova {

namespace {

AppMenuEntry system_item(std::string_view language, std::string_view action, std::string_view key) {
  AppMenuEntry e;
  e.kind = AppMenuEntryKind::System;
  e.id = std::string(action);
  e.label = std::string(lookup_ui_text(language, key));
  return e;
}

AppMenuEntry own_item(std::string_view language, std::string_view id, std::string_view key,
                      std::string_view accelerator) {
  AppMenuEntry e;
  e.kind = AppMenuEntryKind::Item;
  e.id = std::string(id);
  e.label = std::string(lookup_ui_text(language, key));
  e.accelerator = std::string(accelerator);
  return e;
}

AppMenuEntry separator() {
  AppMenuEntry e;
  e.kind = AppMenuEntryKind::Separator;
  return e;
}

AppSubmenu submenu(std::optional<std::string_view> id, std::string title, std::vector<AppMenuEntry> entries) {
  AppSubmenu s;
  if (id) s.id = std::string(*id);
  s.title = std::move(title);
  s.entries = std::move(entries);
  return s;
}

}  // namespace

AboutPanel app_menu_about(const AppContext& context) {
  AboutPanel about;
  about.name = context.package_identity.name;
  about.version = context.package_identity.version.to_string();
  about.copyright = context.config.bundle.copyright;
  if (context.config.bundle.publisher) about.authors.push_back(*context.config.bundle.publisher);
  return about;
}

AppMenu app_menu_model(const AboutPanel& about, std::string_view language) {
  auto text = [&](std::string_view key) { return std::string(lookup_ui_text(language, key)); };
  AppMenu menu;
  menu.about = about;
  menu.submenus.push_back(submenu(std::nullopt, about.name,
                                  {system_item(language, "about", "menu_about"), separator(),
                                   system_item(language, "services", "menu_services"), separator(),
                                   system_item(language, "hide", "menu_hide"),
                                   system_item(language, "hide_others", "menu_hide_others"), separator(),
                                   own_item(language, kAppMenuQuitId, "menu_quit", "CmdOrCtrl+Q")}));
  menu.submenus.push_back(submenu(std::nullopt, text("menu_file"), {system_item(language, "close_window", "menu_close")}));
  menu.submenus.push_back(submenu(std::nullopt, text("menu_edit"),
                                  {system_item(language, "undo", "menu_undo"), system_item(language, "redo", "menu_redo"),
                                   separator(), system_item(language, "cut", "menu_cut"),
                                   system_item(language, "copy", "menu_copy"), system_item(language, "paste", "menu_paste"),
                                   system_item(language, "select_all", "menu_select_all")}));
  menu.submenus.push_back(
      submenu(std::nullopt, text("menu_view"), {system_item(language, "fullscreen", "menu_fullscreen")}));
  menu.submenus.push_back(submenu(kWindowSubmenuId, text("menu_window"),
                                  {own_item(language, kAppMenuMinimizeId, "menu_minimize", "CmdOrCtrl+M"),
                                   system_item(language, "zoom", "menu_zoom"), separator(),
                                   system_item(language, "close_window", "menu_close")}));
  menu.submenus.push_back(submenu(kHelpSubmenuId, text("menu_help"), {}));
  return menu;
}

std::vector<WindowAccelerator> app_menu_accelerators(const AppMenu& menu) {
  std::vector<WindowAccelerator> out;
  for (const auto& s : menu.submenus)
    for (const auto& e : s.entries)
      if (e.kind == AppMenuEntryKind::Item && e.accelerator) out.push_back({e.id, *e.accelerator});
  return out;
}

Result<AppMenu> rebuild_app_menu(ShellMenuServices& services, std::string_view language) {
  AppMenu menu = app_menu_model(services.about, language);
  // The accelerators live on the main window; before it exists there is nothing to bind them to.
  if (!services.tray || !services.windows || !services.windows->has_window(kMainWindowLabel)) return menu;
  ShellMenuServices* target = &services;
  auto installed = services.tray->install_accelerators(
      kMainWindowLabel, app_menu_accelerators(menu),
      [target](const std::string& id) { handle_app_menu_event(*target, id); });
  if (!installed) return err(std::move(installed).error());
  return menu;
}

void handle_app_menu_event(ShellMenuServices& services, std::string_view id) {
  if (id == kAppMenuMinimizeId) {
    // The main window, whichever window has the focus.
    if (services.windows && services.windows->has_window(kMainWindowLabel))
      (void)services.windows->minimize(kMainWindowLabel);
  } else if (id == kAppMenuQuitId) {
    if (services.request_quit) services.request_quit();
  }
}

}  // namespace tova
