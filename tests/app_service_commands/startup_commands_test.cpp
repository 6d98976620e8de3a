// The start-at-login commands through the tovaline executable with a scratch home: the status
// agrees with the autostart entry and with the autostart plug-in, the Windows-only mode switch
// refuses and touches nothing, and argument decoding refuses first. In process: the texts of
// blocking work that never ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app_service_commands/commands.h"
#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "core/runtime.h"
#include "platform/shell_plugins.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWindowsOnly = "此接口仅用于 Windows 登录自启动";
constexpr const char* kOff = R"({"enabled":false,"administrator":false})";
constexpr const char* kOn = R"({"enabled":true,"administrator":false})";
constexpr const char* kHandMade =
    "[Desktop Entry]\nType=Application\nName=Tovaline\nExec=/usr/bin/tovaline --startup\n";

class StartupCommandsTest : public AppHomeTest {
 protected:
  fs::path entry() const { return dir_.path() / "config" / "autostart" / "com.pelkaro.desktop.desktop"; }
  // The reply on success, "error: " + the text on failure.
  std::string outcome(const std::string& name, const std::string& args = "{}") const {
    auto r = invoke(name, args);
    if (r.exit_code == 0) {
      EXPECT_EQ(r.out.empty() ? '\0' : r.out.back(), '\n') << name;
      return r.out.substr(0, r.out.size() - 1);
    }
    EXPECT_EQ(r.out, "") << name;
    std::string text = r.err;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return "error: " + text;
  }
  std::string status() const { return outcome("get_startup_status"); }
};

TEST_F(StartupCommandsTest, StatusFollowsTheEntryAndThePlugin) {
  // No autostart folder at all.
  EXPECT_EQ(status(), kOff);
  struct Case {
    const char* why;
    std::string text;
    const char* expected;
  } cases[] = {
      {"hand-made entry", kHandMade, kOn},
      {"hidden", std::string(kHandMade) + "Hidden=true\n", kOff},
      {"not hidden", std::string(kHandMade) + "Hidden=false\n", kOn},
      {"switched off by GNOME's key", std::string(kHandMade) + "X-GNOME-Autostart-enabled=false\n", kOff},
      {"hidden only in another group", std::string(kHandMade) + "[Desktop Action x]\nHidden=true\n", kOn},
  };
  for (const auto& c : cases) {
    write_file(entry(), c.text);
    EXPECT_EQ(status(), c.expected) << c.why;
    // The plug-in the settings page and the tray use answers alike.
    EXPECT_EQ(outcome("plugin:autostart|is_enabled"), c.expected == std::string(kOn) ? "true" : "false") << c.why;
  }

  // Switched on and off by the plug-in, as the settings page and the tray do.
  fs::remove_all(entry().parent_path());
  EXPECT_EQ(outcome("plugin:autostart|enable"), "null");
  ASSERT_TRUE(fs::is_regular_file(entry()));
  EXPECT_NE(read_file(entry()).find(" --startup\n"), std::string::npos);
  EXPECT_EQ(status(), kOn);
  EXPECT_EQ(outcome("plugin:autostart|disable"), "null");
  EXPECT_EQ(status(), kOff);

  // A folder where the entry should be starts nothing.
  fs::create_directories(entry());
  EXPECT_EQ(status(), kOff);
}

TEST_F(StartupCommandsTest, UnreadableEntryGivesTheFacilitysText) {
  fs::create_directories(entry().parent_path());
  const fs::path other = entry().parent_path() / "other.desktop";
  fs::create_symlink(other, entry());
  fs::create_symlink(entry(), other);
  const std::string got = status();
  EXPECT_EQ(got.rfind("error: cannot read the autostart entry " + entry().string() + ": ", 0), 0u) << got;
  EXPECT_EQ(got, outcome("plugin:autostart|is_enabled"));
}

TEST_F(StartupCommandsTest, RelativeConfigHomeIsIgnored) {
  auto env_with = env();
  env_with["XDG_CONFIG_HOME"] = "config";  // relative: the home's .config is used
  const fs::path home_entry = dir_.path() / "home" / ".config" / "autostart" / "com.pelkaro.desktop.desktop";
  write_file(home_entry, kHandMade);
  // Where a relative name would lead from the run's working folder.
  write_file(dir_.path() / "config" / "autostart" / "com.pelkaro.desktop.desktop",
             std::string(kHandMade) + "Hidden=true\n");
  WorkingFolder here(dir_.path());
  auto r = run_process(TOVALINE_EXE, {"invoke", "get_startup_status"}, env_with);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kOn) + "\n");
}

TEST_F(StartupCommandsTest, SetStartupModeRefusesAndTouchesNothing) {
  // Neither switched on from nothing...
  for (const char* args : {R"({"enabled":true,"administrator":false})", R"({"enabled":false,"administrator":true})"}) {
    EXPECT_EQ(outcome("set_startup_mode", args), std::string("error: ") + kWindowsOnly) << args;
    EXPECT_FALSE(fs::exists(entry().parent_path())) << args;
    EXPECT_EQ(status(), kOff) << args;
  }
  // ...nor off from on: the entry keeps its bytes.
  write_file(entry(), kHandMade);
  EXPECT_EQ(outcome("set_startup_mode", R"({"enabled":false,"administrator":false})"),
            std::string("error: ") + kWindowsOnly);
  EXPECT_EQ(read_file(entry()), kHandMade);
  EXPECT_EQ(status(), kOn);
}

TEST_F(StartupCommandsTest, SetStartupModeArgumentsAreDecodedFirst) {
  write_file(entry(), kHandMade);
  struct Case {
    const char* args;
    const char* key;  // the argument the refusal names
  } cases[] = {
      {R"({"enabled":true})", "administrator"},
      {R"({"administrator":false})", "enabled"},
      {"{}", "enabled"},
      {R"({"enabled":"true","administrator":false})", "enabled"},
      {R"({"enabled":1,"administrator":false})", "enabled"},
      {R"({"enabled":true,"administrator":null})", "administrator"},
      {R"({"enabled":true,"administrator":"no"})", "administrator"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome("set_startup_mode", c.args);
    const std::string prefix = std::string("error: invalid args `") + c.key + "` for command `set_startup_mode`: ";
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << c.args << " → " << got;
    EXPECT_EQ(got.find(kWindowsOnly), std::string::npos) << c.args;
  }
  EXPECT_EQ(read_file(entry()), kHandMade);
}

// A blocking task the pool drops unrun (it is shutting down) still answers, with the command's own
// prefix; and the status command needs the shell's facility to be managed.
TEST(StartupCommandsInProcess, AbnormalEndsAndAMissingFacility) {
  CommandRegistry registry;
  app_service_commands::register_startup_commands(registry);
  ScratchDir scratch;
  Autostart::Options o;
  o.app_name = "Tovaline";
  o.executable = "/usr/bin/tovaline";
  o.folder = scratch.path() / "autostart";
  auto autostart = std::make_shared<Autostart>(o);
  ASSERT_TRUE(autostart->enable());

  struct Case {
    const char* command;
    const char* args;
    bool managed;
    std::string expected;
  } cases[] = {
      {"get_startup_status", "{}", true, "读取登录自启动状态失败：the task was cancelled before it ran"},
      {"set_startup_mode", R"({"enabled":true,"administrator":false})", true,
       "设置登录自启动失败：the task was cancelled before it ran"},
      {"get_startup_status", "{}", false,
       "state not managed for field `app` on command `get_startup_status`: no object of type `tova::Autostart` is "
       "registered"},
  };
  for (const auto& c : cases) {
    Runtime stopped(1);
    stopped.shutdown();
    StateRegistry states;
    if (c.managed) states.manage(autostart);
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    const CommandHandler* handler = registry.find(c.command);
    ASSERT_NE(handler, nullptr);
    CallContext ctx(*spec, *json::parse(c.args), {}, {}, states, nullptr);
    ctx.set_runtime(&stopped);
    int replies = 0;
    std::optional<CommandResult> got;
    ctx.set_reply([&](CommandResult r) {
      ++replies;
      got = std::move(r);
    });
    ctx.finish((*handler)(ctx));
    ASSERT_EQ(replies, 1) << c.command;
    ASSERT_FALSE(*got) << c.command;
    EXPECT_EQ(got->error().text(), c.expected) << c.command;
  }
  EXPECT_TRUE(autostart->is_enabled().value());
}

}  // namespace
}  // namespace tova::testing
