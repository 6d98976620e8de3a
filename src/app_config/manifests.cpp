#include "app_config/manifests.h"

#include <span>

namespace tova {

namespace {

using Names = std::span<const std::string_view>;

// An entry outside the naming rule: the commands it allows or denies and the URL patterns of its
// allowed scope.
struct ExtraEntrySource {
  std::string_view identifier;
  Names allowed;
  Names denied;
  Names allowed_urls;
};

// One plug-in: its manifest key, its commands (each gives an "allow-" and a "deny-" entry), its
// default group's members in their order, and its entries outside the rule.
struct PluginSource {
  std::string_view key;
  Names commands;
  Names default_members;
  std::span<const ExtraEntrySource> extras;
};

// --- The declarations ------------------------------------------------------------------------

// clang-format off
constexpr std::string_view kCoreDefault[] = {
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"};

constexpr std::string_view kAppCommands[] = {
    "app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
    "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
    "set_dock_visibility", "shell_version", "supports_multiple_windows", "version"};
constexpr std::string_view kAppDefault[] = {
    "allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
    "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kImageDefault[] = {
    "allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"};

constexpr std::string_view kMenuCommands[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::string_view kMenuDefault[] = {
    "allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
    "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
    "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
    "allow-set-checked", "allow-set-icon"};

constexpr std::string_view kPathCommands[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kPathDefault[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
    "allow-basename", "allow-is-absolute"};

constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kResourcesDefault[] = {"allow-close"};

constexpr std::string_view kTrayCommands[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::string_view kTrayDefault[] = {
    "allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
    "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
    "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"};

constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
    "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_position", "webview_show", "webview_size"};
constexpr std::string_view kWebviewDefault[] = {
    "allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"};

constexpr std::string_view kWindowCommands[] = {
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
    "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
    "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
    "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
    "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events",
    "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
    "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
    "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show",
    "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"};
constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position", "allow-inner-size",
    "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized", "allow-is-focused",
    "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable",
    "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier", "allow-internal-toggle-maximize"};

constexpr std::string_view kAutostartCommands[] = {"disable", "enable", "is_enabled"};
constexpr std::string_view kAutostartDefault[] = {"allow-enable", "allow-disable", "allow-is-enabled"};

constexpr std::string_view kClipboardCommands[] = {
    "clear", "read_image", "read_text", "write_html", "write_image", "write_text"};

constexpr std::string_view kDialogCommands[] = {"message", "open", "save"};
constexpr std::string_view kDialogDefault[] = {"allow-message", "allow-save", "allow-open"};
constexpr std::string_view kMessage[] = {"message"};
constexpr ExtraEntrySource kDialogExtras[] = {
    {"allow-ask", kMessage, {}, {}},
    {"allow-confirm", kMessage, {}, {}},
    {"deny-ask", {}, kMessage, {}},
    {"deny-confirm", {}, kMessage, {}},
};

constexpr std::string_view kGlobalShortcutCommands[] = {
    "is_registered", "register", "register_all", "unregister", "unregister_all"};

constexpr std::string_view kNotificationCommands[] = {
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
    "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
    "register_listener", "remove_active", "remove_listener", "request_permission", "show"};
constexpr std::string_view kNotificationDefault[] = {
    "allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
    "allow-register-listener", "allow-remove-listener", "allow-cancel", "allow-get-pending", "allow-remove-active",
    "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
    "allow-delete-channel", "allow-create-channel", "allow-permission-state"};

constexpr std::string_view kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
constexpr std::string_view kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
constexpr ExtraEntrySource kOpenerExtras[] = {
    {"allow-default-urls", {}, {}, kOpenerDefaultUrls},
};
// clang-format on

// In the byte-wise order of the keys, which is the order they are built in.
constexpr PluginSource kPlugins[] = {
    {"autostart", kAutostartCommands, kAutostartDefault, {}},
    {"clipboard-manager", kClipboardCommands, {}, {}},
    {"core", {}, kCoreDefault, {}},
    {"core:app", kAppCommands, kAppDefault, {}},
    {"core:event", kEventCommands, kEventDefault, {}},
    {"core:image", kImageCommands, kImageDefault, {}},
    {"core:menu", kMenuCommands, kMenuDefault, {}},
    {"core:path", kPathCommands, kPathDefault, {}},
    {"core:resources", kResourcesCommands, kResourcesDefault, {}},
    {"core:tray", kTrayCommands, kTrayDefault, {}},
    {"core:webview", kWebviewCommands, kWebviewDefault, {}},
    {"core:window", kWindowCommands, kWindowDefault, {}},
    {"dialog", kDialogCommands, kDialogDefault, kDialogExtras},
    {"global-shortcut", kGlobalShortcutCommands, {}, {}},
    {"notification", kNotificationCommands, kNotificationDefault, {}},
    {"opener", kOpenerCommands, kOpenerDefault, kOpenerExtras},
};

std::string stem(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::vector<std::string> to_strings(Names names) { return {names.begin(), names.end()}; }

PermissionManifest build_manifest(const PluginSource& source) {
  PermissionManifest manifest;
  manifest.default_group = PermissionGroup{"default", "", to_strings(source.default_members)};
  for (auto command : source.commands) {
    auto allow = allow_entry(command);
    auto deny = deny_entry(command);
    manifest.entries.insert_or_assign(allow.identifier, std::move(allow));
    manifest.entries.insert_or_assign(deny.identifier, std::move(deny));
  }
  for (const auto& extra : source.extras) {
    PermissionEntry entry;
    entry.identifier = std::string(extra.identifier);
    entry.allowed_commands = to_strings(extra.allowed);
    entry.denied_commands = to_strings(extra.denied);
    if (!extra.allowed_urls.empty()) {
      entry.allowed_scope.emplace();
      for (auto url : extra.allowed_urls) entry.allowed_scope->push_back(url_scope_value(url));
    }
    manifest.entries.insert_or_assign(entry.identifier, std::move(entry));
  }
  return manifest;
}

}  // namespace

const ScopeValue* ScopeValue::find(std::string_view key) const {
  const Map* map = as_map();
  if (!map) return nullptr;
  auto it = map->find(std::string(key));
  return it == map->end() ? nullptr : &it->second;
}

ScopeValue url_scope_value(std::string_view pattern) {
  ScopeValue::Map map;
  map.emplace("url", ScopeValue(std::string(pattern)));
  return ScopeValue(std::move(map));
}

std::string allow_identifier(std::string_view command) { return "allow-" + stem(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + stem(command); }

PermissionEntry allow_entry(std::string_view command) {
  PermissionEntry e;
  e.identifier = allow_identifier(command);
  e.allowed_commands = {std::string(command)};
  return e;
}

PermissionEntry deny_entry(std::string_view command) {
  PermissionEntry e;
  e.identifier = deny_identifier(command);
  e.denied_commands = {std::string(command)};
  return e;
}

ManifestMap build_manifests() {
  ManifestMap map;
  for (const auto& plugin : kPlugins) map.insert_or_assign(std::string(plugin.key), build_manifest(plugin));
  return map;
}

std::string_view plugin_name_of(std::string_view manifest_key) {
  constexpr std::string_view kCore = "core:";
  if (manifest_key.substr(0, kCore.size()) == kCore) manifest_key.remove_prefix(kCore.size());
  return manifest_key;
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  std::string key = "plugin:";
  key += plugin_name_of(manifest_key);
  key.push_back('|');
  key += command;
  return key;
}

PermissionReference split_permission_reference(std::string_view reference) {
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {{}, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

const PermissionGroup* find_group(const PermissionManifest& manifest, std::string_view identifier) {
  if (identifier == "default") return manifest.default_group ? &*manifest.default_group : nullptr;
  auto it = manifest.groups.find(std::string(identifier));
  return it == manifest.groups.end() ? nullptr : &it->second;
}

const PermissionEntry* find_entry(const PermissionManifest& manifest, std::string_view identifier) {
  auto it = manifest.entries.find(std::string(identifier));
  return it == manifest.entries.end() ? nullptr : &it->second;
}

namespace {

Status<> expand_into(const ManifestMap& manifests, std::string_view reference, std::string_view current, int depth,
                     std::vector<ResolvedEntry>& out) {
  const auto not_found = [&] { return err("permission `" + std::string(reference) + "` not found"); };
  if (depth > 16) return err("permission `" + std::string(reference) + "` nests groups too deeply");
  auto [manifest_key, identifier] = split_permission_reference(reference);
  if (manifest_key.empty()) manifest_key = current;
  auto it = manifests.find(std::string(manifest_key));
  if (it == manifests.end()) return not_found();
  const PermissionManifest& manifest = it->second;
  // An entry first, then a group of that name.
  if (const PermissionEntry* entry = find_entry(manifest, identifier)) {
    out.push_back(ResolvedEntry{it->first, entry});
    return ok_status();
  }
  const PermissionGroup* group = find_group(manifest, identifier);
  if (!group) return not_found();
  for (const auto& member : group->members) TOVA_CHECK(expand_into(manifests, member, it->first, depth + 1, out));
  return ok_status();
}

}  // namespace

Result<std::vector<ResolvedEntry>> expand_permission(const ManifestMap& manifests, std::string_view reference,
                                                     std::string_view current_manifest) {
  std::vector<ResolvedEntry> out;
  TOVA_CHECK(expand_into(manifests, reference, current_manifest, 0, out));
  return out;
}

}  // namespace tova
