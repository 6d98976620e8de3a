// The shell's feature plug-ins through the real call path (access table, router, core plug-ins)
// over recording twins: the opener's URL scope and launches, the dialogs and the grants of what
// the user picks, start at login as an autostart entry, and the two plug-ins the pages never call.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/program_path.h"
#include "platform/call_router.h"
#include "platform/memory_dialog_host.h"
#include "platform/platform.h"
#include "platform/plugins.h"
#include "platform/shell_plugins.h"
#include "platform_fixture.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

using namespace tova;
using tova::testing::ReplyBox;
using tova::testing::ScratchDir;

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the life of the object, then puts back what was there.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ShellPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* label : {"main", "screenshot-recording", "frozen-capture-cap-1-0"}) {
      WindowOpenRequest r;
      r.label = label;
      ASSERT_TRUE(platform->windows().open_window(r).ok()) << label;
    }
    ShellPluginServices services;
    const CommandScope* scope = tova::testing::app_context().access_authority.global_scope_of("opener");
    ASSERT_NE(scope, nullptr);
    services.opener_scope = *scope;
    services.launcher = launcher;
    services.dialogs = dialogs;
    services.grants.grant_read = [this](const std::string& p) { read_grants.push_back(p); };
    services.grants.grant_write = [this](const std::string& p) { write_grants.push_back(p); };
    Autostart::Options o;
    o.app_name = "Tovaline";
    o.executable = "/opt/Tova line/bin/tovaline";
    o.folder = scratch.path() / "config" / "autostart";
    services.autostart = std::make_shared<Autostart>(o);
    register_shell_plugins(platform->plugins(), std::move(services));
  }

  CommandResult call(const std::string& key, std::string_view args, const std::string& label = "main") {
    ReplyBox box;
    Invocation inv;
    inv.name = key;
    inv.body = *json::parse(args);
    inv.caller.webview_label = label;
    inv.reply = box.sink();
    platform->router().route(std::move(inv));
    auto r = box.wait();
    EXPECT_EQ(box.count(), 1) << key;
    return r;
  }

  static std::string text_of(const CommandResult& r) {
    return r ? json::to_compact(*r) : "error: " + r.error().text();
  }

  ScratchDir scratch;
  tova::testing::TestCommands commands;
  std::unique_ptr<Platform> platform = Platform::headless(tova::testing::app_context(), commands.dispatcher);
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<MemoryDialogHost> dialogs = std::make_shared<MemoryDialogHost>();
  std::vector<std::string> read_grants;
  std::vector<std::string> write_grants;
};

TEST_F(ShellPluginsTest, OpenUrlFollowsTheOpenerScope) {
  struct Case {
    const char* args;
    const char* label;
    const char* expected;  // the reply, or the error after "error: "
  } cases[] = {
      {R"({"url":"https://example.com/a/b/c?q=1&r=2#x"})", "main", "null"},
      {R"({"url":"http://example.com"})", "main", "null"},
      {R"({"url":"mailto:"})", "main", "null"},
      {R"({"url":"tel:"})", "main", "null"},
      {R"({"url":"mailto:someone@example.com","with":null})", "main", "null"},
      {R"({"url":"HTTPS://example.com"})", "main", "error: Not allowed to open url HTTPS://example.com"},
      {R"({"url":"Mailto:a@b"})", "main", "error: Not allowed to open url Mailto:a@b"},
      {R"({"url":"file:///etc/passwd"})", "main", "error: Not allowed to open url file:///etc/passwd"},
      {R"({"url":"ftp://example.com"})", "main", "error: Not allowed to open url ftp://example.com"},
      {R"j({"url":"javascript:alert(1)"})j", "main", "error: Not allowed to open url javascript:alert(1)"},
      {R"({"url":"example.com"})", "main", "error: Not allowed to open url example.com"},
      {R"({"url":""})", "main", "error: Not allowed to open url "},
      {R"({"url":"https://example.com","with":"firefox"})", "main",
       "error: Not allowed to open url https://example.com"},
      // Only the main window holds the opener.
      {R"({"url":"https://example.com"})", "screenshot-recording",
       "error: plugin:opener|open_url not allowed on window screenshot-recording"},
      {R"({"url":"https://example.com"})", "frozen-capture-cap-1-0",
       "error: plugin:opener|open_url not allowed on window frozen-capture-cap-1-0"},
      {R"({"with":"firefox"})", "main", "error: invalid args for command plugin:opener|open_url: missing field `url`"},
  };
  std::vector<LaunchRecord> expected_launches;
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(call("plugin:opener|open_url", c.args, c.label)), c.expected) << c.args << " " << c.label;
    if (std::string_view(c.expected) == "null")
      expected_launches.push_back({"xdg-open", {json::parse(c.args)->as_object().find("url")->as_string()}});
  }
  EXPECT_EQ(launcher->launches(), expected_launches);

  // open_path exists in the manifest but no window is granted it.
  EXPECT_EQ(text_of(call("plugin:opener|open_path", R"({"path":"/tmp"})")),
            "error: plugin:opener|open_path not allowed on window main");
  // A launch that fails is the call's failure.
  launcher->fail_with("No such file or directory (os error 2)");
  EXPECT_EQ(text_of(call("plugin:opener|open_url", R"({"url":"https://example.com"})")),
            "error: No such file or directory (os error 2)");
  EXPECT_EQ(launcher->launches().size(), expected_launches.size());
}

TEST_F(ShellPluginsTest, RevealOpensEachHoldingFolderOnceAndNothingOnABadPath) {
  const fs::path a = scratch.path() / "a";
  fs::create_directories(a / "sub");
  tova::testing::write_file(a / "one.txt", "1");
  tova::testing::write_file(a / "two.txt", "2");
  tova::testing::write_file(a / "sub" / "three.txt", "3");
  const std::string args = fmt::format(R"({{"paths":["{0}/one.txt","{0}/sub","{0}/two.txt","{0}/sub/three.txt"]}})",
                                       a.string());
  EXPECT_EQ(text_of(call("plugin:opener|reveal_item_in_dir", args)), "null");
  EXPECT_EQ(launcher->launches(), (std::vector<LaunchRecord>{{"xdg-open", {a.string()}},
                                                            {"xdg-open", {(a / "sub").string()}}}));

  const std::string missing = (a / "gone.txt").string();
  struct Case {
    std::string args;
    std::string expected;
  } bad[] = {
      {fmt::format(R"({{"paths":["{}/one.txt","{}"]}})", a.string(), missing), "error: path does not exist: " + missing},
      {fmt::format(R"({{"paths":["{}/one.txt","a/one.txt"]}})", a.string()), "error: path must be absolute: a/one.txt"},
      {R"({"paths":"/tmp"})", "error: invalid args for command plugin:opener|reveal_item_in_dir: invalid type: string \"/tmp\", expected a sequence"},
  };
  for (const auto& c : bad) EXPECT_EQ(text_of(call("plugin:opener|reveal_item_in_dir", c.args)), c.expected) << c.args;
  EXPECT_EQ(launcher->launches().size(), 2u);
}

TEST_F(ShellPluginsTest, LinkClicksGoThroughTheOpener) {
  struct Case {
    const char* url;
    bool opener_link;
  } cases[] = {{"https://example.com/x", true}, {"http://example.com", true}, {"mailto:a@b.c", true},
               {"tel:+123", true},              {"HTTPS://example.com", true}, {"file:///etc/passwd", false},
               {"tovaline://localhost/x", false}, {"javascript:void(0)", false}, {"example.com", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_opener_link(c.url), c.opener_link) << c.url;

  EXPECT_TRUE(open_clicked_link(platform->router(), "main", "https://example.com/x"));
  EXPECT_FALSE(open_clicked_link(platform->router(), "main", "file:///etc/passwd"));
  // The scope still decides: an upper-case scheme is an opener link but not an allowed URL.
  EXPECT_TRUE(open_clicked_link(platform->router(), "main", "HTTPS://example.com"));
  // And the access table: other windows have no opener.
  EXPECT_TRUE(open_clicked_link(platform->router(), "screenshot-recording", "https://example.com/y"));
  // A page of another origin gets no plug-in command.
  EXPECT_TRUE(open_clicked_link(platform->router(), "main", "https://example.com/z", "https://evil.example/"));
  EXPECT_EQ(launcher->launches(), (std::vector<LaunchRecord>{{"xdg-open", {"https://example.com/x"}}}));
}

TEST_F(ShellPluginsTest, OpenDialogPicksAreGrantedForReading) {
  // Cancelled: null, nothing granted.
  EXPECT_EQ(text_of(call("plugin:dialog|open", "{}")), "null");
  dialogs->answer_open({"/home/u/a.png", "/home/u/b.png"});
  EXPECT_EQ(text_of(call("plugin:dialog|open", R"({"options":{"title":"Pick","multiple":true,
      "filters":[{"name":"Images","extensions":["png","jpg"]}],"defaultPath":"/home/u"}})")),
            R"(["/home/u/a.png","/home/u/b.png"])");
  // A single pick answers the path itself, even when the dialog gave more.
  dialogs->answer_open({"/home/u/c", "/home/u/d"});
  EXPECT_EQ(text_of(call("plugin:dialog|open", R"({"options":{"directory":true}})")), R"("/home/u/c")");
  EXPECT_EQ(read_grants, (std::vector<std::string>{"/home/u/a.png", "/home/u/b.png", "/home/u/c"}));
  EXPECT_TRUE(write_grants.empty());

  const auto requests = dialogs->opens();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].parent_label, "main");
  EXPECT_EQ(requests[1].title, "Pick");
  EXPECT_TRUE(requests[1].multiple);
  EXPECT_FALSE(requests[1].directory);
  ASSERT_EQ(requests[1].filters.size(), 1u);
  EXPECT_EQ(requests[1].filters[0].name, "Images");
  EXPECT_EQ(requests[1].filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_EQ(requests[1].default_path, "/home/u");
  EXPECT_TRUE(requests[2].directory);
  EXPECT_FALSE(requests[2].multiple);

  EXPECT_EQ(text_of(call("plugin:dialog|open", R"({"options":{"multiple":"yes"}})")),
            "error: invalid args for command plugin:dialog|open: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(dialogs->opens().size(), 3u);
}

TEST_F(ShellPluginsTest, SaveDialogLocationIsGrantedForWriting) {
  EXPECT_EQ(text_of(call("plugin:dialog|save", R"({"options":{"defaultPath":"notes.md"}})")), "null");
  dialogs->answer_save("/home/u/notes.md");
  EXPECT_EQ(text_of(call("plugin:dialog|save", R"({"options":{"title":"Export"}})")), R"("/home/u/notes.md")");
  EXPECT_EQ(write_grants, (std::vector<std::string>{"/home/u/notes.md"}));
  EXPECT_TRUE(read_grants.empty());
  const auto requests = dialogs->saves();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].default_path, "notes.md");
  EXPECT_EQ(requests[1].title, "Export");
  // Other windows have no dialogs at all.
  EXPECT_EQ(text_of(call("plugin:dialog|save", "{}", "frozen-capture-cap-1-0")),
            "error: plugin:dialog|save not allowed on window frozen-capture-cap-1-0");
  EXPECT_EQ(dialogs->saves().size(), 2u);
}

TEST_F(ShellPluginsTest, MessageDialogAnswersTheChosenButton) {
  struct Case {
    std::string args;
    std::optional<std::size_t> choice;
    std::vector<std::string> buttons;
    std::string expected;
  } cases[] = {
      {R"({"message":"Saved"})", std::nullopt, {"Ok"}, R"("Ok")"},
      {R"({"message":"Saved","okButtonLabel":"Fine"})", 0, {"Fine"}, R"("Fine")"},
      {R"({"message":"Delete?","buttons":"YesNo"})", 0, {"Yes", "No"}, R"("Yes")"},
      {R"({"message":"Delete?","buttons":"YesNo"})", std::nullopt, {"Yes", "No"}, R"("No")"},
      {R"({"message":"Go on?","buttons":"OkCancel"})", 1, {"Ok", "Cancel"}, R"("Cancel")"},
      {R"({"message":"Save?","buttons":"YesNoCancel"})", 1, {"Yes", "No", "Cancel"}, R"("No")"},
      {R"({"message":"Save?","buttons":"YesNoCancel"})", 7, {"Yes", "No", "Cancel"}, R"("Cancel")"},
      {R"({"message":"m","buttons":{"OkCustom":"Got it"}})", 0, {"Got it"}, R"("Got it")"},
      {R"({"message":"m","buttons":{"OkCancelCustom":["Keep","Drop"]}})", 1, {"Keep", "Drop"}, R"("Drop")"},
      {R"({"message":"m","buttons":{"YesNoCancelCustom":["A","B","C"]}})", 0, {"A", "B", "C"}, R"("A")"},
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    dialogs->answer_message(c.choice);
    EXPECT_EQ(text_of(call("plugin:dialog|message", c.args)), c.expected) << c.args;
    const auto messages = dialogs->messages();
    ASSERT_EQ(messages.size(), ++shown);
    EXPECT_EQ(messages.back().buttons, c.buttons) << c.args;
  }

  dialogs->answer_message(0);
  EXPECT_EQ(text_of(call("plugin:dialog|message", R"({"message":"Broken","title":"Tovaline","kind":"error"})")), R"("Ok")");
  const auto last = dialogs->messages().back();
  EXPECT_EQ(last.title, "Tovaline");
  EXPECT_EQ(last.message, "Broken");
  EXPECT_EQ(last.kind, MessageDialogKind::Error);
  EXPECT_EQ(last.parent_label, "main");
  ++shown;

  const char* bad[] = {
      R"({"title":"no message"})",
      R"({"message":"m","kind":"question"})",
      R"({"message":"m","buttons":"Maybe"})",
      R"({"message":"m","buttons":{"OkCancelCustom":["only one"]}})",
      R"({"message":"m","buttons":{"Other":"x"}})",
      R"({"message":"m","buttons":3})",
  };
  for (const char* args : bad) {
    auto r = call("plugin:dialog|message", args);
    ASSERT_FALSE(r) << args;
    EXPECT_TRUE(r.error().text().starts_with("invalid args for command plugin:dialog|message: ")) << r.error();
  }
  EXPECT_EQ(dialogs->messages().size(), shown);
}

TEST_F(ShellPluginsTest, WithoutDialogsOrAutostartTheCommandsAreNotSupported) {
  tova::testing::TestCommands other_commands;
  auto bare = Platform::headless(tova::testing::app_context(), other_commands.dispatcher);
  WindowOpenRequest r;
  r.label = "main";
  ASSERT_TRUE(bare->windows().open_window(r).ok());
  register_shell_plugins(bare->plugins(), ShellPluginServices{});
  for (const char* key : {"plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message",
                          "plugin:autostart|is_enabled", "plugin:autostart|enable"}) {
    ReplyBox box;
    Invocation inv;
    inv.name = key;
    inv.body = *json::parse(R"({"message":"m"})");
    inv.caller.webview_label = "main";
    inv.reply = box.sink();
    bare->router().route(std::move(inv));
    auto result = box.wait();
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error().text(), std::string(key) + " is not supported on this platform");
  }
}

TEST_F(ShellPluginsTest, ClipboardAndGlobalShortcutAreNotSupported) {
  struct Case {
    const char* key;
    const char* expected;
  } cases[] = {
      {"plugin:clipboard-manager|read_text", "error: plugin:clipboard-manager|read_text is not supported on this platform"},
      {"plugin:clipboard-manager|write_image", "error: plugin:clipboard-manager|write_image is not supported on this platform"},
      {"plugin:global-shortcut|register", "error: plugin:global-shortcut|register is not supported on this platform"},
      {"plugin:global-shortcut|unregister_all", "error: plugin:global-shortcut|unregister_all is not supported on this platform"},
      // Keys the table grants to nobody stay refused before any plug-in runs.
      {"plugin:clipboard-manager|write_html", "error: plugin:clipboard-manager|write_html not allowed on window main"},
      {"plugin:global-shortcut|register_all", "error: plugin:global-shortcut|register_all not allowed on window main"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(call(c.key, "{}")), c.expected) << c.key;
}

TEST_F(ShellPluginsTest, AutostartEntryWrittenAndRemoved) {
  const fs::path entry = scratch.path() / "config" / "autostart" / "com.pelkaro.desktop.desktop";
  EXPECT_EQ(text_of(call("plugin:autostart|is_enabled", "{}")), "false");
  EXPECT_EQ(text_of(call("plugin:autostart|disable", "{}")), "null");  // already off
  EXPECT_EQ(text_of(call("plugin:autostart|enable", "{}")), "null");
  ASSERT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(tova::testing::read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Tovaline\n"
            "Exec=\"/opt/Tova line/bin/tovaline\" --startup\n"
            "Terminal=false\n"
            "StartupNotify=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // nobody else may change what starts at login
  EXPECT_EQ(text_of(call("plugin:autostart|is_enabled", "{}")), "true");
  EXPECT_EQ(text_of(call("plugin:autostart|enable", "{}")), "null");  // again: replaced, still one entry
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(text_of(call("plugin:autostart|disable", "{}")), "null");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(text_of(call("plugin:autostart|is_enabled", "{}")), "false");
  // Only the main window switches it.
  EXPECT_EQ(text_of(call("plugin:autostart|enable", "{}", "screenshot-recording")),
            "error: plugin:autostart|enable not allowed on window screenshot-recording");
  EXPECT_FALSE(fs::exists(entry));
}

TEST(Autostart, ExecLineQuotingAndRefusals) {
  struct Case {
    const char* argument;
    bool always_quote;
    const char* written;
  } cases[] = {
      {"--startup", false, "--startup"},
      {"/usr/bin/tovaline", true, R"("/usr/bin/tovaline")"},
      {"/opt/a b/tovaline", false, R"("/opt/a b/tovaline")"},
      // Inside quotes ", `, $ and \ take a backslash; then the value's own escaping doubles every
      // backslash, so a literal backslash ends up as four.
      {R"(/opt/say "hi"/t)", true, R"("/opt/say \\"hi\\"/t")"},
      {"/opt/$HOME/`x`", true, R"("/opt/\\$HOME/\\`x\\`")"},
      {R"(/opt/back\slash)", true, R"("/opt/back\\\\slash")"},
      {"/opt/100%/t", true, R"("/opt/100%%/t")"},
      {"/opt/it's", false, R"("/opt/it's")"},
      {"/opt/line\nbreak", true, R"("/opt/line\nbreak")"},
      {"", false, R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.argument, c.always_quote), c.written) << c.argument;

  ScratchDir scratch;
  for (const char* exe : {"tovaline", "", "./tovaline", "/opt/\xff/tovaline"}) {
    Autostart::Options o;
    o.app_name = "Tovaline";
    o.executable = exe;
    o.folder = scratch.path() / "autostart";
    Autostart autostart(o);
    EXPECT_FALSE(autostart.enable()) << exe;
    EXPECT_FALSE(fs::exists(scratch.path() / "autostart" / "com.pelkaro.desktop.desktop")) << exe;
  }
  Autostart::Options homeless;
  homeless.app_name = "Tovaline";
  homeless.executable = "/usr/bin/tovaline";
  Autostart no_folder(homeless);
  EXPECT_FALSE(no_folder.enable());
  EXPECT_FALSE(no_folder.is_enabled());
  EXPECT_FALSE(no_folder.disable());
}

TEST(Autostart, FolderFromTheEnvironment) {
  ScratchDir scratch;
  const std::string home = (scratch.path() / "home").string();
  EnvOverride home_var("HOME", home.c_str());
  {
    EnvOverride config("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(default_autostart_folder(), fs::path("/xdg/config/autostart"));
  }
  {
    EnvOverride config("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    EXPECT_EQ(default_autostart_folder(), fs::path(home) / ".config" / "autostart");
  }
  {
    EnvOverride config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(default_autostart_folder(), fs::path(home) / ".config" / "autostart");
    // The program's own entry: this test executable, with the login argument.
    auto autostart = Autostart::for_this_program("Tovaline");
    ASSERT_TRUE(autostart->enable().ok());
    const std::string text = tova::testing::read_file(*autostart->entry_path());
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(text.find("\nExec=" + desktop_exec_argument(exe, true) + " --startup\n"), std::string::npos) << text;
    EXPECT_EQ(*autostart->entry_path(), fs::path(home) / ".config" / "autostart" / "com.pelkaro.desktop.desktop");
  }
}

TEST(SystemLauncher, StartsProgramsFromThePathAndReportsWhatCannotStart) {
  ScratchDir scratch;
  const fs::path marker = scratch.path() / "ran";
  // `touch` from PATH, with its one argument taken as it is: spaces and shell characters included.
  const fs::path odd = scratch.path() / "a b;$(x)";
  ASSERT_TRUE(system_launcher()->launch("touch", {marker.string(), odd.string()}).ok());
  for (int i = 0; i < 500 && !(fs::exists(marker) && fs::exists(odd)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(odd));
  auto missing = system_launcher()->launch("tovaline-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The system's opener missing is said as such: no folder, file or address can be shown.
  const fs::path empty = scratch.path() / "no-programs";
  fs::create_directories(empty);
  tova::testing::ScopedEnvVar path("PATH", empty.string());
  auto no_opener = system_launcher()->launch(std::string(kOpenerProgram), {scratch.path().string()});
  ASSERT_FALSE(no_opener);
  EXPECT_EQ(no_opener.error(), kSystemOpenerMissing);
  EXPECT_EQ(reveal_items_in_folders(*system_launcher(), {marker.string()}).error(), kSystemOpenerMissing);
}

}  // namespace
