/*
 * Checks tag helpers, the choice of the LAN device name, the command table, and the shell's
 * commands and plugins. The command tests bind handlers into a registry of their own and call them
 * in place through one helper, which takes the command's spec from the global table. The plugin
 * test instead builds a headless platform and sends calls through its router, with a memory dialog
 * and a recording launcher in place of the desktop. Most checks compare exact texts or counts, so
 * a changed message or a new command has to be changed here too. The path grants are one instance
 * for the whole process, so the plugin test first checks that its file is not yet granted.
 */
#include <gtest/gtest.h>

#include "app_config/app_context.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "core/runtime.h"
#include "image_assets/path_grants.h"
#include "platform/memory_dialog_host.h"
#include "platform/platform.h"
#include "lan_sync/status/device_name.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "shell/shell_services.h"
#include "core/private_tags.h"
#include "support/scratch.h"

#include <filesystem>
#include <map>
#include <stdexcept>

using namespace tova;

TEST(PrivateTags, FindAndRemove) {
  // Both copies of the tag go in one call, and the remaining tags keep their order.
  std::vector<std::string> tags{"system:private", "a", "system:private", "b"};
  EXPECT_TRUE(find_private_tag(tags));
  remove_private_tag(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(find_private_tag(tags));
  // Near misses are ordinary tags.
  std::vector<std::string> near{"System:private", "system:private ", "system:privat",
                                "system:privatee"};
  // The near misses differ by case, a trailing space, one letter too few and one too many;
  // comparing with a copy shows that removal left them all alone.
  auto copy = near;
  EXPECT_FALSE(find_private_tag(near));
  remove_private_tag(near);
  EXPECT_EQ(near, copy);
  std::vector<std::string> empty;
  remove_private_tag(empty);
  EXPECT_TRUE(empty.empty());
}

namespace {

// Builds the three name sources from fixed values. The lambdas capture copies, so the sources stay
// valid after the arguments are gone. A file of nullopt stands for no name file, which is
// different from a file with unusable content.
DeviceNameSources fake(std::optional<std::string> file, std::map<std::string, std::string> env,
                       std::optional<std::string> computer) {
  DeviceNameSources s;
  s.read_name_file = [file] { return file; };
  s.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // A variable that is set but empty comes back as an empty string, not as nullopt; the resolver
    // treats the two differently.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.computer_name = [computer] { return computer; };
  return s;
}

}  // namespace

// The order is name file, COMPUTERNAME, HOSTNAME, computer name, default. A source that is present
// but invalid does not always pass the turn on: a file of blanks or of 65 letters gives the
// default at once, though "host" is available. An empty COMPUTERNAME skips HOSTNAME "h" and leads
// to the computer name "host". Surrounding white space is trimmed, so "  Studio Mac \n" becomes
// "Studio Mac", while a tab inside a name makes it invalid.
TEST(DeviceName, SourcesInOrder) {
  const std::string def = default_device_name();
  struct Case {
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    std::optional<std::string> computer;
    std::string expected;
  } cases[] = {
      {"  Studio Mac \n", {{"COMPUTERNAME", "env"}}, "host", "Studio Mac"},
      {"   \n", {{"COMPUTERNAME", "env"}}, "host", def},  // file wins even when invalid
      {std::string(65, 'x'), {}, "host", def},
      {std::string(64, 'x'), {}, "host", std::string(64, 'x')},
      {"a\tb", {}, "host", def},
      {std::nullopt, {{"HOSTNAME", "from-hostname"}}, "host", "from-hostname"},
      {std::nullopt, {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, "host", "host"},
      {std::nullopt, {{"COMPUTERNAME", "pc"}, {"HOSTNAME", "h"}}, "host", "pc"},
      {std::nullopt, {}, std::nullopt, def},
      {std::nullopt, {}, "\x7f", def},
      // 64 scalar values of a two-byte letter are still a valid name.
      {std::string(), {}, "host", def},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_lan_device_name(fake(c.file, c.env, c.computer)), c.expected);
  // The limit counts characters, not bytes: 64 accented letters take 128 bytes in UTF-8 and pass,
  // and the 65th makes the name invalid.
  std::string accented;
  for (int i = 0; i < 64; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(validated_device_name(accented), accented);
  EXPECT_EQ(validated_device_name(accented + "\xC3\xA9"), std::nullopt);
  // The literal is split because a hex escape takes every hex digit that follows, and the "b"
  // would otherwise become part of it.
  EXPECT_EQ(validated_device_name("a\xC2\x80" "b"), std::nullopt);  // C1 control
  EXPECT_EQ(def, "Tovaline \xC2\xB7 linux");
}

TEST(CommandTable, CompleteAndExact) {
  const auto& table = command_table();
  // With sign_capture_kept, the tray's sign of a capture kept with the window hidden, and
  // pdf_cancel_renders, the PDF view's stop of the page images it no longer shows.
  EXPECT_EQ(table.size(), 363u);
  // Each comparison adds 0 or 1, so one pass over the table gathers all the counts.
  int sync = 0, raw = 0, window = 0, no_keys = 0;
  // The start values lie outside the expected range, so the first name replaces both.
  std::size_t shortest = 100, longest = 0;
  for (const auto& c : table) {
    sync += c.runs == CommandRuns::Sync;
    raw += c.raw_body;
    window += c.calling_window;
    no_keys += c.keys.empty();
    shortest = std::min(shortest, c.name.size());
    longest = std::max(longest, c.name.size());
    // Compares addresses, not contents: the lookup must return this very entry. Two entries with
    // the same name could not both pass, so this also proves the names unique.
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(sync, 67);
  EXPECT_EQ(raw, 6);
  EXPECT_EQ(window, 17);
  // Raw-body commands read no JSON key either; the other 75 take nothing from the body.
  EXPECT_EQ(no_keys - raw, 75);
  EXPECT_EQ(shortest, 8u);
  EXPECT_EQ(longest, 45u);
  // Lookup is exact: no trimming, no case folding, no match on a prefix. Plugin commands such as
  // the opener's are not in this table; they are reached through the platform's router.
  for (const char* unknown : {"", "load_settingS", " load_settings", "load_settings ", "Load_settings",
                              "pdf_ope", "plugin:opener|open_url"})
    EXPECT_EQ(find_command(unknown), nullptr) << unknown;
  const CommandSpec* set_dir = find_command("set_config_dir");
  // Stops the test before a null pointer is followed.
  ASSERT_NE(set_dir, nullptr);
  ASSERT_EQ(set_dir->keys.size(), 2u);
  EXPECT_EQ(set_dir->keys[0].name, "path");
  EXPECT_FALSE(set_dir->keys[0].optional);
  EXPECT_EQ(set_dir->keys[1].name, "includeDetails");
  EXPECT_TRUE(set_dir->keys[1].optional);
  const CommandSpec* save = find_command("save_ocr_image_binary");
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(save->raw_body);
  // The body of this command is raw bytes, so its parameters are named as request headers and not
  // as JSON keys.
  EXPECT_EQ(save->headers, (std::vector<std::string>{"x-capture-id", "x-ocr-filename"}));
  EXPECT_EQ(find_command("pdf_export")->channel, "onProgress");
}

// --- open_folder and restart_as_administrator -----------------------------------------------------

namespace {

// Runs one bound command in place, as the dispatcher would with no runtime.
CommandResult run_bound(const CommandRegistry& registry, std::string_view name, json::Value args) {
  const CommandSpec* spec = find_command(name);
  EXPECT_NE(spec, nullptr) << name;
  const CommandHandler* handler = registry.find(name);
  EXPECT_NE(handler, nullptr) << name;
  // ASSERT macros work only in functions returning void, so after a failed EXPECT the helper
  // returns an error itself and does not go on with a null pointer.
  if (!spec || !handler) return err(CommandError(std::string("unbound")));
  StateRegistry states;
  CallContext ctx(*spec, CallBody(std::move(args)), {}, CallerInfo{}, states, nullptr);
  return (*handler)(ctx);
}

}  // namespace

TEST(ShellServices, OpenFolderOpensFoldersAndTheFolderOfAFile) {
  namespace fs = std::filesystem;
  tova::testing::ScratchDir scratch;
  const fs::path dir = scratch.path() / "with space";
  fs::create_directories(dir / "inner");
  tova::testing::write_file(dir / "photo.png", "x");
  // The links cover a folder, a file and a target that does not exist.
  fs::create_symlink(dir / "inner", scratch.path() / "link-to-inner");
  fs::create_symlink(dir / "photo.png", scratch.path() / "link-to-photo");
  fs::create_symlink(dir / "gone", scratch.path() / "dangling");

  std::vector<std::string> opened;
  CommandRegistry registry;
  // This opener only notes the path it is given, so no desktop program starts and the list shows
  // exactly what would have been opened.
  register_shell_service_commands(registry, [&](const std::string& p) -> Status<> {
    opened.push_back(p);
    return ok_status();
  });

  const std::string s = scratch.path().string();
  // An empty `opened` means the opener must not be called. The error texts say that the path does
  // not exist or that it must be absolute, followed by the path as it was given. A folder path is
  // passed on untouched, trailing slash included, but a slash after photo.png makes it a path that
  // does not exist. "./with space" is refused for being relative, before the question of
  // existence.
  struct Case {
    std::string path;
    std::string expected;  // "null", or the error text
    std::optional<std::string> opened;
  } cases[] = {
      {dir.string(), "null", dir.string()},
      {(dir / "inner").string() + "/", "null", (dir / "inner").string() + "/"},
      {(dir / "photo.png").string(), "null", dir.string()},
      // A link opens what it leads to: a folder itself, a file the folder holding the link.
      {s + "/link-to-inner", "null", s + "/link-to-inner"},
      {s + "/link-to-photo", "null", s},
      {s + "/dangling", "路径不存在: " + s + "/dangling", std::nullopt},
      {(dir / "missing").string(), "路径不存在: " + (dir / "missing").string(), std::nullopt},
      {(dir / "photo.png").string() + "/", "路径不存在: " + (dir / "photo.png").string() + "/", std::nullopt},
      {"relative/dir", "路径必须是绝对路径: relative/dir", std::nullopt},
      {"./with space", "路径必须是绝对路径: ./with space", std::nullopt},
      {"", "路径必须是绝对路径: ", std::nullopt},
  };
  for (const auto& c : cases) {
    opened.clear();
    json::Object args;
    args.set("path", json::Value(c.path));
    auto r = run_bound(registry, "open_folder", json::Value(std::move(args)));
    // A success answers JSON null, whose compact text is "null", so one string column can hold
    // both outcomes.
    EXPECT_EQ(r ? json::to_compact(*r) : r.error().text(), c.expected) << c.path;
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{*c.opened} : std::vector<std::string>{}) << c.path;
  }

  // The opener's own failure is the answer; a missing or mistyped argument never reaches it.
  CommandRegistry failing;
  // Notes the path before failing, so the list still tells which calls got as far as the opener.
  register_shell_service_commands(failing, [&](const std::string& p) -> Status<> {
    opened.push_back(p);
    return err(std::string("No such file or directory (os error 2)"));
  });
  opened.clear();
  json::Object args;
  args.set("path", json::Value(dir.string()));
  auto r = run_bound(failing, "open_folder", json::Value(std::move(args)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
  for (const char* bad : {R"({})", R"({"path":7})"}) {
    auto b = run_bound(failing, "open_folder", *json::parse(bad));
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(b.error().text().starts_with("invalid args `path` for command `open_folder`")) << b.error();
  }
  // One entry for three calls: the valid one. The empty object and the numeric path were refused
  // earlier.
  EXPECT_EQ(opened, std::vector<std::string>{dir.string()});

  // An opener that throws is the task's failure.
  CommandRegistry throwing;
  // The exception must come back as an ordinary error result and not escape from the handler; the
  // test checks the fixed prefix and that the thrown text is kept.
  register_shell_service_commands(throwing, [](const std::string&) -> Status<> { throw std::runtime_error("boom"); });
  json::Object again;
  again.set("path", json::Value(dir.string()));
  auto t = run_bound(throwing, "open_folder", json::Value(std::move(again)));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text().starts_with("folder open task failed: ")) << t.error();
  EXPECT_NE(t.error().text().find("boom"), std::string::npos) << t.error();
}

TEST(ShellServices, TheDefaultOpenerKeepsTheSameRefusals) {
  // The xdg-open binding: paths that must not open are refused before anything is started.
  tova::testing::ScratchDir scratch;
  CommandRegistry registry;
  // With no opener passed the default one is bound, so only paths that are refused are tried
  // through the command here.
  register_shell_service_commands(registry);
  const std::string missing = (scratch.path() / "missing").string();
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {{"relative", "路径必须是绝对路径: relative"}, {missing, "路径不存在: " + missing}};
  for (const auto& c : cases) {
    json::Object args;
    args.set("path", json::Value(c.path));
    auto r = run_bound(registry, "open_folder", json::Value(std::move(args)));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.expected);
  }
  // No program to open folders with: the code the window words, not the system's "not found".
  auto none = diag::open_path_with_xdg_open(scratch.path().string(), "tovaline-test-no-such-opener");
  // The folder exists, so the program that cannot be found is the only reason to fail.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kSystemOpenerMissing);
}

TEST(ShellServices, RestartAsAdministratorAlwaysRefuses) {
  CommandRegistry registry;
  register_shell_service_commands(registry, [](const std::string&) -> Status<> { return ok_status(); });
  // Asked twice, to show that the first refusal changes nothing for the second. The text says that
  // this platform does not support a Windows administrator start.
  for (int i = 0; i < 2; ++i) {
    auto r = run_bound(registry, "restart_as_administrator", json::Value(json::Object{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "此平台不支持 Windows 管理员启动");
  }
}

TEST(ShellServices, PluginServicesOfThisProgram) {
  namespace fs = std::filesystem;
  tova::testing::ScratchDir scratch;
  const fs::path picked = scratch.path() / "picked.png";
  const fs::path other = scratch.path() / "other.png";
  tova::testing::write_file(picked, "x");
  tova::testing::write_file(other, "y");
  // Grants are looked up by the resolved path, which can differ from the picked one when the
  // scratch folder lies behind a link.
  const fs::path real = fs::canonical(picked);

  const AppContext context = build_app_context(WebAssetTable{});
  // The test keeps its own pointer, because services is moved away below and the dialog's answer
  // is set only after that.
  auto dialogs = std::make_shared<MemoryDialogHost>();
  ShellPluginServices services = shell_plugin_services(context, dialogs);
  // The opener gets the table's URL scope: the four allowed schemes, nothing denied.
  EXPECT_EQ(services.opener_scope.allowed_values.size(), 4u);
  EXPECT_TRUE(services.opener_scope.denied_values.empty());
  EXPECT_TRUE(check_opener_url(services.opener_scope, "https://example.com", false).ok());
  ASSERT_TRUE(services.autostart);
  ASSERT_TRUE(services.autostart->entry_path());
  EXPECT_EQ(services.autostart->entry_path()->filename(), "com.pelkaro.desktop.desktop");
  auto launcher = std::make_shared<RecordingLauncher>();
  // Replaced before the services are moved into the plugins, so opening a URL is recorded and
  // starts no program.
  services.launcher = launcher;

  CommandRegistry registry;
  StateRegistry states;
  Runtime runtime{1};
  // The dispatcher is built on the registry, states and runtime, so they are declared before it
  // and destroyed after it.
  Dispatcher dispatcher{registry, states, runtime};
  auto platform = Platform::headless(context, dispatcher);
  ASSERT_TRUE(platform->open_main_window().ok());
  register_shell_plugins(platform->plugins(), std::move(services));

  // Sends one call as the webview `main` and returns its reply. The reply writes into a local
  // variable, so it has to arrive before route returns; if none does, the check fails and the
  // caller gets a "no reply" error.
  auto call = [&](const std::string& key, std::string_view args) {
    std::optional<CommandResult> result;
    Invocation inv;
    inv.name = key;
    inv.body = *json::parse(args);
    inv.caller.webview_label = "main";
    inv.reply = [&](CommandResult r) { result = std::move(r); };
    platform->router().route(std::move(inv));  // the twin answers in place
    EXPECT_TRUE(result.has_value()) << key;
    return result.value_or(err(CommandError(std::string("no reply"))));
  };

  EXPECT_FALSE(PathGrants::instance().contains(real));
  dialogs->answer_open({picked.string()});
  auto opened = call("plugin:dialog|open", "{}");
  ASSERT_TRUE(opened) << opened.error();
  // The caller gets the path as it was picked, while the grant below is held for the resolved
  // path.
  EXPECT_EQ(json::to_compact(*opened), json::to_compact(json::Value(picked.string())));
  EXPECT_TRUE(PathGrants::instance().contains(real));
  // Picking a file grants that file alone, not its neighbour in the same folder.
  EXPECT_FALSE(PathGrants::instance().contains(fs::canonical(other)));

  ASSERT_TRUE(call("plugin:opener|open_url", R"({"url":"mailto:a@b.c"})"));
  // The URL is handed over as one separate argument of the program, not as part of a command line.
  EXPECT_EQ(launcher->launches(), (std::vector<LaunchRecord>{{"xdg-open", {"mailto:a@b.c"}}}));
}
