/*
 * Checks which windows may call which plugin commands, from the resolving of capabilities against
 * the plugin manifests to the answer for a single call. Most tests query one authority that is
 * built on first use and shared by the whole process; tests that need other capabilities resolve a
 * table of their own and move it, with its manifests, into a new authority. The expected keys are
 * written out by hand, and grants are recognised by comparing their window patterns with the
 * product's constants. The shared caches must be empty between tests, so a test that fills one
 * clears it again.
 */
#include "app_config/access_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "app_config/labels.h"

namespace tova {
namespace {

// Built on the first call; C++ guarantees that concurrent first calls wait for one initialisation.
// The object is never deleted, so the references that tests take from it stay valid until the
// process ends.
const AccessAuthority& authority() {
  static const AccessAuthority* a = [] {
    auto manifests = build_manifests();
    // Must come before the manifests are moved into the authority below, since resolving looks the
    // permissions up in them.
    auto table = resolve_capabilities(manifests, main_capabilities());
    // A failed resolve surfaces as an exception in the calling test. The static then stays
    // uninitialised, so the next test tries again and reports the same error.
    if (!table) throw std::runtime_error(table.error());
    return new AccessAuthority(std::move(manifests), std::move(*table));
  }();
  return *a;
}

// Builds keys in the form the table uses, for example "plugin:event|emit" from "event" and "emit".
// The plugin is named without the "core:" prefix that some manifests carry.
std::vector<std::string> keys_of(const std::string& plugin, std::initializer_list<const char*> commands) {
  std::vector<std::string> out;
  for (const char* c : commands) out.push_back("plugin:" + plugin + "|" + c);
  return out;
}

// clang-format off
// The grant lists of the windows.
std::vector<std::string> standard_keys() {
  // The keys that each of the four window groups is granted, 91 in all. is_maximized is left out
  // although all four groups have it, because it carries an extra grant for the main window and is
  // checked by itself.
  std::vector<std::string> out;
  const auto add = [&out](const std::vector<std::string>& k) { out.insert(out.end(), k.begin(), k.end()); };
  add(keys_of("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                      "supports_multiple_windows", "version", "shell_version"}));
  add(keys_of("event", {"emit", "emit_to", "listen", "unlisten"}));
  add(keys_of("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  add(keys_of("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                       "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                       "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                       "set_checked", "set_enabled", "set_icon", "set_text", "text"}));
  add(keys_of("path",
              {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}));
  add(keys_of("resources", {"close"}));
  add(keys_of("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                       "set_title", "set_tooltip", "set_visible"}));
  // internal_toggle_devtools belongs here although calls to it are refused: a denial is kept apart
  // and does not take the key out of the allowed table.
  add(keys_of("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}));
  add(keys_of("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                         "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                         "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                         "is_fullscreen", "is_maximizable", "is_minimizable", "is_minimized", "is_resizable",
                         "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                         "scale_factor", "scene_identifier", "theme", "title"}));
  return out;
}

// The keys that only the main window's patterns are granted, 42 in all. "window" and
// "register_listener" appear here as well as in the list above, but no full key is in both, as the
// count of distinct keys in the first test confirms.
std::vector<std::string> main_only_keys() {
  std::vector<std::string> out;
  const auto add = [&out](const std::vector<std::string>& k) { out.insert(out.end(), k.begin(), k.end()); };
  add(keys_of("autostart", {"disable", "enable", "is_enabled"}));
  add(keys_of("clipboard-manager", {"read_image", "read_text", "write_image", "write_text"}));
  add(keys_of("dialog", {"message", "open", "save"}));
  add(keys_of("global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}));
  add(keys_of("notification",
              {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
               "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
               "register_listener", "remove_active", "remove_listener", "request_permission", "show"}));
  add(keys_of("opener", {"open_url", "reveal_item_in_dir"}));
  // These commands change a window, while the window commands of the standard list mostly read its
  // state. start_dragging is left out because the recording window has it too.
  add(keys_of("window", {"close", "hide", "maximize", "minimize", "set_always_on_top", "set_focus", "show",
                         "toggle_maximize", "unminimize"}));
  return out;
}
// clang-format on

using Patterns = std::vector<std::string>;
// The product's pattern arrays copied into vectors, so a grant can be compared with them by value.
// The comparison covers the order of the patterns, not just the set.
const Patterns kMain(std::begin(kMainWindowPatterns), std::end(kMainWindowPatterns));
const Patterns kFrozen(std::begin(kFrozenCaptureWindowPatterns), std::end(kFrozenCaptureWindowPatterns));
const Patterns kRecording(std::begin(kRecordingWindowPatterns), std::end(kRecordingWindowPatterns));
const Patterns kScroll(std::begin(kScrollCaptureWindowPatterns), std::end(kScrollCaptureWindowPatterns));

// Gives one list per grant and keeps their order. Two grants with equal patterns stay two entries,
// which is how the double grant of is_maximized shows.
std::vector<Patterns> pattern_lists(const std::vector<CommandGrant>& grants) {
  std::vector<Patterns> out;
  for (const auto& g : grants) out.push_back(g.window_pattern_texts());
  return out;
}

// Splits the table into the standard keys, the main-only keys and two special ones: 91 + 42 + 2 =
// 135. When a permission is added or dropped, both the lists and these counts have to follow.
TEST(CommandAccessTable, AllowedKeysByGrantList) {
  const auto& allowed = authority().allowed();
  ASSERT_EQ(allowed.size(), 135u);
  const auto standard = standard_keys();
  const auto main_only = main_only_keys();
  ASSERT_EQ(standard.size(), 91u);
  ASSERT_EQ(main_only.size(), 42u);
  for (const auto& key : standard) {
    auto it = allowed.find(key);
    ASSERT_NE(it, allowed.end()) << key;
    // The order matters as well: main, frozen, recording, scroll, the order in which the grants
    // stand in the table.
    EXPECT_EQ(pattern_lists(it->second), (std::vector<Patterns>{kMain, kFrozen, kRecording, kScroll})) << key;
  }
  for (const auto& key : main_only) {
    auto it = allowed.find(key);
    ASSERT_NE(it, allowed.end()) << key;
    EXPECT_EQ(pattern_lists(it->second), std::vector<Patterns>{kMain}) << key;
  }
  // The main window reaches this command through two grants, and they are kept as two instead of
  // being merged.
  EXPECT_EQ(pattern_lists(allowed.at("plugin:window|is_maximized")),
            (std::vector<Patterns>{kMain, kMain, kFrozen, kRecording, kScroll}));
  EXPECT_EQ(pattern_lists(allowed.at("plugin:window|start_dragging")), (std::vector<Patterns>{kMain, kRecording}));
  // Nothing else, and in ascending byte order.
  std::set<std::string> expected(standard.begin(), standard.end());
  expected.insert(main_only.begin(), main_only.end());
  expected.insert("plugin:window|is_maximized");
  expected.insert("plugin:window|start_dragging");
  std::vector<std::string> keys;
  for (const auto& [k, g] : allowed) keys.push_back(k);
  // The set sorts and removes duplicates, so equality shows that the table has no further key and
  // that its own iteration order is ascending.
  EXPECT_EQ(keys, std::vector<std::string>(expected.begin(), expected.end()));
  // Every grant: local, no web-view patterns, no scope id; the scroll-capture grant's twelve
  // patterns in one list.
  std::map<std::size_t, std::size_t> by_count;
  for (const auto& [k, grants] : allowed) {
    // Counts how many keys have each number of grants, so that a key with an unexpected number
    // stands out even if the checks by name miss it.
    ++by_count[grants.size()];
    for (const auto& g : grants) {
      EXPECT_TRUE(g.context.is_local()) << k;
      // Stops here when the pointer is null, because the next line reads through it. A grant
      // without web-view patterns holds an empty list, not a null pointer.
      ASSERT_TRUE(g.webview_patterns) << k;
      EXPECT_TRUE(g.webview_patterns->empty()) << k;
      EXPECT_FALSE(g.scope_id) << k;
    }
  }
  // 42 main-only keys have one grant, start_dragging has two, the 91 standard keys have four and
  // is_maximized has five, which adds up to 135.
  EXPECT_EQ(by_count, (std::map<std::size_t, std::size_t>{{1, 42}, {2, 1}, {4, 91}, {5, 1}}));
  EXPECT_EQ(kScroll.size(), 12u);
}

TEST(CommandAccessTable, DeniedScopesAndTheirSources) {
  const auto& denied = authority().denied();
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied.begin()->first, kDeniedCommandKey);
  // The single pattern "*" matches any window label, the empty one included, so the denial does
  // not depend on the window.
  EXPECT_EQ(pattern_lists(denied.begin()->second), std::vector<Patterns>{{"*"}});
  EXPECT_TRUE(denied.begin()->second[0].context.is_local());
  EXPECT_FALSE(denied.begin()->second[0].scope_id);
  // The denied key is still among the allowed ones. The refusal therefore has to be decided when a
  // call is checked, and code that reads allowed() alone would take the command as granted.
  EXPECT_TRUE(authority().allowed().count(std::string(kDeniedCommandKey)));

  EXPECT_TRUE(authority().command_scopes().empty());
  ASSERT_EQ(authority().global_scopes().size(), 1u);
  // Global scopes are looked up by the bare plugin name. The "plugin:" form used in command keys
  // finds nothing, as a line below shows.
  const CommandScope* opener = authority().global_scope_of("opener");
  ASSERT_NE(opener, nullptr);
  ASSERT_EQ(opener->allowed_values.size(), 4u);
  // The four values are compared by position, so their order in the permission is fixed too.
  EXPECT_EQ(opener->allowed_values[0], url_scope_value("mailto:*"));
  EXPECT_EQ(opener->allowed_values[1], url_scope_value("tel:*"));
  EXPECT_EQ(opener->allowed_values[2], url_scope_value("http://*"));
  EXPECT_EQ(opener->allowed_values[3], url_scope_value("https://*"));
  EXPECT_TRUE(opener->denied_values.empty());
  EXPECT_EQ(authority().global_scope_of("window"), nullptr);
  EXPECT_EQ(authority().global_scope_of("plugin:opener"), nullptr);
  // No command scope exists in this table, so every id gives null, including 0 and the largest
  // 64-bit value.
  for (std::uint64_t id : {0ull, 1ull, 2ull, 18446744073709551615ull})
    EXPECT_EQ(authority().command_scope_of(id), nullptr);

  // Each allowed key belongs to a manifest by the rule on keys, and an entry of it allows the command.
  for (const auto& [key, grants] : authority().allowed()) {
    const auto bar = key.find('|');
    // Skips the 7 characters of "plugin:". For "plugin:window|close" the bar is at 13, so the
    // plugin is the 6 characters from 7, "window", and the command is "close".
    const std::string plugin = key.substr(7, bar - 7), command = key.substr(bar + 1);
    auto m = authority().manifests().find(plugin);
    // The key does not tell whether the manifest is listed under the bare name or under the name
    // with "core:", so the bare name is tried first.
    if (m == authority().manifests().end()) m = authority().manifests().find("core:" + plugin);
    ASSERT_NE(m, authority().manifests().end()) << key;
    bool found = false;
    // One entry naming the command is enough, whichever permission it is. This catches a key whose
    // command no manifest knows.
    for (const auto& [id, e] : m->second.entries)
      found = found || std::count(e.allowed_commands.begin(), e.allowed_commands.end(), command) > 0;
    EXPECT_TRUE(found) << key;
  }
  const auto& webview = authority().manifests().at("core:webview");
  // The manifest also offers the denial as an entry of its own, which is where the denied command
  // comes from by name.
  EXPECT_EQ(webview.entries.at("deny-internal-toggle-devtools").denied_commands,
            std::vector<std::string>{"internal_toggle_devtools"});
}

// --- The access rule ------------------------------------------------------------------------

// What a call gets: "refused", or the grants by name in order ("main", "frozen", "recording",
// "scroll").
std::string outcome(std::string_view key, std::string_view window, const CallOrigin& origin = CallOrigin::local()) {
  // The label is passed as both the window and the web view. In the shared table no grant has
  // web-view patterns, so only the window part can match.
  auto grants = authority().grants_for_call(key, window, window, origin);
  if (!grants) return "refused";
  std::string out;
  for (const auto& g : *grants) {
    const auto p = g.window_pattern_texts();
    if (!out.empty()) out += ",";
    // A grant is named by its complete pattern list. A list equal to none of the four becomes "?",
    // which no expected value contains, so it fails the comparison instead of passing unseen.
    out += p == kMain        ? "main"
           : p == kFrozen    ? "frozen"
           : p == kRecording ? "recording"
           : p == kScroll    ? "scroll"
                             : "?";
  }
  return out;
}

TEST(AccessRule, TableDriven) {
  // Cases worth keeping when patterns change: "frozen-capture-" matches with nothing after the
  // dash, but "frozen-capture" does not. A scroll-capture frame is matched by its exact label or
  // with "-scroll-" and anything after it, so "-2" or "2" at the end is refused. Labels and keys
  // are compared with their case and spaces, and a key that is not in the table is refused rather
  // than reported as an error.
  struct Case {
    const char* key;
    const char* window;
    const char* expected;
  } cases[] = {
      {"plugin:window|close", "main", "main"},
      {"plugin:window|close", "screenshot-recording", "refused"},
      {"plugin:window|close", "frozen-capture-cap-1-2-3-0", "refused"},
      {"plugin:window|close", "scroll-capture-hud", "refused"},
      {"plugin:window|start_dragging", "screenshot-recording", "recording"},
      {"plugin:window|start_dragging", "main", "main"},
      {"plugin:window|start_dragging", "scroll-capture-hud", "refused"},
      {"plugin:window|start_dragging", "frozen-capture-cap-1-2-3-0", "refused"},
      {"plugin:window|is_maximized", "main", "main,main"},
      {"plugin:window|is_maximized", "scroll-capture-selector", "scroll"},
      {"plugin:window|is_maximized", "frozen-capture-x-7", "frozen"},
      {"plugin:window|is_maximized", "screenshot-recording", "recording"},
      {"plugin:menu|new", "scroll-capture-frame-top", "scroll"},
      {"plugin:menu|new", "scroll-capture-frame-top-scroll-", "scroll"},
      {"plugin:menu|new", "scroll-capture-frame-top-scroll-42", "scroll"},
      {"plugin:menu|new", "scroll-capture-frame-top2", "refused"},
      {"plugin:menu|new", "scroll-capture-frame-top-2", "refused"},
      {"plugin:menu|new", "scroll-capture-frame-middle", "refused"},
      {"plugin:menu|new", "frozen-capture-", "frozen"},
      {"plugin:menu|new", "frozen-capture", "refused"},
      {"plugin:menu|new", "scroll-capture-hud-scroll-7", "scroll"},
      {"plugin:menu|new", "scroll-capture-hud-7", "refused"},
      {"plugin:menu|new", "main", "main"},
      {"plugin:menu|new", "Main", "refused"},
      {"plugin:menu|new", "MAIN", "refused"},
      {"plugin:menu|new", "main ", "refused"},
      {"plugin:menu|new", "", "refused"},
      {"plugin:menu|new", "other", "refused"},
      {"plugin:menu|new", "ma\xC3\xAFn", "refused"},
      {"plugin:webview|internal_toggle_devtools", "main", "refused"},
      {"plugin:webview|internal_toggle_devtools", "scroll-capture-hud", "refused"},
      {"plugin:webview|internal_toggle_devtools", "frozen-capture-a-0", "refused"},
      {"plugin:webview|internal_toggle_devtools", "anything", "refused"},
      {"plugin:window|set_title", "main", "refused"},
      {"plugin:clipboard-manager|write_html", "main", "refused"},
      {"plugin:global-shortcut|register_all", "main", "refused"},
      {"plugin:opener|open_path", "main", "refused"},
      {"plugin:opener|open_url", "main", "main"},
      {"plugin:opener|open_url", "screenshot-recording", "refused"},
      {"plugin:app|exit", "main", "refused"},
      {"plugin:app|shell_version", "scroll-capture-hud", "scroll"},
      {"plugin:dialog|ask", "main", "refused"},
      {"plugin:dialog|message", "main", "main"},
      {"plugin:Window|close", "main", "refused"},
      {"plugin:window|close ", "main", "refused"},
      {"plugin:window|Close", "main", "refused"},
      {"window|close", "main", "refused"},
      {"", "main", "refused"},
  };
  // The key and the window are both printed, since many cases share one of the two.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.key, c.window), c.expected) << c.key << " from " << c.window;
}

// The 91 standard keys and is_maximized make 92, and the denied key brings that to 91. The
// recording window gains start_dragging and is back at 92.
TEST(AccessRule, CaptureWindowsReachTheSameNinetyTwoKeys) {
  for (const char* window : {"frozen-capture-cap-1-2-3-0", "scroll-capture-selector", "scroll-capture-hud",
                             "scroll-capture-frame-left", "scroll-capture-selector-scroll-1", "screenshot-recording"}) {
    std::size_t reached = 0;
    for (const auto& [key, grants] : authority().allowed())
      if (authority().grants_for_call(key, window, window, CallOrigin::local())) ++reached;
    // All of them but the denied key; the recording window has start_dragging besides.
    EXPECT_EQ(reached, std::string_view(window) == "screenshot-recording" ? 92u : 91u) << window;
  }
  std::size_t main_reached = 0;
  for (const auto& [key, grants] : authority().allowed())
    if (authority().grants_for_call(key, "main", "main", CallOrigin::local())) ++main_reached;
  // The main window is granted all 135 keys, and the denied one is the only one it does not get.
  EXPECT_EQ(main_reached, 134u);
}

// Uses the label "main", which matches the most grants, so a refusal can only be due to the
// origin: the grants in this table are all local.
TEST(AccessRule, RemotePagesGetNothing) {
  for (const auto& [key, grants] : authority().allowed())
    EXPECT_EQ(outcome(key, "main", CallOrigin::remote("https://example.com/")), "refused") << key;
}

TEST(AccessRule, WebviewPatternsAndRemoteGrants) {
  // A table of its own: one grant by web-view label and one for remote pages.
  static constexpr std::string_view kNoWindows[] = {"nothing-*"};
  static constexpr std::string_view kWebviews[] = {"side-*"};
  static constexpr std::string_view kPermissions[] = {"core:window:allow-title"};
  static constexpr std::string_view kAll[] = {"*"};
  // In order: name, window patterns, permissions, web-view patterns and the remote URL pattern.
  // Without a remote pattern the grant is for local pages.
  const CapabilitySource caps[] = {
      {"by-webview", kNoWindows, kPermissions, kWebviews, std::nullopt},
      {"remote", kAll, kPermissions, {}, std::string_view("https://trusted.example/*")},
  };
  auto manifests = build_manifests();
  auto table = resolve_capabilities(manifests, caps);
  // Checked before the table is moved from on the next line, with the resolver's message shown on
  // failure.
  ASSERT_TRUE(table.ok()) << table.error();
  AccessAuthority a(std::move(manifests), std::move(*table));
  // The window "w" does not match "nothing-*", so the grant is found through the web-view label
  // alone: a match of either label is enough.
  auto local = a.grants_for_call("plugin:window|title", "w", "side-panel", CallOrigin::local());
  ASSERT_TRUE(local);
  // Only one grant, although the remote capability matches every window: a remote grant does not
  // serve a local page.
  EXPECT_EQ(local->size(), 1u);
  // Neither the window nor the web-view label matches here, and the origin is local, so no grant
  // is left.
  EXPECT_FALSE(a.grants_for_call("plugin:window|title", "w", "main-view", CallOrigin::local()));
  // Here the labels match by "*" and the page address matches the remote pattern; both are needed.
  auto remote = a.grants_for_call("plugin:window|title", "w", "v", CallOrigin::remote("https://trusted.example/page"));
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->front().context.is_local());
  // The same labels with a page on another host: the address pattern is what refuses it.
  EXPECT_FALSE(a.grants_for_call("plugin:window|title", "w", "v", CallOrigin::remote("https://other.example/")));
}

// Compares addresses, not contents. The grants of one capability point at one shared pattern list,
// whichever command they are for, so a list must not be changed in place for a single key.
TEST(AccessRule, GrantsShareTheirPatternLists) {
  const auto& allowed = authority().allowed();
  const auto& a = allowed.at("plugin:menu|new");
  const auto& b = allowed.at("plugin:path|join");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(a[i].window_patterns.get(), b[i].window_patterns.get());
  auto copy = authority().grants_for_call("plugin:menu|new", "main", "main", CallOrigin::local());
  ASSERT_TRUE(copy);
  // The grants handed to a caller are copies, yet they still point at the table's own pattern
  // list, so a query does not copy the patterns.
  EXPECT_EQ(copy->front().window_patterns.get(), a.front().window_patterns.get());
}

// Four threads make 2000 rounds of two queries each against the shared authority, one that is
// granted and one that is denied.
TEST(AccessRule, QueriesFromManyThreads) {
  std::vector<std::thread> threads;
  // The threads count mismatches and only the main thread asserts, so a failure is reported once
  // and not thousands of times.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 2000; ++i) {
        if (outcome("plugin:window|is_maximized", "main") != "main,main") ++wrong;
        if (outcome(kDeniedCommandKey, "main") != "refused") ++wrong;
      }
    });
  // The threads hold a reference to the counter, so they must be joined before it is read and
  // before it goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- Patterns, resolution failures, scopes ----------------------------------------------------

TEST(WildcardPattern, MatchesTheWholeText) {
  // The pattern must cover the text from its first to its last character, and a star may stand for
  // nothing. "a*a" does not match "a", because each letter needs a character of its own, while
  // "aa" matches with an empty star between.
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "mainx", false},
      {"main", "Main", false},
      {"frozen-capture-*", "frozen-capture-", true},
      {"frozen-capture-*", "frozen-capture-x-0", true},
      {"frozen-capture-*", "frozen-capture", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "x", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"*-scroll-*", "hud-scroll-1", true},
      {"*x", "abx", true},
      {"*x", "xa", false},
  };
  for (const auto& c : cases) {
    auto p = WildcardPattern::compile_label_pattern(c.pattern);
    // Stops the test if a pattern does not compile, because the next line reads the compiled
    // pattern.
    ASSERT_TRUE(p.ok()) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.match) << c.pattern << " / " << c.text;
    // The compiled pattern and the free function must give the same answer, so each case runs
    // through both.
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
  // An empty label pattern, a space and square brackets are refused when the pattern is compiled,
  // so such a pattern is reported early instead of silently matching nothing. Slash, colon,
  // underscore and dash are accepted.
  EXPECT_FALSE(WildcardPattern::compile_label_pattern("").ok());
  EXPECT_FALSE(WildcardPattern::compile_label_pattern("main window").ok());
  EXPECT_FALSE(WildcardPattern::compile_label_pattern("[main]").ok());
  EXPECT_TRUE(WildcardPattern::compile_label_pattern("a/b:c_d-*").ok());
  EXPECT_TRUE(WildcardPattern::compile_url_pattern("https://*").ok());
  // The star also runs across slashes, the question mark and the query, so a pattern with only the
  // scheme covers every path below it.
  EXPECT_TRUE(wildcard_match("https://*", "https://a.example/x/y?z=1"));
}

TEST(ResolveCapabilities, FailsOnABrokenPatternOrPermission) {
  auto manifests = build_manifests();
  static constexpr std::string_view kBroken[] = {"main window"};
  static constexpr std::string_view kPermissions[] = {"core:default"};
  const CapabilitySource broken[] = {{"x", kBroken, kPermissions, {}, std::nullopt}};
  // The permission is a known one, so the window pattern with a space is the only thing that can
  // fail.
  auto r = resolve_capabilities(manifests, broken);
  ASSERT_FALSE(r.ok());
  // Looks for the offending pattern in the message, which is what leads from the error back to the
  // capability.
  EXPECT_NE(r.error().find("\"main window\" does not compile"), std::string::npos) << r.error();
  // Hides the file-level constant of the same name inside this test; here it is a plain array with
  // one pattern.
  static constexpr std::string_view kMain[] = {"main"};
  static constexpr std::string_view kUnknown[] = {"core:window:allow-fly"};
  const CapabilitySource unknown[] = {{"x", kMain, kUnknown, {}, std::nullopt}};
  // A permission that no manifest has is an error that stops the whole resolve; it is not skipped.
  EXPECT_EQ(resolve_capabilities(manifests, unknown).error(), "permission `core:window:allow-fly` not found");
}

// Uses a manifest made up for the test, since none of the product's permissions yields a command
// scope.
TEST(ResolveCapabilities, CommandScopesGetIdsAndCaches) {
  ManifestMap manifests;
  PermissionManifest m;
  PermissionEntry scoped;
  scoped.identifier = "allow-read-scoped";
  scoped.allowed_commands = {"read"};
  // The scope sits on an entry that also allows a command, so it becomes a scope of that command
  // and not one of the whole plugin.
  scoped.allowed_scope = std::vector<ScopeValue>{url_scope_value("https://*")};
  // The entry is stored under its own identifier, which is the part after the colon in the
  // permission "fs:allow-read-scoped".
  m.entries.emplace(scoped.identifier, scoped);
  manifests.emplace("fs", m);
  static constexpr std::string_view kMain[] = {"main"};
  static constexpr std::string_view kPermissions[] = {"fs:allow-read-scoped"};
  const CapabilitySource caps[] = {{"x", kMain, kPermissions, {}, std::nullopt}};
  auto table = resolve_capabilities(manifests, caps).value();
  ASSERT_EQ(table.command_scopes.size(), 1u);
  // The id is chosen by the resolver, so it is read from the table, and it is copied before the
  // table is moved into the authority.
  const std::uint64_t id = table.command_scopes.begin()->first;
  // The grant carries the id of its scope, which links a permitted call to the values it may use.
  EXPECT_EQ(table.allowed.at("plugin:fs|read").front().scope_id, id);
  AccessAuthority a(std::move(manifests), std::move(table));
  EXPECT_NE(a.command_scope_of(id), nullptr);
  EXPECT_NE(a.command_scope_cache(id), nullptr);
  // An unknown id gives null; asking for a cache does not create one.
  EXPECT_EQ(a.command_scope_cache(id + 1), nullptr);
}

// --- The authority's caches -------------------------------------------------------------------

TEST(AccessAuthority, CachesStartEmptyOnePerCommandScope) {
  // Holds only while no test leaves entries in the shared authority's cache, which is why the test
  // below clears it after use.
  EXPECT_TRUE(authority().command_scope_caches().empty());
  EXPECT_TRUE(authority().global_scope_cache().empty());
  CommandAccessTable table;
  // The table is filled by hand, with 3 before 1, and has no grants at all. The caches follow the
  // scope ids alone and come out in ascending order.
  table.command_scopes.emplace(3, CommandScope{});
  table.command_scopes.emplace(1, CommandScope{});
  AccessAuthority a(build_manifests(), std::move(table));
  std::vector<std::uint64_t> ids;
  for (const auto& [id, cache] : a.command_scope_caches()) {
    ids.push_back(id);
    EXPECT_TRUE(cache.empty());
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 3}));
  // The number of manifests built in; adding or removing a plugin changes it.
  EXPECT_EQ(a.manifests().size(), 16u);
}

TEST(AccessAuthority, StateCacheHoldsValuesOfAnyKind) {
  StateCache cache;
  // The three keys include one with a zero part and one with both parts at their largest, so no
  // value of a key is set aside to mean "empty".
  const StateKey k1{1, 2}, k2{0, 2}, k3{~0ull, ~0ull};
  cache.put(k1, std::make_shared<std::string>("scope"));
  cache.put(k2, std::make_shared<int>(7));
  EXPECT_EQ(*cache.get<std::string>(k1), "scope");
  // The type is remembered with the value. Asking for another type gives null instead of the
  // string's bytes read as an int.
  EXPECT_EQ(cache.get<int>(k1), nullptr);  // another type
  EXPECT_EQ(*cache.get<int>(k2), 7);
  EXPECT_EQ(cache.get<int>(k3), nullptr);
  int made = 0;
  // The key is still free, as the failed get above did not insert anything, so the function runs
  // and its value is stored.
  auto v = cache.get_or_insert<int>(k3, [&made] {
    ++made;
    return std::make_shared<int>(9);
  });
  // Would store 10, but the key is taken: the function is not called, and the caller gets the same
  // object that holds 9.
  auto again = cache.get_or_insert<int>(k3, [&made] {
    ++made;
    return std::make_shared<int>(10);
  });
  EXPECT_EQ(made, 1);
  EXPECT_EQ(v.get(), again.get());
  // Three keys, one value each: neither the failed lookups nor the second insert added an entry.
  EXPECT_EQ(cache.size(), 3u);
  StateCache moved = std::move(cache);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_TRUE(moved.erase(k1));
  // Erasing tells whether there was something to erase; a second try is not an error.
  EXPECT_FALSE(moved.erase(k1));
  moved.clear();
  EXPECT_TRUE(moved.empty());

  // The authority's caches are usable through a const authority, from several threads.
  auto& global = authority().global_scope_cache();
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t)
    threads.emplace_back([&global, t] {
      // Each thread writes its own keys, as its number is the first part, so 4 × 100 entries must
      // all survive. The number is captured by value because the loop goes on changing its
      // variable while the thread runs.
      for (std::uint64_t i = 0; i < 100; ++i) global.put(StateKey{t, i}, std::make_shared<std::uint64_t>(i));
    });
  for (auto& t : threads) t.join();
  // The exact count also depends on the cache having been empty at the start.
  EXPECT_EQ(global.size(), 400u);
  EXPECT_EQ(*global.get<std::uint64_t>(StateKey{2, 42}), 42u);
  // The cache belongs to the authority shared by the process, so entries left here would break the
  // test that expects it to be empty.
  global.clear();
}

// --- The opener's URL check -------------------------------------------------------------------

TEST(OpenerUrlCheck, ByTheGlobalScope) {
  // Uses the scope resolved from the product's own capabilities, the same four patterns that are
  // checked above, and not one made for the test.
  const CommandScope& scope = *authority().global_scope_of("opener");
  // The scheme is compared with its case, so upper-case letters in it are refused. A bare scheme
  // such as "tel:" passes because the star may be empty. When the call names an application, even
  // a matching address is refused, since none of these scope values allows one.
  struct Case {
    const char* url;
    bool names_application;
    bool allowed;
  } cases[] = {
      {"mailto:", false, true},
      {"mailto:someone@example.com", false, true},
      {"tel:", false, true},
      {"tel:+49301234", false, true},
      {"http://example.com", false, true},
      {"https://example.com/a/b/c?x=1&y=2#z", false, true},
      {"https://", false, true},
      {"HTTPS://example.com", false, false},
      {"Mailto:x", false, false},
      {"file:///etc/passwd", false, false},
      {"ftp://example.com", false, false},
      {"javascript:alert(1)", false, false},
      {"example.com", false, false},
      {"", false, false},
      {"https://example.com", true, false},
      {"mailto:x", true, false},
  };
  for (const auto& c : cases) {
    auto r = check_opener_url(scope, c.url, c.names_application);
    EXPECT_EQ(r.ok(), c.allowed) << c.url << " " << c.names_application;
    // The message repeats the address exactly as given, even when it is empty, and is the same
    // whether the address or the application was the reason.
    if (!r.ok()) EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + c.url);
  }
}

TEST(OpenerUrlCheck, DeniedValuesAndApplications) {
  CommandScope scope;
  scope.allowed_values.push_back(url_scope_value("https://*"));
  // A scope value can also be a map that pairs the address pattern with an "app" entry; true there
  // lets the caller name an application.
  ScopeValue::Map with_app{{"url", ScopeValue("mailto:*")}, {"app", ScopeValue(true)}};
  scope.allowed_values.emplace_back(with_app);
  // This address is also matched by the allowed https pattern. The refusal below shows that a
  // denied value wins over an allowed one.
  scope.denied_values.push_back(url_scope_value("https://evil.example/*"));
  EXPECT_TRUE(check_opener_url(scope, "https://good.example/", false).ok());
  EXPECT_EQ(check_opener_url(scope, "https://evil.example/x", false).error(),
            "Not allowed to open url https://evil.example/x");
  // The same address passed without an application. The https value says nothing about
  // applications, and the "app" entry of the mailto value does not carry over to it.
  EXPECT_FALSE(check_opener_url(scope, "https://good.example/", true).ok());
  EXPECT_TRUE(check_opener_url(scope, "mailto:a@b", true).ok());
  // A scope without values allows nothing: an empty list is not read as "no restriction".
  EXPECT_FALSE(check_opener_url(CommandScope{}, "https://x/", false).ok());
}

}  // namespace
}  // namespace tova
