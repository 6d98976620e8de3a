// The notification commands as the settings page calls them, through an in-process dispatcher
// over the in-memory notification center; opening the settings against stand-in programs on
// PATH; and the commands through the executable with no session bus at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_service_commands/commands.h"
#include "app_service_commands/notification_commands.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "platform/memory_notification_center.h"
#include "support/app_home.h"
#include "support/dispatch.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::app_service_commands {
namespace {

namespace fs = std::filesystem;
using Call = MemoryNotificationCenter::Call;
using Post = MemoryNotificationCenter::Post;
using State = NotificationPermissionState;

// The second member says whether alerts are shown; it is separate from the permission and does not
// decide whether a post is made.
constexpr NotificationSettings kGranted{State::Granted, true};

// Runs commands by name through a real dispatcher, with the in-memory center installed globally in
// place of the desktop service. A test scripts the center's answers, sends a command with call(),
// and compares the reply text from shown() and the calls the center recorded. A test that replaces
// center_ must install the new one with set_notification_center, or the commands go on using the
// old one.
class NotificationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_notification_center(center_);
    register_notification_commands(commands_);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, runtime_);
  }
  void TearDown() override {
    // The runtime is shut down first, so the center is still installed while commands may be
    // finishing on it.
    runtime_.shutdown();
    set_notification_center(nullptr);
  }

  // Bad JSON in a test throws instead of reaching the command, where it could pass for a refusal
  // that the test expects.
  CommandResult call(const std::string& name, const std::string& args = "{}") {
    auto body = json::parse(args);
    if (!body) throw std::runtime_error("bad test JSON: " + args);
    return ::tova::testing::call_and_wait(*dispatcher_, name, std::move(body).value());
  }
  // Puts success and failure into one string, so a single comparison covers both. A command
  // without a result shows as "null".
  static std::string shown(const CommandResult& r) { return r ? json::to_compact(*r) : "error " + r.error().text(); }

  std::shared_ptr<MemoryNotificationCenter> center_ = std::make_shared<MemoryNotificationCenter>();
  CommandRegistry commands_;
  StateRegistry states_;
  Runtime runtime_{2};
  // Declared last and so destroyed first, before the registries and the runtime it was built with.
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The command reads the settings first and posts only when permission is granted. A missing
// permission gives false, not an error; errors are kept for a failed read or a failed post.
TEST_F(NotificationCommandsTest, SendPostsOnlyWithThePermissionAndPassesFailuresThrough) {
  struct Case {
    const char* name;
    Result<NotificationSettings> settings;
    std::optional<std::string> post_failure;
    std::string reply;  // compact JSON, or "error " + text
    // The expected order of calls. A lone Settings entry proves that no post was attempted.
    std::vector<Call> calls;
  };
  const std::vector<Case> cases = {
      {"granted", kGranted, std::nullopt, "true", {Call::Settings, Call::Post}},
      // Alerts off change nothing about posting.
      {"granted, alerts off", NotificationSettings{State::Granted, false}, std::nullopt, "true",
       {Call::Settings, Call::Post}},
      {"not determined: nobody is asked", NotificationSettings{State::NotDetermined, false}, std::nullopt, "false",
       {Call::Settings}},
      {"denied", NotificationSettings{State::Denied, false}, std::nullopt, "false", {Call::Settings}},
      {"silent service", err(std::string(kNotificationNoResponseText)), std::nullopt,
       "error The desktop notification service did not respond", {Call::Settings}},
      {"refused post", kGranted, std::string("quota exceeded"), "error quota exceeded", {Call::Settings, Call::Post}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new center for each case starts with empty records, so the calls and posts compared below
    // belong to this case alone.
    center_ = std::make_shared<MemoryNotificationCenter>();
    set_notification_center(center_);
    center_->set_settings(c.settings);
    center_->set_post_failure(c.post_failure);
    auto sent = call("send_system_notification", R"({"title":"Saved","body":"3 items"})");
    EXPECT_EQ(shown(sent), c.reply);
    EXPECT_EQ(center_->calls(), c.calls);
    // Only a "true" reply goes with a stored post. In the refused case the Post call is recorded,
    // but the list of posts stays empty.
    const bool posted = c.reply == "true";
    const std::vector<Post> expected = posted ? std::vector<Post>{{"Saved", "3 items"}} : std::vector<Post>{};
    EXPECT_EQ(center_->posts(), expected);
  }
}

TEST_F(NotificationCommandsTest, SendTakesTitleAndBodyAsGivenAndRefusesOtherArguments) {
  // Announcing body-markup makes the body subject to escaping, since the service would read < and
  // & in it as markup. The title is passed unchanged, as "x < y" shows.
  center_->set_capabilities({"body", "body-markup"});
  ASSERT_EQ(shown(call("send_system_notification", R"({"title":"","body":"a <b> & c"})")), "true");
  ASSERT_EQ(shown(call("send_system_notification", R"({"title":"x < y","body":""})")), "true");
  EXPECT_EQ(center_->posts(), (std::vector<Post>{{"", "a &lt;b&gt; &amp; c"}, {"x < y", ""}}));

  // A missing key, a wrong type and a null are all refused, while the empty strings above are
  // accepted.
  for (const char* args : {R"({"body":"b"})", R"({"title":"t"})", R"({"title":1,"body":"b"})",
                           R"({"title":"t","body":null})"}) {
    SCOPED_TRACE(args);
    auto refused = call("send_system_notification", args);
    // Stops here if the call succeeded, because the lines below read its error.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("invalid args `")) << refused.error().text();
    EXPECT_NE(refused.error().text().find("for command `send_system_notification`"), std::string::npos);
  }
  // Still the two posts from above, so none of the refused calls reached the service.
  EXPECT_EQ(center_->posts().size(), 2u);
}

// Replies are compared as text, so the order of the keys and their spelling are part of what is
// checked.
TEST_F(NotificationCommandsTest, PermissionIsTheTwoKeysInOrderAndUnavailabilityIsTheBundleText) {
  struct Case {
    NotificationSettings settings;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {kGranted, R"({"permission":"granted","alertsEnabled":true})"},
      {{State::Granted, false}, R"({"permission":"granted","alertsEnabled":false})"},
      {{State::NotDetermined, false}, R"({"permission":"not_determined","alertsEnabled":false})"},
      {{State::Denied, false}, R"({"permission":"denied","alertsEnabled":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    center_->set_settings(c.settings);
    EXPECT_EQ(shown(call("get_notification_permission")), c.reply);
    // For the undecided case the request reads the settings twice, gets the same answer both times
    // and so reports not_determined like the plain read.
    EXPECT_EQ(shown(call("request_notification_permission")), c.reply);
  }
  center_->set_unavailable(std::string(kNotificationBundleText));
  // The same text must come from the reads, the request and the send, because each of them needs
  // the service before anything else.
  for (const char* command : {"get_notification_permission", "request_notification_permission"})
    EXPECT_EQ(shown(call(command)), "error No desktop notification service is running on the session bus") << command;
  EXPECT_EQ(shown(call("send_system_notification", R"({"title":"t","body":"b"})")),
            "error No desktop notification service is running on the session bus");
  EXPECT_TRUE(center_->posts().empty());
}

TEST_F(NotificationCommandsTest, RequestReadsAgainOnlyWhileUndecided) {
  // Decided: one read, returned at once.
  center_->set_settings(NotificationSettings{State::Denied, false});
  EXPECT_EQ(shown(call("request_notification_permission")), R"({"permission":"denied","alertsEnabled":false})");
  EXPECT_EQ(center_->calls(), (std::vector<Call>{Call::Settings}));

  // Undecided: the answer is what the second read says, its failure included.
  center_ = std::make_shared<MemoryNotificationCenter>();
  set_notification_center(center_);
  // A queued answer is used up before the standing one: the first read gets NotDetermined, the
  // second falls through to kGranted.
  center_->queue_settings(NotificationSettings{State::NotDetermined, false});
  center_->set_settings(kGranted);
  EXPECT_EQ(shown(call("request_notification_permission")), R"({"permission":"granted","alertsEnabled":true})");
  EXPECT_EQ(center_->calls(), (std::vector<Call>{Call::Settings, Call::Settings}));

  // Both reads are scripted here. The standing answer is still granted, so a reply other than the
  // error would mean that the second read's failure was lost.
  center_->queue_settings(NotificationSettings{State::NotDetermined, false});
  center_->queue_settings(err(std::string(kNotificationCancelledText)));
  EXPECT_EQ(shown(call("request_notification_permission")), "error The desktop notification call was cancelled");
}

TEST_F(NotificationCommandsTest, OverlappingRequestsAskOneAfterTheOtherWhileReadsDoNotWait) {
  center_->set_settings(NotificationSettings{State::NotDetermined, false});
  // Reads now block inside the center until released, which makes the overlap observable instead
  // of a matter of timing.
  center_->hold_settings_reads();
  ::tova::testing::PendingCall first(*dispatcher_, "request_notification_permission", json::Value(json::Object{}));
  ::tova::testing::PendingCall second(*dispatcher_, "request_notification_permission", json::Value(json::Object{}));
  // A plain read does not take the requests' lock: it reaches the service beside the first request.
  ::tova::testing::PendingCall read(*dispatcher_, "get_notification_permission", json::Value(json::Object{}));
  // The deadline keeps a missing read from hanging the test; the count check below then fails
  // instead.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (center_->settings_reads_waiting() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Two reads have arrived. The extra pause gives the second request time to show up as a third,
  // which it would do if requests did not wait for each other.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // An EXPECT, not an ASSERT: an early return here would leave the test with the reads still held.
  EXPECT_EQ(center_->settings_reads_waiting(), 2);  // one request and the read; the other request waits
  // Set before the release, so the first request already reads a decided state and does not need
  // its second read.
  center_->set_settings(kGranted);
  center_->release_settings_reads();
  const std::string granted = R"({"permission":"granted","alertsEnabled":true})";
  EXPECT_EQ(shown(first.wait()), granted);
  EXPECT_EQ(shown(second.wait()), granted);
  EXPECT_EQ(shown(read.wait()), granted);
  // This is the peak over the whole test, so it also covers the second request's read after the
  // release.
  EXPECT_EQ(center_->most_settings_reads_at_once(), 2);
}

// Stand-in settings programs in a scratch folder that is the whole PATH; each records its name and
// arguments in a file of its own.
class NotificationSettingsProgramTest : public NotificationCommandsTest {
 protected:
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path record(const std::string& program) const { return dir_.path() / (program + ".ran"); }
  // The script writes its own name and then each argument on a line of its own, for example
  // "gnome-control-center\nnotifications\n". It fills a .part file and renames it, so the record
  // never appears half written. mv is called by its full path because PATH holds only the test
  // folder.
  void add_program(const std::string& program, bool executable = true) {
    fs::create_directories(bin());
    const fs::path script = bin() / program;
    ::tova::testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > '" +
                                            record(program).string() + ".part'\n/bin/mv '" + record(program).string() +
                                            ".part' '" + record(program).string() + "'\n");
    // Without the execute bit the file is found by name but cannot be run, which is the case for
    // passing over a program.
    fs::permissions(script, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  // The record of `program`'s run, once it appears (it is started, not waited for).
  std::optional<std::string> wait_for_record(const std::string& program) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(record(program))) return ::tova::testing::read_file(record(program));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty optional equals no expected record, so a program that never ran fails the
    // comparison.
    return std::nullopt;
  }

  ::tova::testing::ScratchDir dir_;
};

// The search has a fixed order of preference that does not depend on the order in which the
// programs were created. Each program gets its own arguments; the Xfce one gets none.
TEST_F(NotificationSettingsProgramTest, FirstProgramFoundOnPathIsStartedWithItsArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::vector<std::string> not_executable;
    std::string started;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"GNOME", {"gnome-control-center"}, {}, "gnome-control-center", "gnome-control-center\nnotifications\n"},
      {"KDE", {"systemsettings"}, {}, "systemsettings", "systemsettings\nkcm_notifications\n"},
      {"Xfce", {"xfce4-notifyd-config"}, {}, "xfce4-notifyd-config", "xfce4-notifyd-config\n"},
      {"GNOME before the others", {"xfce4-notifyd-config", "systemsettings", "gnome-control-center"}, {},
       "gnome-control-center", "gnome-control-center\nnotifications\n"},
      {"a file that cannot run is passed over", {"systemsettings"}, {"gnome-control-center"}, "systemsettings",
       "systemsettings\nkcm_notifications\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Programs and records of the previous case must both go: an old program could win the search,
    // and an old record would satisfy the wait at once.
    fs::remove_all(bin());
    for (const auto& program : {"gnome-control-center", "systemsettings", "xfce4-notifyd-config"})
      fs::remove(record(program));
    for (const auto& program : c.present) add_program(program);
    for (const auto& program : c.not_executable) add_program(program, false);
    // An empty entry (the working folder) comes first and is not searched.
    ::tova::testing::WorkingFolder here(bin());
    ::tova::testing::ScopedEnvVar path("PATH", ":" + bin().string());
    // The reply comes without waiting for the program, so "null" says only that it was started.
    EXPECT_EQ(shown(call("open_notification_settings")), "null");
    EXPECT_EQ(wait_for_record(c.started), c.record);
    // Checked after the winner's record has appeared, so the other programs present had the same
    // time to leave one.
    for (const auto& program : c.present)
      if (program != c.started) EXPECT_FALSE(fs::exists(record(program))) << program;
  }
}

TEST_F(NotificationSettingsProgramTest, NoSettingsProgramOnPathIsRefused) {
  // Found only by the working folder or a relative entry, which do not count.
  add_program("gnome-control-center");
  // An executable xdg-open lies beside the settings program, so the final checks also show that it
  // was not started in its place.
  add_program("xdg-open");
  struct Case {
    const char* name;
    std::optional<std::string> path;
    fs::path working;
  };
  // In the last four cases the working folder is chosen so that a relative lookup would succeed:
  // "bin" seen from the scratch folder is the very folder holding the programs. The refusal
  // therefore comes from skipping such entries, not from a lack of files.
  const std::vector<Case> cases = {
      {"a folder without them", (dir_.path() / "none").string(), dir_.path()},
      {"an empty entry", std::string(""), bin()},
      {"dot", std::string("."), bin()},
      {"a relative folder", std::string("bin"), dir_.path()},
      {"no PATH", std::nullopt, bin()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::tova::testing::WorkingFolder here(c.working);
    ::tova::testing::ScopedEnvVar path("PATH", c.path);
    EXPECT_EQ(shown(call("open_notification_settings")), "error Unable to open notification settings");
  }
  // Programs are started without being waited for, so a wrongly started one needs a moment to
  // write its record before its absence means anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record("gnome-control-center")));
  EXPECT_FALSE(fs::exists(record("xdg-open")));
}

// The executable in its default set-up, with no session bus in its environment: the bundle text,
// and nothing tries to start a bus.
class NotificationInvokeTest : public ::tova::testing::AppHomeTest {};

TEST_F(NotificationInvokeTest, WithoutASessionBusTheCommandsGiveTheBundleTextAndStartNothing) {
  const fs::path bin = dir_.path() / "bin";
  const fs::path runtime = dir_.path() / "runtime";
  fs::create_directories(bin);
  fs::create_directories(runtime);
  const fs::path mark = dir_.path() / "dbus-launch-ran";
  ::tova::testing::write_file(bin / "dbus-launch", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 1\n");
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  auto env = this->env();
  env["UNSET:DBUS_SESSION_BUS_ADDRESS"] = "";
  // An empty runtime folder, because clients also look for a bus socket there when no address is
  // set.
  env["XDG_RUNTIME_DIR"] = runtime.string();
  const char* path = std::getenv("PATH");
  env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  // GLib starts a bus of its own only where there is a display.
  env["DISPLAY"] = ":97";
  struct Case {
    const char* command;
    const char* args;
  };
  for (const Case& c : {Case{"get_notification_permission", "{}"}, Case{"request_notification_permission", "{}"},
                        Case{"send_system_notification", R"({"title":"t","body":"b"})"}}) {
    SCOPED_TRACE(c.command);
    auto got = ::tova::testing::run_process(TOVALINE_EXE, {"invoke", c.command, c.args}, env);
    EXPECT_EQ(got.exit_code, 1) << got.out << got.err;
    // The whole error output is compared, so an additional warning from a library would fail the
    // test too.
    EXPECT_EQ(got.err, "No desktop notification service is running on the session bus\n");
  }
  // One check after the loop is enough for the three commands, since nothing removes the mark
  // between runs.
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace tova::app_service_commands
