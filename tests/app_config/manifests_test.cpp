/*
 * Checks the permission manifests that build_manifests produces and the helpers that look things
 * up in them. A manifest maps entry identifiers to the commands they allow or deny, and its
 * default group lists references that expand_permission turns into entries. The first tests cover
 * the whole map, its counts, order and naming rule; the later ones pin single manifests and their
 * exceptions. The tests read one map built on first use, and the last one builds a second to
 * compare.
 */
#include "app_config/manifests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace tova {
namespace {

// The map lives until the process ends and is never changed, so the references from manifest() and
// the pointers into it that the tests keep stay valid.
const ManifestMap& manifests() {
  static const ManifestMap m = build_manifests();
  return m;
}

// at() throws for an unknown key, so a misspelled one fails the calling test.
const PermissionManifest& manifest(const std::string& key) { return manifests().at(key); }

// Keeps the iteration order of the map, which is what the ordering tests look at.
std::vector<std::string> identifiers(const PermissionManifest& m) {
  std::vector<std::string> out;
  for (const auto& [id, entry] : m.entries) out.push_back(id);
  return out;
}

// Compares as unsigned bytes, and when one string is a prefix of the other the shorter comes
// first: "core" sorts before "core:app" because the first 4 bytes are equal and 4 < 8.
bool byte_less(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c != 0 ? c < 0 : a.size() < b.size();
}

TEST(Manifests, SixteenManifestsInByteOrder) {
  // The commands column counts distinct names. A command normally has an allow and a deny entry,
  // so entries are twice the commands, as in 32 and 16 for core:app. Two rows differ: dialog has
  // 10 entries for 3 commands because several share one, and opener has a seventh entry without a
  // command. The members column is the size of the default group. A new entry changes its row and
  // the total, which is 409 here.
  struct Row {
    const char* key;
    std::size_t entries;
    std::size_t commands;
    std::size_t members;
  } rows[] = {
      {"autostart", 6, 3, 3},    {"clipboard-manager", 12, 6, 0}, {"core", 0, 0, 9},
      {"core:app", 32, 16, 8},   {"core:event", 8, 4, 4},         {"core:image", 10, 5, 5},
      {"core:menu", 44, 22, 22}, {"core:path", 16, 8, 8},         {"core:resources", 2, 1, 1},
      {"core:tray", 24, 12, 12}, {"core:webview", 36, 18, 4},     {"core:window", 158, 79, 28},
      {"dialog", 10, 3, 3},      {"global-shortcut", 10, 5, 0},   {"notification", 34, 17, 17},
      {"opener", 7, 3, 3},
  };
  // Asserted first because the loop below advances the iterator once per row without testing for
  // the end.
  ASSERT_EQ(manifests().size(), kManifestCount);
  std::size_t total = 0;
  auto it = manifests().begin();
  for (const auto& row : rows) {
    // Rows and map are walked in step, so after one wrong key the remaining rows would be compared
    // with the wrong manifests. The test stops here instead.
    ASSERT_EQ(it->first, row.key);
    const PermissionManifest& m = it->second;
    EXPECT_EQ(m.entries.size(), row.entries) << row.key;
    // Collects both sides into one set, so that an allow and deny pair for the same command counts
    // once.
    std::set<std::string> commands;
    for (const auto& [id, e] : m.entries) {
      commands.insert(e.allowed_commands.begin(), e.allowed_commands.end());
      commands.insert(e.denied_commands.begin(), e.denied_commands.end());
    }
    EXPECT_EQ(commands.size(), row.commands) << row.key;
    // The group is dereferenced just below, so its presence has to be asserted.
    ASSERT_TRUE(m.default_group) << row.key;
    EXPECT_EQ(m.default_group->identifier, "default");
    EXPECT_EQ(m.default_group->description, "");
    EXPECT_EQ(m.default_group->members.size(), row.members) << row.key;
    EXPECT_TRUE(m.groups.empty()) << row.key;
    EXPECT_FALSE(m.global_scope_schema) << row.key;
    total += m.entries.size();
    ++it;
  }
  EXPECT_EQ(total, kManifestEntryCount);
  std::vector<std::string> keys;
  for (const auto& [k, m] : manifests()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), byte_less));
}

TEST(Manifests, EntriesFollowTheNamingRule) {
  for (const auto& [key, m] : manifests()) {
    for (const auto& [id, e] : m.entries) {
      EXPECT_EQ(id, e.identifier);
      EXPECT_FALSE(e.description) << id;
      EXPECT_FALSE(e.denied_scope) << id;
      EXPECT_FALSE(e.platforms) << id;
      EXPECT_FALSE(e.version) << id;
      for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << id;
      // Entries that break the one-command rule. The ask and confirm entries of dialog carry the
      // message command, and the opener entry carries a scope but no command. Searching anywhere
      // in the identifier catches the allow and the deny form alike.
      const bool extra =
          (key == "dialog" && (id.find("ask") != std::string::npos || id.find("confirm") != std::string::npos)) ||
          (key == "opener" && id == "allow-default-urls");
      if (extra) continue;
      EXPECT_FALSE(e.allowed_scope) << id;
      // rfind with position 0 can only match at the start, which makes it a prefix test.
      if (id.rfind("allow-", 0) == 0) {
        ASSERT_EQ(e.allowed_commands.size(), 1u) << id;
        EXPECT_TRUE(e.denied_commands.empty()) << id;
        // The check goes from command to identifier: set_title gives allow-set-title, with
        // underscores turned into hyphens.
        EXPECT_EQ(allow_identifier(e.allowed_commands[0]), id);
      } else {
        // What does not start with "allow-" must start with "deny-", so a third kind of entry
        // stops the test.
        ASSERT_EQ(id.rfind("deny-", 0), 0u) << id;
        ASSERT_EQ(e.denied_commands.size(), 1u) << id;
        EXPECT_TRUE(e.allowed_commands.empty()) << id;
        EXPECT_EQ(deny_identifier(e.denied_commands[0]), id);
      }
    }
    // Every "allow-" entry before every "deny-" entry.
    const auto ids = identifiers(m);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(), byte_less)) << key;
    // From the first deny entry to the end nothing else may appear. For core, which has no
    // entries, both iterators are the end and the check holds trivially.
    const auto first_deny =
        std::find_if(ids.begin(), ids.end(), [](const std::string& id) { return id.rfind("deny-", 0) == 0; });
    EXPECT_TRUE(std::all_of(first_deny, ids.end(), [](const std::string& id) { return id.rfind("deny-", 0) == 0; }))
        << key;
    // Members of every default group but core's are allow entries of the same manifest.
    if (key != "core")
      for (const auto& member : m.default_group->members) {
        EXPECT_EQ(member.rfind("allow-", 0), 0u) << key << " " << member;
        EXPECT_NE(find_entry(m, member), nullptr) << key << " " << member;
      }
  }
  EXPECT_EQ(allow_identifier("app_hide"), "allow-app-hide");
  EXPECT_EQ(deny_identifier("set_as_windows_menu_for_nsapp"), "deny-set-as-windows-menu-for-nsapp");
}

TEST(Manifests, TheCoreManifest) {
  const auto& core = manifest("core");
  // This manifest has no entries of its own. Its default group names the default groups of nine
  // other manifests, so it means something only after expansion.
  EXPECT_TRUE(core.entries.empty());
  EXPECT_EQ(core.default_group->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  // The find functions take an identifier within one manifest and do not resolve references, so a
  // name with a colon finds nothing.
  EXPECT_EQ(find_entry(core, "path:default"), nullptr);
  EXPECT_EQ(find_group(core, "path:default"), nullptr);
  // The colon before the identifier is the one that splits; the colon inside "core:path" stays in
  // the key. A reference without a colon, as below, yields an empty key.
  const auto ref = split_permission_reference("core:path:default");
  EXPECT_EQ(ref.manifest_key, "core:path");
  EXPECT_EQ(ref.identifier, "default");
  // Compares addresses: the lookup returns the group stored in the manifest, not a copy.
  EXPECT_EQ(find_group(manifest("core:path"), "default"), &*manifest("core:path").default_group);
  const auto bare = split_permission_reference("allow-close");
  EXPECT_EQ(bare.manifest_key, "");
  EXPECT_EQ(bare.identifier, "allow-close");
  // core:default reaches the 92 commands of the nine default groups.
  auto expanded = expand_permission(manifests(), "core:default");
  ASSERT_TRUE(expanded.ok()) << expanded.error();
  // The addends are the members of the path, event, image, menu, app, resources, tray, webview and
  // window groups, 92 together. A change to one of these groups changes this sum and the members
  // column of the table above.
  EXPECT_EQ(expanded->size(), 8u + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28);
  // Expansion follows the member list of core in order, so path comes first and tray last.
  EXPECT_EQ(expanded->front().manifest_key, "core:path");
  EXPECT_EQ(expanded->front().entry->identifier, "allow-resolve-directory");
  EXPECT_EQ(expanded->back().manifest_key, "core:tray");
}

TEST(Manifests, CoreApp) {
  const auto& app = manifest("core:app");
  EXPECT_EQ(app.default_group->members,
            (std::vector<std::string>{"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                                      "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                                      "allow-supports-multiple-windows"}));
  EXPECT_EQ(find_entry(app, "allow-shell-version")->allowed_commands, std::vector<std::string>{"shell_version"});
  EXPECT_NE(find_entry(app, "deny-shell-version"), nullptr);
  auto expanded = expand_permission(manifests(), "core:app:default").value();
  // The default group covers 8 of the manifest's 16 commands. The names below must stay out of it,
  // so that using them takes an explicit permission.
  std::set<std::string> granted;
  for (const auto& r : expanded) granted.insert(r.entry->allowed_commands.begin(), r.entry->allowed_commands.end());
  for (const char* c : {"exit", "app_hide", "app_show", "set_app_theme", "set_dock_visibility", "default_window_icon",
                        "fetch_data_store_identifiers", "remove_data_store"})
    EXPECT_EQ(granted.count(c), 0u) << c;
}

TEST(Manifests, OrdersAndEdgesOfTheCorePlugins) {
  const auto menu = identifiers(manifest("core:menu"));
  const auto at = std::find(menu.begin(), menu.end(), "allow-set-as-app-menu");
  // Needed before the range of four is taken from this position.
  ASSERT_NE(at, menu.end());
  // "window-menu" comes before "windows-menu" because the hyphen (0x2D) sorts below the letter s
  // (0x73).
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{"allow-set-as-app-menu", "allow-set-as-help-menu-for-nsapp",
                                      "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"}));
  EXPECT_EQ(menu.front(), "allow-append");
  EXPECT_EQ(menu.back(), "deny-text");
  const auto tray = identifiers(manifest("core:tray"));
  EXPECT_EQ(tray.front(), "allow-get-by-id");
  EXPECT_EQ(tray.back(), "deny-set-visible");
  EXPECT_EQ(identifiers(manifest("core:resources")), (std::vector<std::string>{"allow-close", "deny-close"}));
  EXPECT_EQ(find_entry(manifest("core:menu"), "deny-set-as-windows-menu-for-nsapp")->denied_commands,
            std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
  EXPECT_EQ(find_entry(manifest("core:event"), "allow-emit-to")->allowed_commands, std::vector<std::string>{"emit_to"});
  EXPECT_EQ(find_entry(manifest("core:menu"), "allow-remove-at")->allowed_commands,
            std::vector<std::string>{"remove_at"});
  const auto event = identifiers(manifest("core:event"));
  // A shorter identifier precedes a longer one that begins with it.
  EXPECT_LT(std::find(event.begin(), event.end(), "allow-emit"),
            std::find(event.begin(), event.end(), "allow-emit-to"));
}

TEST(Manifests, WebviewAndWindow) {
  const auto webview = identifiers(manifest("core:webview"));
  EXPECT_EQ(webview.front(), "allow-clear-all-browsing-data");
  EXPECT_EQ(webview.back(), "deny-webview-size");
  const auto window = identifiers(manifest("core:window"));
  EXPECT_EQ(window.front(), "allow-activity-name");
  EXPECT_EQ(window.back(), "deny-unminimize");
  EXPECT_EQ(find_entry(manifest("core:window"), "allow-set-visible-on-all-workspaces")->allowed_commands,
            std::vector<std::string>{"set_visible_on_all_workspaces"});
  const auto* deny_color = find_entry(manifest("core:webview"), "deny-set-webview-background-color");
  EXPECT_TRUE(deny_color->allowed_commands.empty());
  EXPECT_EQ(deny_color->denied_commands, std::vector<std::string>{"set_webview_background_color"});
  // Identifiers are looked up exactly as written, so the command's underscore spelling finds
  // nothing.
  EXPECT_EQ(find_entry(manifest("core:window"), "allow-set_title"), nullptr);
  // Window and webview commands with similar names live in separate manifests: close belongs to
  // core:window, webview-close to core:webview. A permission looked up under the wrong one is
  // simply not found.
  EXPECT_EQ(find_entry(manifest("core:webview"), "allow-close"), nullptr);
  EXPECT_NE(find_entry(manifest("core:window"), "allow-close"), nullptr);
  EXPECT_EQ(find_entry(manifest("core:window"), "allow-webview-close"), nullptr);
  EXPECT_NE(find_entry(manifest("core:webview"), "allow-webview-close"), nullptr);
  EXPECT_EQ(find_entry(manifest("core:window"), "allow-print"), nullptr);
  EXPECT_EQ(find_entry(manifest("core:window"), "allow-reparent"), nullptr);
  EXPECT_NE(find_entry(manifest("core:window"), "allow-set-focus"), nullptr);
  EXPECT_EQ(find_entry(manifest("core:webview"), "allow-set-focus"), nullptr);

  auto window_default = expand_permission(manifests(), "core:window:default").value();
  // Asserted because the loop indexes the expansion and the member list side by side. Comparing
  // position by position shows that expansion keeps the members' order.
  ASSERT_EQ(window_default.size(), 28u);
  for (std::size_t i = 0; i < 28; ++i)
    EXPECT_EQ(window_default[i].entry->identifier, manifest("core:window").default_group->members[i]);
  // The default group of core:window must not let a page close or drag the window or call a
  // command starting with "set_".
  for (const auto& r : window_default) {
    const auto& c = r.entry->allowed_commands.at(0);
    EXPECT_NE(c, "start_dragging");
    EXPECT_NE(c, "close");
    // rfind returns 0 only if the name starts with "set_", and npos otherwise.
    EXPECT_NE(c.rfind("set_", 0), 0u) << c;
  }
  auto webview_default = expand_permission(manifests(), "core:webview:default").value();
  ASSERT_EQ(webview_default.size(), 4u);
  EXPECT_EQ(webview_default.back().entry->allowed_commands, std::vector<std::string>{"internal_toggle_devtools"});
}

TEST(Manifests, FeaturePlugins) {
  // An empty default group expands successfully to nothing. These two plugins therefore grant no
  // command until single entries are named.
  EXPECT_TRUE(expand_permission(manifests(), "clipboard-manager:default").value().empty());
  EXPECT_TRUE(expand_permission(manifests(), "global-shortcut:default").value().empty());

  const auto& dialog = manifest("dialog");
  EXPECT_EQ(identifiers(dialog),
            (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message", "allow-open", "allow-save",
                                      "deny-ask", "deny-confirm", "deny-message", "deny-open", "deny-save"}));
  // Ask and confirm have no commands of their own and stand for message. It follows that deny-ask
  // and deny-confirm deny the same command that allow-message allows.
  for (const char* id : {"allow-ask", "allow-confirm"}) {
    EXPECT_EQ(find_entry(dialog, id)->allowed_commands, std::vector<std::string>{"message"});
    EXPECT_TRUE(find_entry(dialog, id)->denied_commands.empty());
  }
  for (const char* id : {"deny-ask", "deny-confirm"}) {
    EXPECT_EQ(find_entry(dialog, id)->denied_commands, std::vector<std::string>{"message"});
    EXPECT_TRUE(find_entry(dialog, id)->allowed_commands.empty());
  }
  for (const auto& [id, e] : dialog.entries)
    for (const auto& c : e.allowed_commands)
      if (c == "open" || c == "save") EXPECT_TRUE(id == "allow-open" || id == "allow-save") << id;
  // Members keep their written order, save before open, whereas the entries are sorted.
  EXPECT_EQ(dialog.default_group->members, (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));

  const auto& notification = manifest("notification");
  EXPECT_EQ(identifiers(notification).front(), "allow-batch");
  EXPECT_EQ(identifiers(notification).back(), "deny-show");
  EXPECT_EQ(notification.default_group->members.front(), "allow-is-permission-granted");
  EXPECT_EQ(notification.default_group->members.back(), "allow-permission-state");

  const auto& opener = manifest("opener");
  EXPECT_EQ(identifiers(opener), (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                                           "allow-reveal-item-in-dir", "deny-open-path",
                                                           "deny-open-url", "deny-reveal-item-in-dir"}));
  EXPECT_EQ(opener.default_group->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  // This entry carries only a scope: it permits no command by itself but lists the URL patterns
  // that go with the plugin.
  const auto* urls = find_entry(opener, "allow-default-urls");
  EXPECT_TRUE(urls->allowed_commands.empty());
  EXPECT_TRUE(urls->denied_commands.empty());
  ASSERT_TRUE(urls->allowed_scope);
  ASSERT_EQ(urls->allowed_scope->size(), 4u);
  const char* patterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};
  // A scope value is a map whose single key is "url", and the order of the patterns is fixed as
  // well.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto* map = (*urls->allowed_scope)[i].as_map();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size(), 1u);
    EXPECT_EQ(*(*urls->allowed_scope)[i].find("url")->as_text(), patterns[i]);
  }
  auto opener_default = expand_permission(manifests(), "opener:default").value();
  std::vector<std::string> granted;
  for (const auto& r : opener_default)
    granted.insert(granted.end(), r.entry->allowed_commands.begin(), r.entry->allowed_commands.end());
  // Three members expand to two commands, because the last entry contributes only its scope.
  EXPECT_EQ(granted, (std::vector<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_EQ(opener_default.back().entry->identifier, "allow-default-urls");
}

TEST(Manifests, KeysAndReferences) {
  // The "core:" prefix is dropped from the plugin name, and a key without it is returned
  // unchanged. Command keys use the shortened name, so core:window with start_dragging becomes
  // "plugin:window|start_dragging".
  EXPECT_EQ(plugin_name_of("core:window"), "window");
  EXPECT_EQ(plugin_name_of("clipboard-manager"), "clipboard-manager");
  EXPECT_EQ(command_key("core:app", "version"), "plugin:app|version");
  EXPECT_EQ(command_key("clipboard-manager", "read_text"), "plugin:clipboard-manager|read_text");
  EXPECT_EQ(command_key("core:window", "start_dragging"), "plugin:window|start_dragging");
  // The message quotes the full reference, and it reads the same whether the entry or the whole
  // manifest is unknown.
  EXPECT_EQ(expand_permission(manifests(), "core:window:allow-nothing").error(),
            "permission `core:window:allow-nothing` not found");
  EXPECT_EQ(expand_permission(manifests(), "nowhere:default").error(), "permission `nowhere:default` not found");
  // A surplus part is an error; the reference does not fall back to core:path:default.
  EXPECT_FALSE(expand_permission(manifests(), "core:path:default:extra").ok());
  // Every group description present and empty; every entry description absent (checked above).
  for (const auto& [k, m] : manifests()) EXPECT_EQ(m.default_group->description, std::string()) << k;
}

// Compares whole maps by value, so a build that depended on state left by an earlier one would
// show up here.
TEST(Manifests, RebuiltEqual) { EXPECT_EQ(build_manifests(), manifests()); }

}  // namespace
}  // namespace tova
