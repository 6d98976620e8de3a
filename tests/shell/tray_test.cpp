// The tray over the in-memory hosts: items, texts, marks, the menu handler, the clipboard switch and
// the two tray commands.
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "app_config/icon.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "global_shortcuts/runtime_flags.h"
#include "core/events.h"
#include "core/runtime.h"
#include "settings/settings.h"
#include "platform/gui_loader.h"
#include "platform/memory_notification_center.h"
#include "platform/notification_center.h"
#include "platform/memory_tray_host.h"
#include "platform/memory_window_host.h"
#include "support/dispatch.h"
#include "support/scratch.h"
#include "support/xvfb.h"

namespace tova {
namespace {

using testing::ScratchDir;

// One emitted event held by value. The listener gets the name as a view and the payload by
// reference, so both are copied to outlast the call.
struct Event {
  std::string name;
  json::Value payload;
};

// Records what the tray emits.
class EventLog {
 public:
  // The listener captures this, so the log must keep its address for as long as it is registered.
  // Each log hears the events emitted from its construction on, which is why some tests make a
  // fresh one for each case.
  EventLog() {
    id_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      std::lock_guard lock(mutex_);
      list_.push_back({std::string(name), payload});
    });
  }
  // Without this the shared event source would keep calling a listener whose captured log is gone.
  ~EventLog() { events().remove_listener(id_); }
  // Returns a copy made under the lock, so a test can walk the list without holding the mutex.
  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  int id_ = 0;
  // Mutable so that the const all() can lock it too.
  mutable std::mutex mutex_;
  std::vector<Event> list_;
};

// The start-at-login plug-in as a fake.
struct FakeLogin {
  // What is_enabled answers, as it stands: a value, or an error that plays a plug-in whose state
  // cannot be read. A successful enable or disable overwrites it, a failing one leaves it alone.
  Result<bool> state = false;
  bool change_fails = false;
  std::vector<std::string> calls;
};

// Wires ShellMenuServices to in-memory hosts and to lambdas that count or record. The lambdas read
// the fixture's fields when they are called, so a test may change restore_error, stored_clipboard
// or login.state after the build. The tray is not built in SetUp, so a test can first adjust the
// services or look at the state without a tray.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(windows.open_window({.label = "main"}));
    flags = std::make_shared<RuntimeFlags>();
    // Ready from the start so that the restore paths run. Tests that want the gate closed set it
    // to false themselves.
    flags->main_window_ready = true;
    states.manage(flags);
    // The services hold plain pointers to fixture members. A copy of the services therefore
    // reaches the same registry, tray and windows until a test redirects the copy.
    services.states = &states;
    services.tray = &tray;
    services.windows = &windows;
    services.icon_folder = scratch.path() / "icons";
    services.restore_main_window = [this]() -> Status<> {
      // Counted before the error is looked at, so a failed restore adds to restores as well.
      ++restores;
      if (restore_error) return err(*restore_error);
      return ok_status();
    };
    services.request_quit = [this] { ++quits; };
    services.start_at_login.is_enabled = [this]() -> Result<bool> {
      login.calls.push_back("is_enabled");
      return login.state;
    };
    services.start_at_login.enable = [this]() -> Status<> {
      login.calls.push_back("enable");
      // The call is already recorded when a failure returns here, but login.state is untouched. A
      // test can thus see that the change was tried and did not take effect.
      if (login.change_fails) return err("cannot write the autostart entry");
      login.state = true;
      return ok_status();
    };
    services.start_at_login.disable = [this]() -> Status<> {
      login.calls.push_back("disable");
      if (login.change_fails) return err("cannot remove the autostart entry");
      login.state = false;
      return ok_status();
    };
    services.clipboard_collection_enabled = [this]() -> Result<bool> { return stored_clipboard; };
    // Tasks are queued, not run, so a test can inspect the tray between the click and the end of
    // the switch. Nothing happens until run_tasks().
    services.spawn = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    // The hook is not part of the services: it is set through a free function and captures this,
    // so TearDown must take it away again. The wanted value is recorded before the error check,
    // and stored_clipboard changes on success only, so a failed switch leaves the old setting to
    // be read back.
    set_clipboard_collection_toggle_hook([this](StateRegistry&, bool wanted) -> Status<> {
      switches.push_back(wanted);
      if (switch_error) return err(*switch_error);
      stored_clipboard = wanted;
      return ok_status();
    });
  }
  void TearDown() override { set_clipboard_collection_toggle_hook(nullptr); }

  // A failed ASSERT in a helper ends the helper, not the test that called it. Tests that expect a
  // failing build or use their own host call build_tray directly.
  void build(std::string_view language = "en_US") { ASSERT_TRUE(build_tray(services, language)); }
  bool mark(std::string_view id) const { return tray.entry(id).value().checked; }
  bool enabled(std::string_view id) const { return tray.entry(id).value().enabled; }
  void run_tasks() {
    while (!tasks.empty()) {
      // The task is moved out and popped before it runs, so a task that spawns another can append
      // to the queue freely. The loop then runs that one too.
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }

  ScratchDir scratch;
  StateRegistry states;
  std::shared_ptr<RuntimeFlags> flags;
  MemoryTrayHost tray;
  MemoryWindowHost windows;
  ShellMenuServices services;
  FakeLogin login;
  Result<bool> stored_clipboard = true;
  std::optional<std::string> switch_error;
  std::vector<bool> switches;
  std::optional<std::string> restore_error;
  int restores = 0;
  int quits = 0;
  std::deque<std::function<void()>> tasks;
  // Declared last and so destroyed first: the listener is gone before the other members are.
  EventLog log;
};

// The expected labels leave out the separators, so there are five of them for a menu of seven
// entries.
struct LanguageCase {
  std::string language;
  std::vector<std::string> labels;  // show, clipboard_collection, topmost, autostart, quit
};

TEST_F(TrayTest, BuildsTheSevenEntriesInMenuOrderWithTheLanguagesTexts) {
  const std::vector<std::string> english = {"Show Window", "Collect Clipboard Automatically", "Always on Top",
                                            "Launch at Sign-in", "Quit"};
  const std::vector<std::string> chinese = {"显示主窗口", "自动收集剪贴板", "置顶显示", "登录时启动", "退出"};
  const LanguageCase cases[] = {
      {"en_US", english}, {"en", english}, {"zh_CN", chinese},
      {"fr", chinese},  // not in the table: the default language
      {"", chinese},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Each case gets its own host and registry, because a second build on the same tray fails.
    MemoryTrayHost host;
    StateRegistry registry;
    // The copy keeps the fixture's lambdas. Only the tray and the registry are redirected.
    ShellMenuServices s = services;
    s.tray = &host;
    s.states = &registry;
    ASSERT_TRUE(build_tray(s, c.language));
    auto made = host.tray().value();
    EXPECT_EQ(made.id, "main");
    EXPECT_EQ(made.title, "Tovaline");
    // The id that a middle click on the icon stands for, so both ways lead to the same handler
    // branch.
    EXPECT_EQ(made.secondary_item, "show");
    ASSERT_EQ(made.entries.size(), 7u);
    // Separators carry an empty id, so they cannot be looked up or chosen by name. The order here
    // is the order on screen.
    const std::vector<std::pair<TrayEntryKind, std::string>> shape = {
        {TrayEntryKind::Item, "show"},         {TrayEntryKind::Separator, ""},
        {TrayEntryKind::CheckItem, "clipboard_collection"}, {TrayEntryKind::CheckItem, "topmost"},
        {TrayEntryKind::CheckItem, "autostart"}, {TrayEntryKind::Separator, ""},
        {TrayEntryKind::Item, "quit"}};
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      EXPECT_EQ(made.entries[i].kind, shape[i].first) << i;
      EXPECT_EQ(made.entries[i].id, shape[i].second) << i;
      EXPECT_TRUE(made.entries[i].enabled) << i;
      // Seven entries less two separators leave the five labels that are compared below.
      if (made.entries[i].kind != TrayEntryKind::Separator) labels.push_back(made.entries[i].label);
    }
    EXPECT_EQ(labels, c.labels);
    // The build leaves TrayMenuState in the registry. The handler and the commands find the tray's
    // items through it, and its absence is how they know that there is no tray.
    EXPECT_TRUE(registry.has<TrayMenuState>());
  }
}

TEST_F(TrayTest, TheIconIsTheEmbeddedPngWrittenOnce) {
  build();
  auto icon = tray.tray()->icon_file;
  EXPECT_EQ(icon.parent_path(), services.icon_folder);
  EXPECT_EQ(icon.extension(), ".png");
  auto png = application_icon_png();
  // Built with an explicit size because a PNG contains zero bytes, at which a plain C string would
  // end.
  const std::string expected(reinterpret_cast<const char*>(png.data()), png.size());
  EXPECT_EQ(testing::read_file(icon), expected);

  // Already there with the same bytes: left alone (same file).
  struct stat first {};
  ASSERT_EQ(::stat(icon.c_str(), &first), 0);
  ASSERT_TRUE(write_tray_icon(services.icon_folder));
  struct stat second {};
  ASSERT_EQ(::stat(icon.c_str(), &second), 0);
  // The same inode number shows that the second call did not put a new file in the place of the
  // first.
  EXPECT_EQ(first.st_ino, second.st_ino);

  // A damaged file is replaced.
  testing::write_file(icon, "not a png");
  ASSERT_TRUE(write_tray_icon(services.icon_folder));
  EXPECT_EQ(testing::read_file(icon), expected);
}

TEST_F(TrayTest, AnIconThatCannotBeWrittenFailsTheBuild) {
  // A regular file stands where a parent folder is needed, so creating the icon folder fails
  // whatever rights the test runs with.
  testing::write_file(scratch.path() / "file", "x");
  services.icon_folder = scratch.path() / "file" / "icons";
  auto built = build_tray(services, "en_US");
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("failed to write the tray icon"), std::string::npos) << built.error();
  // The icon is needed before anything else is made, so a failed build leaves neither a tray nor a
  // TrayMenuState behind.
  EXPECT_FALSE(tray.has_tray());
  EXPECT_FALSE(states.has<TrayMenuState>());
}

// The expected marks are kept apart from the inputs because an error has to become a definite
// mark: unreadable counts as off.
struct InitialMarkCase {
  Result<bool> stored_clipboard;
  Result<bool> login_state;
  bool clipboard_mark;
  bool autostart_mark;
};

TEST_F(TrayTest, InitialMarksComeFromTheSettingsAndTheLoginPlugin) {
  const InitialMarkCase cases[] = {
      {true, true, true, true},
      {false, false, false, false},
      {err(std::string("settings unreadable")), err(std::string("plug-in failed")), false, false},
      {true, err(std::string("plug-in failed")), true, false},
  };
  for (const auto& c : cases) {
    MemoryTrayHost host;
    StateRegistry registry;
    ShellMenuServices s = services;
    s.tray = &host;
    s.states = &registry;
    // Set on the fixture, not on the copy: the copied lambdas still read these fields when the
    // build asks for them.
    stored_clipboard = c.stored_clipboard;
    login.state = c.login_state;
    ASSERT_TRUE(build_tray(s, "en_US"));
    EXPECT_EQ(host.entry("clipboard_collection")->checked, c.clipboard_mark);
    EXPECT_EQ(host.entry("autostart")->checked, c.autostart_mark);
    // Neither source feeds this mark. It starts off in all the cases.
    EXPECT_FALSE(host.entry("topmost")->checked);
  }
}

TEST_F(TrayTest, ASecondBuildFailsAndKeepsTheFirstTray) {
  build("en_US");
  // Kept to compare identity later: the failed build must return the very same state object, not
  // an equal new one.
  auto first_state = states.try_get<TrayMenuState>();
  // A different language on purpose, so that labels rewritten before the failure would show up in
  // the next check.
  EXPECT_FALSE(build_tray(services, "zh_CN"));
  EXPECT_EQ(tray.entry("show")->label, "Show Window");
  EXPECT_EQ(states.try_get<TrayMenuState>(), first_state);
}

TEST_F(TrayTest, ShowAndTheMiddleClickRestoreTheMainWindowOnlyOnceItIsReady) {
  build();
  flags->main_window_ready = false;
  // The choice itself succeeds although the window is not ready: the host delivers it and the
  // handler drops it.
  EXPECT_TRUE(tray.choose("show"));
  EXPECT_TRUE(tray.activate_secondary());
  EXPECT_EQ(restores, 0);

  flags->main_window_ready = true;
  EXPECT_TRUE(tray.choose("show"));
  EXPECT_TRUE(tray.activate_secondary());
  // One restore from the menu item and one from the middle click. The two earlier attempts were
  // dropped, not kept for later.
  EXPECT_EQ(restores, 2);

  // A failed restore is reported on stderr only. The UI gets no event, as the empty log at the end
  // shows.
  restore_error = "Main window not found";
  ::testing::internal::CaptureStderr();
  tray.choose("show");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to restore the main window: Main window not found\n");
  EXPECT_TRUE(log.all().empty());
}

TEST_F(TrayTest, ShowWithoutAnInjectedRestoreBringsMainBackThroughTheWindowControl) {
  // With no function injected, the handler falls back to the window host in the services.
  services.restore_main_window = nullptr;
  build();
  // Minimized as well as hidden, so the restore has to undo both: showing the window alone would
  // leave it minimized.
  ASSERT_TRUE(windows.minimize("main"));
  ASSERT_TRUE(windows.hide("main"));
  tray.choose("show");
  auto main = windows.window("main").value();
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_TRUE(main.focused);
  ASSERT_FALSE(log.all().empty());
  // Only the first event is pinned down, so this one must come before anything else the restore
  // may emit.
  EXPECT_EQ(log.all()[0].name, "main-window-restoring");
}

// The item calls request_quit once and does nothing more itself. Whether the program really ends
// is decided behind that function.
TEST_F(TrayTest, QuitGoesToTheQuitGuard) {
  build();
  EXPECT_TRUE(tray.choose("quit"));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(restores, 0);
}

TEST_F(TrayTest, TopmostFollowsTheClickedMarkAndTellsTheUi) {
  build();
  // The host flips the mark first, as a real check item does, and the handler then reads it and
  // applies it. The first click gives mark on and keep_above true, the second gives both off.
  tray.choose("topmost");
  EXPECT_TRUE(mark("topmost"));
  EXPECT_TRUE(windows.window("main")->keep_above);
  tray.choose("topmost");
  EXPECT_FALSE(mark("topmost"));
  EXPECT_FALSE(windows.window("main")->keep_above);

  // A mark that cannot be read counts as off.
  tray.fail_next_check_read("topmost");
  // The mark was off, so this click turns it on. That keep_above stays false can therefore only
  // come from the failed read.
  tray.choose("topmost");
  EXPECT_FALSE(windows.window("main")->keep_above);

  // Without a main window the UI still hears the new mark.
  ASSERT_TRUE(windows.close("main"));
  // The mark goes from on to off here. There is no window to change, but the event is still sent.
  tray.choose("topmost");

  auto seen = log.all();
  ASSERT_EQ(seen.size(), 4u);
  // One event for each click in order: on, off, unreadable and so off, then off without a window.
  const bool expected[] = {true, false, false, false};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].name, "topmost-changed");
    EXPECT_EQ(seen[i].payload, json::Value(expected[i])) << i;
  }
}

TEST_F(TrayTest, TheTopmostSetterOfTheWindowCommandMovesOnlyTheMark) {
  set_tray_topmost_check(states, true);  // no tray yet: nothing, no failure
  build();
  // Moves the mark without going through the handler: no event is sent and keep_above stays as it
  // was. The caller is the one who changes the window.
  set_tray_topmost_check(states, true);
  EXPECT_TRUE(mark("topmost"));
  set_tray_topmost_check(states, false);
  EXPECT_FALSE(mark("topmost"));
  EXPECT_TRUE(log.all().empty());
  EXPECT_FALSE(windows.window("main")->keep_above);
}

// expected_call is the plug-in call that must follow is_enabled. An empty event means that the UI
// must hear nothing.
struct AutostartCase {
  const char* name;
  Result<bool> state;
  bool change_fails;
  std::string expected_call;
  std::optional<bool> event;
};

TEST_F(TrayTest, AutostartSwitchesThePluginsStateNotTheMark) {
  const AutostartCase cases[] = {
      {"enabled", true, false, "disable", false},
      {"disabled", false, false, "enable", true},
      {"unreadable", err(std::string("no autostart folder")), false, "enable", true},
      {"enable fails", false, true, "enable", std::nullopt},
      {"disable fails", true, true, "disable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTrayHost host;
    StateRegistry registry;
    ShellMenuServices s = services;
    s.tray = &host;
    s.states = &registry;
    // A new log for each case, since the fixture's log also collects the events of the earlier
    // ones.
    EventLog events_seen;
    // Must be set before the build, which reads it for the first mark.
    login.state = c.state;
    login.change_fails = c.change_fails;
    ASSERT_TRUE(build_tray(s, "en_US"));
    const bool mark_before = host.entry("autostart")->checked;
    // The build has already asked is_enabled once. Clearing leaves only the calls made by the
    // click.
    login.calls.clear();
    ASSERT_TRUE(host.choose("autostart"));
    // First is_enabled, then the change. The plug-in's answer picks the direction: true leads to
    // disable, false or an error leads to enable. An unreadable state thus ends in enable and an
    // event with true.
    ASSERT_EQ(login.calls.size(), 2u);
    EXPECT_EQ(login.calls[1], c.expected_call);
    // The mark keeps what the click gave it, success or not.
    EXPECT_EQ(host.entry("autostart")->checked, !mark_before);
    auto seen = events_seen.all();
    if (c.event) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].name, "autostart-changed");
      // The payload is the new state, and it is sent only after the change succeeded.
      EXPECT_EQ(seen[0].payload, json::Value(*c.event));
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST_F(TrayTest, TheClipboardItemIsDisabledWhileItsSwitchRuns) {
  // Starts off, so the first click asks for true and the second for false.
  stored_clipboard = false;
  build();
  ASSERT_FALSE(mark("clipboard_collection"));
  ASSERT_TRUE(tray.choose("clipboard_collection"));
  EXPECT_TRUE(mark("clipboard_collection"));
  // Disabled by the handler at once, before the queued task has run. This is what keeps two
  // switches from overlapping.
  EXPECT_FALSE(enabled("clipboard_collection"));
  EXPECT_TRUE(switches.empty());  // runs as a task, not in the handler
  ASSERT_EQ(tasks.size(), 1u);

  // A second choice is impossible until the first switch ends.
  EXPECT_FALSE(tray.choose("clipboard_collection"));
  // The refused choice must not leave a second task behind.
  EXPECT_EQ(tasks.size(), 1u);

  // The task calls the hook with the clicked mark and then enables the item again.
  run_tasks();
  EXPECT_EQ(switches, std::vector<bool>{true});
  EXPECT_TRUE(enabled("clipboard_collection"));
  EXPECT_TRUE(mark("clipboard_collection"));
  // A successful switch is quiet: no window is brought up and no event is sent.
  EXPECT_EQ(restores, 0);
  EXPECT_TRUE(log.all().empty());

  // Off again.
  ASSERT_TRUE(tray.choose("clipboard_collection"));
  run_tasks();
  EXPECT_EQ(switches, (std::vector<bool>{true, false}));
  EXPECT_FALSE(mark("clipboard_collection"));
  EXPECT_TRUE(enabled("clipboard_collection"));
}

// stored is what the settings answer both at the build and after the failure, so expected_mark is
// the mark before the click.
struct FailedSwitchCase {
  const char* name;
  Result<bool> stored;
  bool expected_mark;
};

TEST_F(TrayTest, AFailedClipboardSwitchPutsTheMarkBackFromTheSettings) {
  const FailedSwitchCase cases[] = {
      {"stored off", false, false},
      {"stored on", true, true},
      {"settings unreadable", err(std::string("settings unreadable")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTrayHost host;
    StateRegistry registry;
    // The failure path brings the window back only when the runtime flags say it is ready, so this
    // case's own registry needs the flags as well.
    registry.manage(flags);
    ShellMenuServices s = services;
    s.tray = &host;
    s.states = &registry;
    stored_clipboard = c.stored;
    ASSERT_TRUE(build_tray(s, "en_US"));
    EventLog events_seen;
    restores = 0;
    // The hook returns this error before it touches stored_clipboard, so the value read back is
    // still that of the case.
    switch_error = "Select at least one clipboard content type";
    ASSERT_TRUE(host.choose("clipboard_collection"));
    ::testing::internal::CaptureStderr();
    run_tasks();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "clipboard collection toggle failed: Select at least one clipboard content type\n");
    // For "stored on" the build sets the mark, the click clears it and the failure sets it again.
    // For "settings unreadable" the mark goes off, on, off, because an error reads as off.
    EXPECT_EQ(host.entry("clipboard_collection")->checked, c.expected_mark);
    EXPECT_TRUE(host.entry("clipboard_collection")->enabled);
    EXPECT_EQ(restores, 1);
    auto seen = events_seen.all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "clipboard-collection-toggle-failed");
    // The event says only that the switch failed. The reason goes to stderr.
    EXPECT_TRUE(seen[0].payload.is_null());
  }
}

TEST_F(TrayTest, WithoutAClipboardSubsystemTheSwitchFailsAsUnavailable) {
  // Removes the hook that SetUp installed, which is how a program without a clipboard subsystem
  // looks to the tray.
  set_clipboard_collection_toggle_hook(nullptr);
  stored_clipboard = true;
  build();
  flags->main_window_ready = false;  // the failure does not restore a window that is not ready
  tray.choose("clipboard_collection");
  // The stored setting was on, so the click turned the mark off. After the task has failed it is
  // on again.
  EXPECT_FALSE(mark("clipboard_collection"));
  ::testing::internal::CaptureStderr();
  run_tasks();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "clipboard collection toggle failed: " + clipboard_collection_unavailable_text() + "\n");
  EXPECT_TRUE(mark("clipboard_collection"));
  EXPECT_TRUE(enabled("clipboard_collection"));
  EXPECT_EQ(restores, 0);
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_EQ(log.all()[0].name, "clipboard-collection-toggle-failed");
}

TEST_F(TrayTest, UnknownIdsChangeNothing) {
  build();
  const auto before = tray.tray();
  // Near misses as well as nonsense: ids are compared exactly, so another case or a trailing space
  // is a different id.
  for (std::string_view id : {"", "bogus", "SHOW", "Quit", "tray_show", "macos-app-quit", "show "}) {
    SCOPED_TRACE(std::string(id));
    // Called directly as well, because the host refuses unknown ids itself and would never pass
    // them on to the handler.
    handle_tray_event(services, id);
    EXPECT_FALSE(tray.choose(id));
  }
  auto state = states.try_get<TrayMenuState>();
  // The state's own methods report failure for an id they do not know, so a caller can tell it
  // from a change that was made.
  EXPECT_FALSE(state->set_text("bogus", "x"));
  EXPECT_FALSE(state->set_checked("bogus", true));
  EXPECT_FALSE(state->checked("bogus"));
  EXPECT_FALSE(state->set_enabled("", false));
  EXPECT_EQ(restores, 0);
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(log.all().empty());
  const auto after = tray.tray();
  ASSERT_EQ(before->entries.size(), after->entries.size());
  for (std::size_t i = 0; i < after->entries.size(); ++i) {
    EXPECT_EQ(before->entries[i].label, after->entries[i].label);
    EXPECT_EQ(before->entries[i].checked, after->entries[i].checked);
    EXPECT_EQ(before->entries[i].enabled, after->entries[i].enabled);
  }
}

// The main window is open and ready here, so the missing state alone must stop both switches:
// there is no mark to read, hence no event, no task and no change to the window.
TEST_F(TrayTest, WithoutTheTrayTheSwitchesDoNothing) {
  // No build: TrayMenuState is absent.
  for (std::string_view id : {"topmost", "clipboard_collection"}) handle_tray_event(services, id);
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(log.all().empty());
  EXPECT_FALSE(windows.window("main")->keep_above);
}

// An unknown id gives an empty text, not an error, so callers must test for empty themselves.
TEST(TrayItemText, MapsIdsToTheirKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"show", "Show Window"},
      {"quit", "Quit"},
      {"topmost", "Always on Top"},
      {"autostart", "Launch at Sign-in"},
      {"clipboard_collection", "Collect Clipboard Automatically"},
      {"tray_show", ""},
      {"", ""},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(tray_item_text("en_US", id), text) << id;
  EXPECT_EQ(tray_item_text("zh_CN", "quit"), "退出");
}

// --- the sign of a capture kept with the window hidden -------------------------------------------

struct KeptSignCase {
  std::string what;
  std::optional<std::string> unavailable;                       // the service cannot be had
  // Two layers: no value leaves the centre's own settings alone, while a held error plays a
  // service that is there but fails to answer.
  std::optional<Result<NotificationSettings>> settings_answer;  // what the service answers
  bool shown;
};

TEST_F(TrayTest, WhereNoNotificationServiceAnswersTheTraySaysTheCaptureWasKeptThenReturns) {
  build("zh_CN");
  const NotificationSettings granted{NotificationPermissionState::Granted, true};
  const NotificationSettings denied{NotificationPermissionState::Denied, false};
  // The sign appears only when the service gives no answer. Any settings that come back, even
  // Denied, mean no sign.
  const std::vector<KeptSignCase> cases = {
      {"no service on the bus", std::string(kNotificationBundleText), std::nullopt, true},
      {"a service that does not answer", std::nullopt, Result<NotificationSettings>(err(std::string(kNotificationNoResponseText))), true},
      {"a call cancelled", std::nullopt, Result<NotificationSettings>(err(std::string(kNotificationCancelledText))), true},
      {"a service that shows it", std::nullopt, Result<NotificationSettings>(granted), false},
      {"a service told not to show it", std::nullopt, Result<NotificationSettings>(denied), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryNotificationCenter center;
    center.set_unavailable(c.unavailable);
    if (c.settings_answer) center.set_settings(*c.settings_answer);
    auto shown = sign_capture_kept_in_tray(states, center, "zh_CN");
    // Two questions in one result: here whether the call worked, then through *shown whether a
    // sign was put up.
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, c.shown);
    if (!c.shown) {
      EXPECT_EQ(tray.look().value(), TrayLook{});
      EXPECT_FALSE(tray.sign_duration());
      continue;
    }
    // The tooltip and the attention state, for a short time.
    EXPECT_EQ(tray.look().value(), (TrayLook{"截图已保存到历史记录", true}));
    EXPECT_EQ(tray.sign_duration(), std::chrono::milliseconds(kCaptureKeptSignTime));
    // Then the icon is as it was.
    EXPECT_TRUE(tray.end_sign());
    // Ending the sign also prepares the next case, since all of them share the fixture's tray.
    EXPECT_EQ(tray.look().value(), TrayLook{});
  }
  // In the window's language.
  MemoryNotificationCenter none;
  none.set_unavailable(std::string(kNotificationBundleText));
  // The tray was built in Chinese, yet the sign is English: its language comes from the argument,
  // not from the tray.
  ASSERT_TRUE(sign_capture_kept_in_tray(states, none, "en_US").value());
  EXPECT_EQ(tray.look().value().tooltip, "Screenshot saved to history");
}

// A missing tray answers false and is not an error, so a caller needs no check of its own first.
TEST_F(TrayTest, WithoutTheTrayNoSignIsShown) {
  MemoryNotificationCenter none;
  none.set_unavailable(std::string(kNotificationBundleText));
  auto shown = sign_capture_kept_in_tray(states, none, "zh_CN");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_FALSE(*shown);
  EXPECT_FALSE(tray.look());
}

// --- the two commands --------------------------------------------------------------------------

class TrayCommandTest : public TrayTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as it fills the services and the registry that the commands
    // will work on.
    TrayTest::SetUp();
    register_tray_commands(registry);
  }
  // The dispatcher is new for each call, but registry and states are the fixture's, so what one
  // command changes is there for the next.
  CommandResult call(const std::string& name, json::Value args) {
    Dispatcher dispatcher(registry, states, runtime);
    return testing::call_and_wait(dispatcher, name, std::move(args));
  }
  // Builds an object with one member, for example {"checked":true} from "checked" and true.
  static json::Value object(std::string_view key, json::Value value) {
    json::Object o;
    o.set(std::string(key), std::move(value));
    return json::Value(std::move(o));
  }

  CommandRegistry registry;
  // Members of the derived class are destroyed before those of its base, so the runtime ends while
  // the states and the tray that commands use still exist.
  Runtime runtime{2};
};

TEST_F(TrayCommandTest, SyncTrayAutostartSetsOnlyTheMark) {
  // Before the tray exists: null, nothing else.
  auto early = call("sync_tray_autostart", object("checked", true));
  ASSERT_TRUE(early) << early.error();
  EXPECT_TRUE(early->is_null());

  login.state = false;
  build();
  // Ends on true, so the check after the bad call can tell an untouched mark from one that was
  // reset to off.
  for (bool checked : {true, false, true}) {
    auto r = call("sync_tray_autostart", object("checked", checked));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(mark("autostart"), checked);
  }
  EXPECT_EQ(login.calls, std::vector<std::string>{"is_enabled"});  // only the build asked the plug-in
  EXPECT_TRUE(log.all().empty());

  // A string is refused, not converted, and the mark stays as it was.
  auto bad = call("sync_tray_autostart", object("checked", "yes"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("invalid args `checked`"), std::string::npos) << bad.error().text();
  EXPECT_TRUE(mark("autostart"));
}

TEST_F(TrayCommandTest, UpdateTrayLanguageTranslatesTheTrayAndReinstallsTheMenu) {
  // The command looks for the menu services in the registry. This is a copy, but its pointers lead
  // to the same tray and windows.
  states.manage(std::make_shared<ShellMenuServices>(services));
  build("zh_CN");
  // Moves one mark away from its initial value, so a translation that rebuilt the entries would be
  // noticed.
  tray.choose("topmost");
  const bool clipboard_mark = mark("clipboard_collection");

  auto r = call("update_tray_language", object("language", "en"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  const std::pair<std::string_view, std::string_view> english[] = {
      {"show", "Show Window"}, {"clipboard_collection", "Collect Clipboard Automatically"},
      {"topmost", "Always on Top"}, {"autostart", "Launch at Sign-in"}, {"quit", "Quit"}};
  for (const auto& [id, text] : english) EXPECT_EQ(tray.entry(id)->label, text) << id;
  // Texts only: marks and states stay.
  EXPECT_TRUE(mark("topmost"));
  EXPECT_EQ(mark("clipboard_collection"), clipboard_mark);
  ASSERT_EQ(tray.accelerators("main").size(), 2u);

  // A language the table lacks: the default language's texts.
  ASSERT_TRUE(call("update_tray_language", object("language", "xx_YY")));
  EXPECT_EQ(tray.entry("show")->label, "显示主窗口");
  EXPECT_EQ(tray.entry("quit")->label, "退出");
  EXPECT_EQ(tray.accelerators("main").size(), 2u);  // replaced, not added

  // A missing argument is reported in the same form as one of the wrong type.
  auto bad = call("update_tray_language", json::Value(json::Object{}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("invalid args `language`"), std::string::npos) << bad.error().text();
}

// A host whose accelerators cannot be installed.
class RefusingTrayHost : public MemoryTrayHost {
 public:
  // Only this step fails. Entries and labels still work as in the base class, so a test can see
  // how far the command got.
  Status<> install_accelerators(std::string_view, const std::vector<WindowAccelerator>&,
                                std::function<void(const std::string&)>) override {
    return err("the window manager refused the keys");
  }
};

TEST_F(TrayCommandTest, AMenuThatCannotBeInstalledIsTheCommandsError) {
  RefusingTrayHost refusing;
  // Must come before the copy on the next line, or the command would install its menu through the
  // fixture's ordinary host.
  services.tray = &refusing;
  states.manage(std::make_shared<ShellMenuServices>(services));
  ASSERT_TRUE(build_tray(services, "zh_CN"));
  // The error does not undo the first half of the work: the caller gets a failure while the tray
  // already shows the new language.
  auto r = call("update_tray_language", object("language", "en_US"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the window manager refused the keys");
  // The tray's texts changed before the menu was built.
  EXPECT_EQ(refusing.entry("show")->label, "Show Window");
}

TEST_F(TrayCommandTest, SignCaptureKeptShowsTheSignOnlyWhileTheWindowIsHidden) {
  build();
  states.manage(std::make_shared<ShellMenuServices>(services));
  // No notification service, and the settings of a Chinese window, until the case ends.
  struct Desk {
    // Done by constructor and destructor because the notification centre and the pinned settings
    // reach beyond this fixture. They are put back even when an ASSERT leaves the test early.
    Desk() {
      auto center = std::make_shared<MemoryNotificationCenter>();
      // With no service to be had the sign is due, so in both calls below only the window's
      // visibility decides.
      center->set_unavailable(std::string(kNotificationBundleText));
      set_notification_center(center);
      AppSettings settings = default_settings();
      // The tray itself is built in English, so the Chinese tooltip at the end shows that the
      // command takes the language from the settings.
      settings.language = "zh_CN";
      PinnedSettingsWriteLock().pin(settings);
    }
    ~Desk() {
      PinnedSettingsWriteLock().clear();
      set_notification_center(nullptr);
    }
  } desk;

  // A window on screen says it all.
  ASSERT_TRUE(windows.show("main"));
  auto shown = call("sign_capture_kept", json::Value(json::Object{}));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(json::to_compact(*shown), "false");
  EXPECT_EQ(tray.look().value(), TrayLook{});

  ASSERT_TRUE(windows.hide("main"));
  shown = call("sign_capture_kept", json::Value(json::Object{}));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(json::to_compact(*shown), "true");
  EXPECT_EQ(tray.look().value(), (TrayLook{"截图已保存到历史记录", true}));
}

// Neither a tray nor menu services are in the registry, so both halves of the command have nothing
// to do. It succeeds and creates nothing.
TEST_F(TrayCommandTest, UpdateTrayLanguageWithoutTrayOrMenuServicesAnswersNull) {
  auto r = call("update_tray_language", object("language", "en_US"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(tray.has_tray());
  EXPECT_TRUE(tray.accelerators("main").empty());
}

// --- the indicator of the GTK module --------------------------------------------------------------

// The real tray and accelerators, driven from the GTK thread (this one) so that every call runs in
// place. The module stays loaded for the rest of the program.
TEST(IndicatorTray, KeepsItsItemsAndTheProgramsOwnMarksAreNoChoices) {
  const auto& display = testing::shared_x_display();
  // A machine without an X server skips the test, it does not fail it.
  if (display.server <= 0) GTEST_SKIP() << display.error;
  // The static runs the loader once, and release() gives up ownership so that the host is never
  // destroyed. The lambda uses EXPECT because a fatal assertion is not allowed in a function that
  // returns a value. The null pointer is caught by the ASSERT after it.
  static GuiWindowHost* host = [] {
    auto loaded = load_gui_host();
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(loaded).value().release() : nullptr;
  }();
  ASSERT_NE(host, nullptr);
  ScratchDir scratch;
  auto icon = write_tray_icon(scratch.path());
  ASSERT_TRUE(icon) << icon.error();

  TraySpec spec;
  spec.id = "main";
  spec.title = "Tovaline";
  spec.icon_file = *icon;
  spec.secondary_item = "show";
  // The last two fields are checked and enabled, so the clipboard entry starts with its mark set
  // and topmost without.
  spec.entries = {{TrayEntryKind::Item, "show", "Show Window", false, true},
                  {TrayEntryKind::Separator, "", "", false, true},
                  {TrayEntryKind::CheckItem, "clipboard_collection", "Collect", true, true},
                  {TrayEntryKind::CheckItem, "topmost", "Always on Top", false, true}};
  std::vector<std::string> chosen;
  EXPECT_FALSE(host->has_tray());
  // Before the tray exists, calls give this error and not a default such as "not checked".
  EXPECT_EQ(host->item_checked("topmost").error(), tray_not_created_text());
  EXPECT_EQ(host->show_sign("x", std::chrono::seconds(1)).error(), tray_not_created_text());
  ASSERT_TRUE(host->create_tray(spec, [&](const std::string& id) { chosen.push_back(id); }));
  EXPECT_TRUE(host->has_tray());
  // The second tray is refused and the first stays in use: the calls below still find its items.
  EXPECT_FALSE(host->create_tray(spec, nullptr));

  EXPECT_TRUE(host->item_checked("clipboard_collection").value());
  EXPECT_FALSE(host->item_checked("topmost").value());
  // GTK signals a check item's change of state the same way for a program as for a click. The host
  // has to tell the two apart, or setting a mark would run the handler and switch the feature
  // again.
  ASSERT_TRUE(host->set_item_checked("topmost", true));
  EXPECT_TRUE(host->item_checked("topmost").value());
  ASSERT_TRUE(host->set_item_checked("clipboard_collection", false));
  EXPECT_FALSE(host->item_checked("clipboard_collection").value());
  EXPECT_TRUE(chosen.empty());  // the program's own marks are no choices
  ASSERT_TRUE(host->set_item_label("show", "显示主窗口"));
  ASSERT_TRUE(host->set_item_enabled("clipboard_collection", false));

  // "quit" is an id of the real menu but not of this spec, so it must fail like any other unknown
  // one.
  for (std::string_view id : {"bogus", "", "quit"}) {
    EXPECT_EQ(host->set_item_label(id, "x").error(), tray_item_not_found_text(id));
    EXPECT_FALSE(host->set_item_checked(id, true));
    EXPECT_FALSE(host->item_checked(id));
    EXPECT_FALSE(host->set_item_enabled(id, true));
  }
  EXPECT_FALSE(host->set_item_checked("show", true));  // not a check item
  EXPECT_FALSE(host->item_checked("show"));

  // The short sign: its text over the icon and the attention state (the icon with its mark,
  // written beside the usual one).
  EXPECT_EQ(host->look().value(), TrayLook{});
  // Far longer than the checks that follow, so the sign cannot run out before look() reads it.
  ASSERT_TRUE(host->show_sign("截图已保存到历史记录", std::chrono::seconds(30)));
  EXPECT_EQ(host->look().value(), (TrayLook{"截图已保存到历史记录", true}));
  // The marked icon keeps the stem of the usual one: a file x.png gets x-saved.png beside it.
  EXPECT_TRUE(std::filesystem::exists(icon->parent_path() / (icon->stem().string() + "-saved.png")));

  // Accelerators need the window.
  std::vector<WindowAccelerator> keys = {{"macos-app-quit", "CmdOrCtrl+Q"}, {"macos-window-minimize", "CmdOrCtrl+M"}};
  // The same call succeeds once the window is open, so the missing window is the only cause of
  // this failure.
  EXPECT_FALSE(host->install_accelerators("main", keys, nullptr));
  ASSERT_TRUE(host->open_window({.label = "main"}));
  EXPECT_TRUE(host->install_accelerators("main", keys, nullptr));
  EXPECT_TRUE(host->install_accelerators("main", keys, nullptr));  // replaces
  // The message quotes the key text and not the id, and a bad key is refused although the window
  // exists.
  EXPECT_EQ(host->install_accelerators("main", {{"x", "Hyper+X"}}, nullptr).error(), "invalid accelerator: Hyper+X");

  // What the tray's items do to the window: keep it above, bring it back.
  for (bool above : {true, false}) EXPECT_TRUE(host->set_keep_above("main", above));
  EXPECT_TRUE(host->minimize("main"));
  EXPECT_TRUE(host->unminimize("main"));
  EXPECT_TRUE(host->show("main"));
  EXPECT_TRUE(host->focus("main"));
  EXPECT_TRUE(host->center("main"));
  EXPECT_TRUE(host->show_behind("main"));
  EXPECT_TRUE(host->close("main"));
  // Once closed, the window is unknown by its label, and calls on it report that instead of
  // silently doing nothing.
  EXPECT_EQ(host->set_keep_above("main", true).error(), window_not_found_text("main"));
  EXPECT_EQ(host->unminimize("main").error(), window_not_found_text("main"));
  EXPECT_EQ(host->focus("main").error(), window_not_found_text("main"));
}

}  // namespace
}  // namespace tova
