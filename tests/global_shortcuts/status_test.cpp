// The status, repair, notice and retry commands through the dispatcher against the in-memory
// backend: the JSON of the status and the notice, the outcomes of repair and retry with refused and
// lost registrations, answers during a recording, and each command's text when its task dies.
#include "global_shortcuts/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "global_shortcuts/recording.h"
#include "global_shortcuts/registry.h"
#include "platform/memory_global_shortcuts.h"
#include "settings/settings.h"
#include "support/dispatch.h"
#include "global_shortcuts/pinned_fixture.h"

namespace tova {
namespace {

using Calls = std::vector<std::string>;

using testing::sc;

// A desktop that accepts some registrations without ever delivering them, and one whose every
// question can be made to throw.
class QuirkyShortcuts : public MemoryGlobalShortcuts {
 public:
  Status<> register_shortcut(const ParsedShortcut& shortcut) override {
    if (swallowed && shortcut == *swallowed) return ok_status();
    return MemoryGlobalShortcuts::register_shortcut(shortcut);
  }
  bool is_registered(const ParsedShortcut& shortcut) const override {
    if (broken) throw std::runtime_error("display connection lost");
    return MemoryGlobalShortcuts::is_registered(shortcut);
  }
  std::optional<ParsedShortcut> swallowed;
  bool broken = false;
};

class ShortcutStatusTest : public testing::PinnedShortcutTest<QuirkyShortcuts> {
 protected:
  // Back to the registry of a fresh start (the managed object stays the same).
  void reset_registry() {
    {
      std::unique_lock lock(registry_->registered_mutex);
      registry_->registered.clear();
    }
    set_registration_notice(*registry_, std::nullopt);
    set_temporary_shortcut(*registry_, std::nullopt);
    registry_->recording_token.store(0);
    registry_->recording_expires_at_ms.store(0);
  }

  // The reply as compact JSON, or "error: " and its text.
  std::string answer(const std::string& name, const std::string& body = "{}") {
    auto r = call(name, body);
    return r ? json::to_compact(*r) : "error: " + r.error().text();
  }
  std::string retry() { return answer("retry_shortcut_registration", R"({"automatic":true})"); }
};

// ---------------------------------------------------------------------------------------------
// Status and repair

TEST_F(ShortcutStatusTest, StatusAndRepairAnswerByTheScreenshotShortcutsState) {
  struct Case {
    std::string name;
    std::function<void(AppSettings&)> change;
    std::function<void()> before;  // runs after the first registration pass
    std::string status;
    std::string repair;
  };
  const auto json_of = [](bool enabled, const char* text, bool registered, bool recording = false) {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"shortcut":")" + text +
           R"(","registered":)" + (registered ? "true" : "false") + R"(,"recording":)" +
           (recording ? "true" : "false") + R"(,"repairing":false,"conflict":false})";
  };
  const std::vector<Case> cases = {
      {"in effect", [](AppSettings&) {}, [] {}, json_of(true, "Super+Alt+C", true), json_of(true, "Super+Alt+C", true)},
      {"switched off keeps its stored text",
       [](AppSettings& s) {
         s.screenshot_shortcut_enabled = false;
         s.screenshot_shortcut = " ctrl+Nope ";
       },
       [] {}, json_of(false, " ctrl+Nope ", false), json_of(false, " ctrl+Nope ", false)},
      {"lost grab is repaired",
       [](AppSettings&) {},
       [this] { ASSERT_TRUE(backend_->unregister_shortcut(sc("Super+Alt+C")).ok()); },
       json_of(true, "Super+Alt+C", false), json_of(true, "Super+Alt+C", true)},
      {"taken by another program",
       [](AppSettings&) {},
       [this] {
         ASSERT_TRUE(backend_->unregister_shortcut(sc("Super+Alt+C")).ok());
         backend_->refuse_as_taken(sc("Super+Alt+C"));
       },
       json_of(true, "Super+Alt+C", false),
       "error: Failed to register shortcut alt+super+KeyC: shortcut alt+super+KeyC is already registered by "
       "another application"},
      {"accepted but never in effect",
       [](AppSettings&) {},
       [this] {
         ASSERT_TRUE(backend_->unregister_shortcut(sc("Super+Alt+C")).ok());
         backend_->swallowed = sc("Super+Alt+C");
       },
       json_of(true, "Super+Alt+C", false), "error: Screenshot shortcut 'Super+Alt+C' is still not registered"},
      {"unparsable",
       [](AppSettings& s) { s.screenshot_shortcut = "Super+Nope"; },
       [] {},
       R"(error: Invalid screenshot shortcut 'Super+Nope': unknown key "Nope" in shortcut "Super+Nope")",
       R"(error: Invalid screenshot shortcut 'Super+Nope': unknown key "Nope" in shortcut "Super+Nope")"},
      {"unknown capture mode",
       [](AppSettings& s) { s.screenshot_shortcut_capture_mode = "sideways"; },
       [] {}, "error: Unknown screenshot shortcut capture mode: sideways",
       "error: Unknown screenshot shortcut capture mode: sideways"},
      {"registered for another capture mode",
       [](AppSettings& s) { s.screenshot_shortcut_capture_mode = "scroll_auto"; },
       [this] {
         // The registry still binds the key to the region capture of the previous settings.
         std::lock_guard lock(registry_->operation_lock);
         (void)apply_global_shortcuts(*registry_, *backend_, AppSettings{});
       },
       json_of(true, "Super+Alt+C", false), json_of(true, "Super+Alt+C", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_registry();
    backend_ = std::make_shared<QuirkyShortcuts>();
    install_global_shortcut_backend(backend_);
    AppSettings settings;
    c.change(settings);
    (void)apply_settings(settings);
    c.before();
    EXPECT_EQ(answer("get_screenshot_shortcut_registration_status"), c.status);
    EXPECT_EQ(answer("repair_screenshot_shortcut"), c.repair);
  }
}

TEST_F(ShortcutStatusTest, RepairDuringALiveRecordingAnswersTheStatusWithoutRegistering) {
  (void)apply_settings(AppSettings{});
  ASSERT_TRUE(backend_->unregister_shortcut(sc("Super+Alt+C")).ok());
  ASSERT_TRUE(call("begin_shortcut_recording", R"({"capturePrintScreen":false})"));
  backend_->clear_calls();
  flags_->shortcut_repair.store(true);
  EXPECT_EQ(answer("repair_screenshot_shortcut"),
            R"({"enabled":true,"shortcut":"Super+Alt+C","registered":false,"recording":true,"repairing":true,"conflict":false})");
  EXPECT_EQ(backend_->calls(), Calls{});
}

// ---------------------------------------------------------------------------------------------
// Notice and retry

TEST_F(ShortcutStatusTest, NoticeIsNullWhenEveryBindingIsInEffect) {
  (void)apply_settings(AppSettings{});
  EXPECT_EQ(answer("get_shortcut_registration_notice"), "null");
  EXPECT_EQ(retry(), "null");
  EXPECT_EQ(answer("retry_shortcut_registration", R"({"automatic":false})"), "null");
  // Without the argument the call is refused before it runs.
  EXPECT_NE(answer("retry_shortcut_registration").find("invalid args `automatic`"), std::string::npos);
}

TEST_F(ShortcutStatusTest, RetryReportsRefusedBindingsAsConflictOrUnavailable) {
  (void)apply_settings(AppSettings{});
  ASSERT_TRUE(backend_->unregister_shortcut(sc("Super+Alt+C")).ok());
  ASSERT_TRUE(backend_->unregister_shortcut(sc("Super+Alt+P")).ok());
  backend_->refuse_as_taken(sc("Super+Alt+C"));
  backend_->refuse(sc("Super+Alt+P"), "no keycode for KeyP");

  ::testing::internal::CaptureStderr();
  const std::string notice = retry();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(notice,
            R"({"failures":[{"feature":"screenshot","shortcut":"alt+super+KeyC","reason":"conflict"},)"
            R"({"feature":"path_reference","shortcut":"alt+super+KeyP","reason":"unavailable"}],)"
            R"("hasActiveShortcuts":true,"hasOtherErrors":false})");
  EXPECT_EQ(stderr_text,
            "Shortcut registration retry: Failed to register shortcut alt+super+KeyC: shortcut alt+super+KeyC is "
            "already registered by another application; Failed to register shortcut alt+super+KeyP: no keycode for "
            "KeyP\n");

  // The stored reasons hold while the same shortcuts still fail, without a new pass.
  EXPECT_EQ(answer("get_shortcut_registration_notice"), notice);

  // Once the other program lets go, a retry clears the notice.
  backend_->clear_scripts();
  EXPECT_EQ(retry(), "null");
}

TEST_F(ShortcutStatusTest, ALostRegistrationIsUnavailableUnlessAStoredFailureSaysConflict) {
  (void)apply_settings(AppSettings{});
  ASSERT_TRUE(backend_->unregister_shortcut(sc("Super+0")).ok());
  EXPECT_EQ(answer("get_shortcut_registration_notice"),
            R"({"failures":[{"feature":"toggle_window","shortcut":"super+Digit0","reason":"unavailable"}],)"
            R"("hasActiveShortcuts":true,"hasOtherErrors":false})");

  // A stored conflict for the same key combination, written in another spelling, lends its reason.
  set_registration_notice(*registry_, RegistrationNotice{{{"Super + 0", "toggle_window", ShortcutFailureReason::Conflict}}, true, false});
  EXPECT_EQ(answer("get_shortcut_registration_notice"),
            R"({"failures":[{"feature":"toggle_window","shortcut":"super+Digit0","reason":"conflict"}],)"
            R"("hasActiveShortcuts":true,"hasOtherErrors":false})");
  // The notice command changes nothing stored.
  EXPECT_EQ(registration_notice(*registry_),
            (RegistrationNotice{{{"Super + 0", "toggle_window", ShortcutFailureReason::Conflict}}, true, false}));
}

TEST_F(ShortcutStatusTest, AnIncompleteBindingTableIsAnOtherError) {
  AppSettings settings;
  settings.local_screenshot_output_shortcuts.image = "Super+Alt+Nope";
  (void)apply_settings(settings);
  // The action shortcuts are all in effect; only the table could not be built whole.
  EXPECT_EQ(answer("get_shortcut_registration_notice"),
            R"({"failures":[],"hasActiveShortcuts":true,"hasOtherErrors":true})");

  // Nothing at all in effect and even the action table unbuildable.
  reset_registry();
  settings.screenshot_shortcut_capture_mode = "sideways";
  (void)apply_settings(settings);
  EXPECT_EQ(answer("get_shortcut_registration_notice"),
            R"({"failures":[],"hasActiveShortcuts":false,"hasOtherErrors":true})");
}

TEST_F(ShortcutStatusTest, DuringARecordingTheStoredNoticeStandsUnchanged) {
  (void)apply_settings(AppSettings{});
  ASSERT_TRUE(backend_->unregister_shortcut(sc("Super+0")).ok());
  ASSERT_TRUE(call("begin_shortcut_recording", R"({"capturePrintScreen":false})"));
  backend_->clear_calls();
  // No notice stored: null, though a binding is lost, and the retry registers nothing.
  EXPECT_EQ(answer("get_shortcut_registration_notice"), "null");
  EXPECT_EQ(retry(), "null");
  EXPECT_EQ(backend_->calls(), Calls{});

  const RegistrationNotice stored{{{"alt+super+KeyC", "screenshot", ShortcutFailureReason::Conflict}}, true, false};
  set_registration_notice(*registry_, stored);
  const std::string expected =
      R"({"failures":[{"feature":"screenshot","shortcut":"alt+super+KeyC","reason":"conflict"}],)"
      R"("hasActiveShortcuts":true,"hasOtherErrors":false})";
  EXPECT_EQ(answer("get_shortcut_registration_notice"), expected);
  EXPECT_EQ(retry(), expected);

  // After the recording the notice is computed again.
  ASSERT_TRUE(call("end_shortcut_recording", R"({"token":"1"})"));
  EXPECT_EQ(retry(), "null");
}

// ---------------------------------------------------------------------------------------------
// Task failures

TEST_F(ShortcutStatusTest, EachCommandNamesItsOwnTaskWhenTheTaskDies) {
  (void)apply_settings(AppSettings{});
  backend_->broken = true;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get_screenshot_shortcut_registration_status", "shortcut status task failed: display connection lost"},
      {"repair_screenshot_shortcut", "shortcut repair task failed: display connection lost"},
      {"get_shortcut_registration_notice", "shortcut notice task failed: display connection lost"},
      {"retry_shortcut_registration", "shortcut retry task failed: display connection lost"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answer(name, R"({"automatic":false})"), "error: " + text);
    // The locks were given back: the next command runs.
    ASSERT_TRUE(registry_->operation_lock.try_lock());
    registry_->operation_lock.unlock();
  }
}

}  // namespace
}  // namespace tova
