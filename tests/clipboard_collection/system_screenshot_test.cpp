// The system screenshot trigger with a stub tool named in TOVALINE_SCREENSHOT_TOOL: the pending
// entry, the capture events, the renderer's ownership and duplicate triggers, the replacement of an
// earlier tool, launch failures, and what becomes of the tool's output.
#include "clipboard_collection/system_screenshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/clipboard_screenshot_wait.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/snapshot.h"
#include "clipboard_collection/source_apps/capture_sources.h"
#include "commands/managed_state.h"
#include "records/history/source_application.h"
#include "clipboard_collection/screenshot_state.h"
#include "commands/shell_utils.h"
#include "platform/memory_clipboard_host.h"
#include "platform/memory_window_host.h"
#include "support/diag_fixture.h"
#include "support/scratch.h"
#include "support/xvfb.h"
#include "source_apps_fixture.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using diag::CaptureErrorKind;
using diag::CaptureOutcome;
using diag::CaptureStage;

// Sets an environment variable (or removes it) for a scope and puts the old value back.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What became of each tool's output, by the tool's process id.
struct Fates {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, ScreenshotOutputFate> by_pid;

  std::optional<ScreenshotOutputFate> wait_for(int pid) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return by_pid.count(pid) > 0; });
    const auto it = by_pid.find(pid);
    return it == by_pid.end() ? std::nullopt : std::optional(it->second);
  }
};

// A signature, a few bytes and the end chunk: what the hand-over takes for a finished PNG.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture-bytes" +
                         std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);

struct Event {
  CaptureStage stage;
  std::optional<CaptureOutcome> outcome;
  std::optional<CaptureErrorKind> error_kind;
  std::optional<std::int32_t> os_error_code;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Event& e) {
  out << diag::to_word(e.stage) << "/" << (e.outcome ? diag::to_word(*e.outcome) : "-");
  if (e.error_kind) out << "/" << diag::to_word(*e.error_kind);
  if (e.os_error_code) out << "/" << *e.os_error_code;
  return out;
}

class SystemScreenshotTest : public testing::DiagTest {
 protected:
  void SetUp() override {
    DiagTest::SetUp();
    // The launch reads the clipboard's change count; an in-memory clipboard keeps that read off
    // the display a test may start and end.
    install_clipboard_host(std::make_shared<MemoryClipboardHost>());
    d_ = diag::CaptureDiagnostics::create(true, 14);
    diag::start_capture_log_writer(*d_, logs());
    states_.manage<diag::CaptureDiagnostics>(d_);
    platform_ = std::make_shared<ScreenshotPlatformState>();
    fates_ = std::make_shared<Fates>();
    set_screenshot_output_observer([fates = fates_](int pid, ScreenshotOutputFate fate) {
      std::lock_guard lock(fates->mutex);
      fates->by_pid[pid] = fate;
      fates->changed.notify_all();
    });
    tool_log_ = scratch() / "tool.log";
    use_stub("exec sleep 30");
    clear_pending();
  }
  void TearDown() override {
    stop_screenshot_process(*platform_, std::nullopt);
    set_screenshot_output_observer({});
    set_main_window_showing_query({});
    clear_pending();
    diag::stop_capture_log_writer(*d_);
    tool_env_.reset();
    install_clipboard_host(nullptr);
    DiagTest::TearDown();
  }

  static void clear_pending() {
    auto& slot = capture_bookkeeping();
    std::lock_guard lock(slot.slot_mutex);
    slot.pending_capture.reset();
  }
  static std::optional<std::string> pending() {
    auto& slot = capture_bookkeeping();
    std::lock_guard lock(slot.slot_mutex);
    return slot.pending_capture;
  }

  // A stub tool that logs "<pid> <arguments>" and then runs `body`.
  void use_stub(const std::string& body) {
    const auto path = scratch() / "stub-tool";
    testing::write_file(path, "#!/bin/sh\necho \"$$ $*\" >> '" + tool_log_.string() + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    use_tool(path.string());
  }
  void use_tool(const std::string& path) {
    tool_env_.reset();
    tool_env_ = std::make_unique<EnvGuard>("TOVALINE_SCREENSHOT_TOOL", path);
  }

  // The lines the stub wrote so far.
  std::vector<std::string> tool_lines() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(tool_log_)) return out;
    return lines_of(tool_log_);
  }

  std::string open_session() {
    return diag::begin_capture_session(*d_, diag::CaptureMode::Region, std::nullopt, std::nullopt, false,
                                       std::nullopt)
        .capture_id;
  }

  Status<> trigger(const std::optional<std::string>& capture_id, const std::optional<std::string>& renderer) {
    return trigger_system_screenshot(states_, platform_, ScreenshotTrigger{capture_id, renderer});
  }

  std::optional<std::pair<std::string, pid_t>> registered() {
    std::lock_guard lock(platform_->mutex);
    if (!platform_->process) return std::nullopt;
    return std::pair(platform_->process->capture_key, platform_->process->child.pid);
  }

  // The screenshot-launch events recorded for `key`, in order.
  std::vector<Event> launch_events(const std::string& key) {
    auto [sender, receiver] = diag::OneShot<diag::CaptureReadResult>::make();
    diag::CaptureLogMessage m;
    m.kind = diag::CaptureLogMessage::Kind::ReadLogFiles;
    m.read_reply = std::move(sender);
    EXPECT_EQ(diag::submit_capture_log_request(*d_->log_queue(), std::move(m), std::chrono::steady_clock::now() + 2s),
              diag::SubmitOutcome::Queued);
    std::optional<diag::CaptureReadResult> reply;
    receiver.wait_until(std::chrono::steady_clock::now() + 5s, reply);
    std::vector<Event> out;
    if (!reply || !reply->ok()) return out;
    for (const auto& content : reply->value().contents) {
      std::string_view rest = content;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        if (auto r = diag::read_capture_log_record(rest.substr(0, nl))) {
          const auto& d = r->details;
          if (r->capture_id == key &&
              (d.stage == CaptureStage::ScreenclipLaunchRequested || d.stage == CaptureStage::ScreenclipLaunched))
            out.push_back(Event{d.stage, d.outcome, d.error_kind, d.os_error_code});
        }
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
    }
    return out;
  }

  static const inline Event kRequested{CaptureStage::ScreenclipLaunchRequested, CaptureOutcome::Requested, {}, {}};
  static const inline Event kLaunched{CaptureStage::ScreenclipLaunched, CaptureOutcome::Success, {}, {}};
  static const inline Event kSkipped{CaptureStage::ScreenclipLaunched, CaptureOutcome::Skipped, {}, {}};

  std::shared_ptr<diag::CaptureDiagnostics> d_;
  StateRegistry states_;
  std::shared_ptr<ScreenshotPlatformState> platform_;
  std::shared_ptr<Fates> fates_;
  std::filesystem::path tool_log_;
  std::unique_ptr<EnvGuard> tool_env_;
};

TEST_F(SystemScreenshotTest, ALaunchRegistersTheToolMarksThePendingCaptureAndRecordsBothEvents) {
  const std::string id = open_session();
  ASSERT_TRUE(trigger(id, std::nullopt).ok());

  EXPECT_EQ(pending(), id);
  EXPECT_TRUE(screenshot_capture_pending());
  EXPECT_FALSE(screenshot_capture_pending(std::chrono::steady_clock::now() + 121s));
  const auto tool = registered();
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->first, id);
  ASSERT_TRUE(testing::DiagTest::eventually([&] { return !tool_lines().empty(); }));
  EXPECT_EQ(tool_lines(), std::vector<std::string>{std::to_string(tool->second) + " --select --hidecursor --format=png"});
  EXPECT_EQ(launch_events(id), (std::vector<Event>{kRequested, kLaunched}));
}

TEST_F(SystemScreenshotTest, ASecondTriggerKillsAndReapsTheEarlierTool) {
  const std::string first_id = open_session();
  ASSERT_TRUE(trigger(first_id, std::nullopt).ok());
  const pid_t first = registered()->second;
  const std::string second_id = open_session();
  ASSERT_TRUE(trigger(second_id, std::nullopt).ok());

  const auto now = registered();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->first, second_id);
  EXPECT_NE(now->second, first);
  // Reaped, not left as a zombie: the process id is gone altogether.
  EXPECT_EQ(::kill(first, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::kill(now->second, 0), 0);
  EXPECT_EQ(fates_->wait_for(first), ScreenshotOutputFate::NotDelivered);
  EXPECT_EQ(pending(), second_id);
}

TEST_F(SystemScreenshotTest, RenderersThatDoNotOwnTheCaptureAreRefusedWithoutSideEffects) {
  const std::string leased = open_session();
  ASSERT_TRUE(diag::renew_capture_session_lease(*d_, "renderer-a", leased).ok());

  struct Case {
    const char* name;
    std::optional<std::string> capture_id;
    const char* renderer;
    std::string key;  // where events would have been recorded
  };
  const std::vector<Case> cases{
      {"leased to another renderer", leased, "renderer-b", leased},
      {"unknown well-formed id", std::string("cap-1-2-3"), "renderer-a", "unknown-session"},
      {"malformed renderer id", leased, "renderer_a", leased},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = trigger(c.capture_id, std::string(c.renderer));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "capture request is no longer owned by this window");
    EXPECT_FALSE(pending());
    EXPECT_FALSE(registered());
    EXPECT_TRUE(launch_events(c.key).empty());
  }
  EXPECT_TRUE(tool_lines().empty());
}

TEST_F(SystemScreenshotTest, AnUnknownCaptureWithoutARendererStillLaunchesUnderTheUnknownKey) {
  ASSERT_TRUE(trigger(std::string("cap-1-2-3"), std::nullopt).ok());
  ASSERT_TRUE(registered());
  EXPECT_EQ(registered()->first, "unknown-session");
  EXPECT_EQ(pending(), "unknown-session");
  // The log marks every record of that key as belonging to no session.
  auto requested = kRequested;
  auto launched = kLaunched;
  requested.error_kind = launched.error_kind = CaptureErrorKind::UnknownSession;
  EXPECT_EQ(launch_events("unknown-session"), (std::vector<Event>{requested, launched}));
}

TEST_F(SystemScreenshotTest, AMissingOrMalformedIdTakesTheCurrentCapture) {
  const std::string current = open_session();
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("bad id"),
        std::optional<std::string>(std::string(97, 'a'))}) {
    SCOPED_TRACE(id ? "'" + *id + "'" : "absent");
    ASSERT_TRUE(trigger(id, std::nullopt).ok());
    EXPECT_EQ(registered()->first, current);
  }
}

TEST_F(SystemScreenshotTest, TheSameRendererTriggeringAgainIsSkipped) {
  const std::string id = open_session();
  ASSERT_TRUE(trigger(id, std::string("renderer-a")).ok());
  const pid_t tool = registered()->second;
  ASSERT_TRUE(testing::DiagTest::eventually([&] { return tool_lines().size() == 1; }));

  ASSERT_TRUE(trigger(id, std::string("renderer-a")).ok());
  EXPECT_EQ(registered()->second, tool);
  EXPECT_EQ(::kill(tool, 0), 0);  // the first tool keeps running
  EXPECT_EQ(launch_events(id), (std::vector<Event>{kRequested, kLaunched, kSkipped}));
  EXPECT_EQ(tool_lines().size(), 1u);
}

TEST_F(SystemScreenshotTest, ALaunchFailureGivesTheClaimBackAndLeavesNothingPending) {
  const auto not_executable = scratch() / "not-executable";
  testing::write_file(not_executable, "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    std::string tool;
    int code;
  };
  const std::vector<Case> cases{
      {(scratch() / "no-such-tool").string(), ENOENT},
      {not_executable.string(), EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    use_tool(c.tool);
    const std::string id = open_session();
    const auto result = trigger(id, std::string("renderer-a"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to launch screencapture: " + std::generic_category().message(c.code));
    EXPECT_FALSE(pending());
    EXPECT_FALSE(registered());
    const Event failed{CaptureStage::ScreenclipLaunchRequested, CaptureOutcome::Error,
                       CaptureErrorKind::ScreenclipLaunchFailed, c.code};
    EXPECT_EQ(launch_events(id), (std::vector<Event>{kRequested, failed}));
    // The claim was released: the same renderer's next trigger is a first claim, not a duplicate.
    const auto again = diag::renew_capture_session_lease(*d_, "renderer-a", id);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again);
  }
}

TEST_F(SystemScreenshotTest, OnlyAPngOfAToolThatExitedZeroIsHandedToTheClipboard) {
  const auto picture = scratch() / "picture.png";
  testing::write_file(picture, kPng);
  // Without a display the clipboard tool cannot serve the picture: a hand-over shows as its failure.
  EnvGuard no_display("DISPLAY", std::nullopt);
  struct Case {
    const char* name;
    std::string body;
    ScreenshotOutputFate fate;
    int exit_code;
  };
  const std::vector<Case> cases{
      {"png, exit 0", "cat '" + picture.string() + "'; exit 0", ScreenshotOutputFate::FeederFailed, 0},
      {"png, exit 1 (selection cancelled)", "cat '" + picture.string() + "'; exit 1",
       ScreenshotOutputFate::NotDelivered, 1},
      {"no png, exit 0", "echo not-a-picture; exit 0", ScreenshotOutputFate::NotDelivered, 0},
      {"cut-off png, exit 0", "head -c 20 '" + picture.string() + "'; exit 0", ScreenshotOutputFate::NotDelivered, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_stub(c.body);
    ASSERT_TRUE(trigger(open_session(), std::nullopt).ok());
    const pid_t tool = registered()->second;
    EXPECT_EQ(fates_->wait_for(tool), c.fate);
    // The status was collected through the registration, where the clipboard wait looks for it.
    std::lock_guard lock(platform_->mutex);
    ASSERT_TRUE(platform_->process);
    EXPECT_TRUE(platform_->process->child.collected);
    EXPECT_TRUE(WIFEXITED(platform_->process->child.status));
    EXPECT_EQ(WEXITSTATUS(platform_->process->child.status), c.exit_code);
  }
}

TEST_F(SystemScreenshotTest, AFinishedPictureReachesTheClipboard) {
  const auto& display = testing::shared_x_display();
  ASSERT_TRUE(display.error.empty()) << display.error;
  EnvGuard on_display("DISPLAY", display.name);
  const auto picture = scratch() / "picture.png";
  testing::write_file(picture, kPng);
  use_stub("cat '" + picture.string() + "'");

  ASSERT_TRUE(trigger(open_session(), std::nullopt).ok());
  EXPECT_EQ(fates_->wait_for(registered()->second), ScreenshotOutputFate::Delivered);
  const auto out = testing::run_process("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", "image/png"}, {});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, kPng);
}

// The source application remembered for the capture: the program itself only while its main
// window is showing.
class SystemScreenshotSourceTest : public testing::SourceAppsTest {
 protected:
  void SetUp() override {
    SourceAppsTest::SetUp();
    install_clipboard_host(std::make_shared<MemoryClipboardHost>());  // as above: no display
    windows_ = std::make_shared<MemoryWindowListSource>();
    set_window_list_source(windows_);
    set_process_application_lookup([](int pid) -> std::optional<ApplicationInfo> {
      if (pid == static_cast<int>(::getpid())) return make_application_info("tovaline", "Tovaline", "/apps/t.desktop");
      if (pid == kEditorPid) return make_application_info("editor", "Editor", "/apps/e.desktop");
      return std::nullopt;
    });
    const auto stub = dir_.path() / "stub-tool";
    testing::write_file(stub, "#!/bin/sh\nexec sleep 30\n");
    ::chmod(stub.c_str(), 0755);
    tool_env_ = std::make_unique<EnvGuard>("TOVALINE_SCREENSHOT_TOOL", stub.string());
    platform_ = std::make_shared<ScreenshotPlatformState>();
  }
  void TearDown() override {
    stop_screenshot_process(*platform_, std::nullopt);
    set_main_window_showing_query({});
    set_window_list_source(nullptr);
    set_process_application_lookup(nullptr);
    forget_capture_id("unknown-session");
    tool_env_.reset();
    install_clipboard_host(nullptr);
    SourceAppsTest::TearDown();
  }
  static constexpr int kEditorPid = 4242;
  std::shared_ptr<MemoryWindowListSource> windows_;
  std::shared_ptr<ScreenshotPlatformState> platform_;
  std::unique_ptr<EnvGuard> tool_env_;
};

TEST_F(SystemScreenshotSourceTest, TheProgramIsItsOwnSourceOnlyWhileItsMainWindowShows) {
  struct Case {
    const char* name;
    int frontmost;
    std::optional<bool> main_showing;  // none: no query installed
    std::optional<std::string> source;
  };
  const int self = static_cast<int>(::getpid());
  const std::vector<Case> cases{
      {"self in front, main window showing", self, true, "Tovaline"},
      {"self in front, main window away", self, false, std::nullopt},
      {"self in front, main window unknown", self, std::nullopt, std::nullopt},
      {"another application in front, main window away", kEditorPid, false, "Editor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_capture_source(states_, "unknown-session");
    windows_->set_frontmost(c.frontmost);
    if (c.main_showing)
      set_main_window_showing_query([showing = *c.main_showing] { return showing; });
    else
      set_main_window_showing_query({});
    // Without capture diagnostics every capture is logged under the unknown key.
    ASSERT_TRUE(trigger_system_screenshot(states_, platform_, ScreenshotTrigger{}).ok());
    std::lock_guard lock(sources_->mutex);
    const auto it = sources_->sources.find("unknown-session");
    ASSERT_NE(it, sources_->sources.end());
    const auto& app = it->second.application;
    EXPECT_EQ(app ? std::optional(app->application.name) : std::nullopt, c.source);
  }
}

TEST(SystemScreenshotTool, TheVariableNamesTheToolOnlyByAbsolutePath) {
  struct Case {
    std::optional<std::string> value;
    std::string tool;
  };
  const std::vector<Case> cases{
      {std::nullopt, "/usr/bin/maim"},
      {"/opt/stub", "/opt/stub"},
      {"stub", "/usr/bin/maim"},
      {"", "/usr/bin/maim"},
  };
  for (const auto& c : cases) {
    EnvGuard env("TOVALINE_SCREENSHOT_TOOL", c.value);
    EXPECT_EQ(screenshot_tool_path(), c.tool) << (c.value ? *c.value : "unset");
  }
}

TEST(SystemScreenshotMainWindow, ShowingMeansPresentVisibleAndNotMinimised) {
  struct Case {
    const char* name;
    bool open;
    bool hide;
    bool minimize;
    bool showing;
  };
  const std::vector<Case> cases{
      {"no main window", false, false, false, false},
      {"shown", true, false, false, true},
      {"hidden", true, true, false, false},
      {"minimised", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryWindowHost windows;
    if (c.open) {
      ASSERT_TRUE(windows.open_window(WindowOpenRequest{"main"}).ok());
      if (c.hide) ASSERT_TRUE(windows.hide("main").ok());
      if (c.minimize) ASSERT_TRUE(windows.minimize("main").ok());
    }
    EXPECT_EQ(main_window_showing(windows), c.showing);
  }
}

}  // namespace
}  // namespace tova
