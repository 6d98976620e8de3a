// The eight key update commands and the shortcut settings update behind them: the text stored as
// sent, the registration moved, refusals that change nothing, a refused registration, a failed save
// with its restore, the registration notice kept, and one capture event per run at most.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "global_shortcuts/shortcut_update_fixture.h"

namespace tova::testing {
namespace {

// Every action shortcut switched on.
AppSettings all_shortcuts_switched_on() {
  // Only these four switches are set, so the tests using this record count on the screenshot, text
  // paste, path reference and toggle window shortcuts being on by default. The duplicate refusal
  // of Super+Alt+A further down needs the annotate switch.
  AppSettings s;
  s.screenshot_annotate_shortcut_enabled = true;
  s.screenshot_merge_shortcut_enabled = true;
  s.scroll_capture_shortcut_enabled = true;
  s.clipboard_collection_shortcut_enabled = true;
  return s;
}

// A notice about a shortcut the commands below do not touch.
RegistrationNotice other_failure_notice() {
  // KeyQ is used by none of the commands below, so a run that cleared or rebuilt the notice would
  // show up as a difference. After the failure list come the flags the notice JSON calls
  // hasActiveShortcuts and hasOtherErrors.
  return RegistrationNotice{{{"alt+super+KeyQ", "toggle_window", ShortcutFailureReason::Conflict}}, true, false};
}

std::string shortcut_args(const std::string& text) {
  // to_compact adds the quotes and escapes and keeps blanks, so " Super + Shift + F2 " reaches the
  // command untrimmed. Cases that need a wrong type or a missing key write their JSON by hand.
  return "{\"shortcut\":" + json::to_compact(json::Value(text)) + "}";
}

using UpdateCommandTest = ShortcutCommandTest;

TEST_F(UpdateCommandTest, EachCommandStoresItsTextAsSentAndMovesOnlyItsOwnRegistration) {
  struct Case {
    const char* command;
    // A pointer to member lets one loop overwrite exactly the field that each command owns.
    std::string AppSettings::*field;
    const char* action;
    const char* old_text;
    const char* new_text;  // odd spellings: stored byte for byte, registered by meaning
  };
  // The cases run in order on one growing state, so every new text must be a combination that no
  // other shortcut holds at that moment. F1 to F8 keep them apart.
  const std::vector<Case> cases = {
      {"update_global_shortcut", &AppSettings::screenshot_shortcut, "screenshot", "Super+Alt+C", "super+shift+f1"},
      {"update_screenshot_annotate_shortcut", &AppSettings::screenshot_annotate_shortcut, "screenshot_annotate",
       "Super+Alt+A", " Super + Shift + F2 "},
      {"update_screenshot_merge_shortcut", &AppSettings::screenshot_merge_shortcut, "screenshot_merge",
       "Super+Alt+X", "SHIFT+SUPER+F3"},
      {"update_scroll_capture_shortcut", &AppSettings::scroll_capture_shortcut, "scroll_capture", "Super+Alt+S",
       "Super+Shift+F4"},
      {"update_clipboard_collection_shortcut", &AppSettings::clipboard_collection_shortcut, "clipboard_collection",
       "Super+Alt+Shift+C", "Meta+Shift+F5"},
      {"update_text_paste_shortcut", &AppSettings::text_paste_shortcut, "text_paste", "Super+Shift+V",
       "Super+Shift+F6"},
      {"update_path_ref_shortcut", &AppSettings::path_ref_shortcut, "path_reference", "Super+Alt+P",
       "Cmd+Shift+F7"},
      {"update_toggle_window_shortcut", &AppSettings::toggle_window_shortcut, "toggle_window", "Super+0",
       "Super+Shift+F8"},
  };
  start_with(all_shortcuts_switched_on());
  // Set after start_with, because a registration pass can store a notice of its own.
  set_registration_notice(*registry_, other_failure_notice());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Read afresh each turn, so the changes of earlier commands are already in it. With one field
    // replaced, the whole-record comparison below also catches a command that touches any other
    // field.
    AppSettings expected = settings();
    expected.*c.field = c.new_text;
    auto reply = call_ok(c.command, shortcut_args(c.new_text));
    // Stops the test before the reply is dereferenced; call_ok itself only records the failure.
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->is_null());
    // Only the command's own field changed, in the cache and in the file.
    EXPECT_TRUE(settings() == expected);
    // The needle includes the JSON quotes, so a trimmed or normalised text in the file would not
    // match.
    EXPECT_NE(read_settings().find(json::to_compact(json::Value(std::string(c.new_text)))), std::string::npos);
    // held asks the backend and bound_action asks the registry; the two must agree that the new
    // key is live and belongs to this action.
    EXPECT_TRUE(held(c.new_text));
    EXPECT_FALSE(held(c.old_text));
    EXPECT_EQ(bound_action(c.new_text), c.action);
    EXPECT_EQ(registration_notice(*registry_), other_failure_notice());
  }
  // One success event per run, carrying the screenshot switch of the saved record.
  const auto events = registration_events();
  // One event for each of the eight commands. The pass in start_with calls apply_global_shortcuts
  // directly and adds none.
  ASSERT_EQ(events.size(), cases.size());
  for (const auto& event : events) {
    // field returns compact JSON: strings keep their quotes, booleans are bare, and a missing key
    // gives the unquoted word absent.
    EXPECT_EQ(field(event, "stage"), "\"shortcut_registration_succeeded\"");
    EXPECT_EQ(field(event, "outcome"), "\"success\"");
    EXPECT_EQ(field(event, "errorKind"), "absent");
    EXPECT_EQ(field(event, "screenshotShortcutEnabled"), "true");
  }
}

TEST_F(UpdateCommandTest, RefusedTextsChangeNothing) {
  // Entries ending in true compare only the beginning of the text, since the parser or the
  // argument check adds its own detail after it.
  const std::vector<Refusal> cases = {
      // The annotate shortcut is switched on and holds this combination.
      {"update_text_paste_shortcut", shortcut_args("Super+Alt+A"), "Shortcut 'Super+Alt+A' is assigned more than once"},
      {"update_text_paste_shortcut", shortcut_args(""), "The pasted content shortcut is empty"},
      {"update_text_paste_shortcut", shortcut_args("   "), "The pasted content shortcut is empty"},
      {"update_text_paste_shortcut", shortcut_args("Super+Banana"), "Invalid pasted content shortcut 'Super+Banana': ",
       true},
      // Output shortcuts of both profiles count, the inactive one's too.
      {"update_global_shortcut", shortcut_args("Super+Alt+1"), "Shortcut 'Super+Alt+1' is assigned more than once"},
      {"update_toggle_window_shortcut", shortcut_args("Super+Alt+4"), "Shortcut 'Super+Alt+4' is assigned more than once"},
      {"update_text_paste_shortcut", R"({"shortcut":5})",
       "invalid args `shortcut` for command `update_text_paste_shortcut`", true},
      {"update_path_ref_shortcut", "{}", "invalid args `shortcut` for command `update_path_ref_shortcut`", true},
  };
  start_with(all_shortcuts_switched_on());
  set_registration_notice(*registry_, other_failure_notice());
  // The state is captured once, before the first case, so anything a refused command leaves behind
  // also fails the cases after it. The helper stops the capture log and therefore comes last.
  expect_refusals_change_nothing(cases);
}

TEST_F(UpdateCommandTest, SwitchedOffShortcutStoresAnyTextAndRegistersNothing) {
  AppSettings s;
  s.text_paste_shortcut_enabled = false;
  start_with(s);
  // With the switch on, both texts are refused as empty or invalid in the test above; here they
  // must be stored as they are.
  for (const std::string text : {"", "Super+Banana"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(call_ok("update_text_paste_shortcut", shortcut_args(text)).ok());
    EXPECT_EQ(settings().text_paste_shortcut, text);
    EXPECT_FALSE(settings().text_paste_shortcut_enabled);
  }
  // start_with cleared its own calls, so an empty list means that neither command registered or
  // released anything.
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{});
}

TEST_F(UpdateCommandTest, RefusedRegistrationKeepsThePreviousShortcutAndRecordsOneFailure) {
  AppSettings s;
  s.screenshot_shortcut_enabled = false;  // the event carries the saved record's switch
  start_with(s);
  // Scripted after start_with, which must complete its own pass without a refusal.
  backend_->refuse_as_taken(sc("Super+Shift+F9"));
  const ShortcutWorld before = world();
  const std::string error = error_of("update_path_ref_shortcut", shortcut_args("Super+Shift+F9"));
  EXPECT_TRUE(error.starts_with("Failed to register shortcut ")) << error;
  // The comparison includes settings.json and the cache, so a refused registration must not leave
  // the new text saved.
  expect_unchanged(before);
  EXPECT_TRUE(held("Super+Alt+P"));
  const auto events = registration_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(field(events[0], "stage"), "\"shortcut_registration_failed\"");
  EXPECT_EQ(field(events[0], "outcome"), "\"error\"");
  EXPECT_EQ(field(events[0], "errorKind"), "\"shortcut_registration_failed\"");
  EXPECT_EQ(field(events[0], "screenshotShortcutEnabled"), "false");
}

// A value elsewhere in the record that the save refuses: the registrations return to what they were.
TEST_F(UpdateCommandTest, FailedSaveRestoresTheRegistrationsAndTheNotice) {
  // The text with which the save refuses the record: the 0 set below lies outside 1 to 512 MiB.
  const std::string refused = "图片大小限制必须在 1–512 MiB 之间";
  struct Case {
    const char* name;
    bool previous_comes_back;
    std::string error;
  };
  // In the second case the message is built in three parts: the save error, the restore prefix,
  // then the registration error ending in the scripted reason "grab lost".
  const std::vector<Case> cases = {
      {"restored", true, "Failed to save shortcut settings: " + refused},
      {"restore refused", false,
       "Failed to save shortcut settings: " + refused + "; failed to restore previous shortcuts: Failed to register shortcut " +
           canonical_shortcut_text(sc("Super+Alt+C")) + ": grab lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettings s;
    start_with(s);
    backend_->clear_scripts();
    set_registration_notice(*registry_, other_failure_notice());
    // start_with has already written a valid record to the file. The bad value enters only through
    // the pinned settings, so the command gets through registration and fails at the save.
    s.text_paste_max_image_mb = 0;
    pin_settings(s);
    const ShortcutWorld before = world();
    // Super+Alt+C is held at this point, so the refusal takes effect only when the restore tries
    // to register it again.
    if (!c.previous_comes_back) backend_->refuse(sc("Super+Alt+C"), "grab lost");
    EXPECT_EQ(error_of("update_global_shortcut", shortcut_args("Super+Shift+F9")), c.error);
    EXPECT_EQ(held("Super+Alt+C"), c.previous_comes_back);
    // When the restore is refused the registrations do differ, so that case checks only the file,
    // the cache and the notice below.
    if (c.previous_comes_back) expect_unchanged(before);
    EXPECT_EQ(read_settings(), before.file);
    EXPECT_TRUE(settings() == before.cached);
    EXPECT_EQ(registration_notice(*registry_), other_failure_notice());
    // The first case left the file's shortcuts registered, as the next start expects.
    clear_pinned_settings();
  }
  // Neither run logs an event, although the new key had been registered before the save failed.
  EXPECT_TRUE(registration_events().empty());
}

// Sending the stored text again registers a shortcut whose registration failed earlier; the notice
// of that earlier failure stays.
TEST_F(UpdateCommandTest, SendingTheStoredTextRetriesAFailedRegistration) {
  AppSettings s;
  // start_with requires its registration pass to succeed, so the file and the failing pass are set
  // up by hand here.
  std::filesystem::create_directories(config_dir());
  ASSERT_TRUE(write_settings_file(s).ok());
  backend_->refuse_as_taken(sc("Super+Shift+V"));
  ASSERT_FALSE(apply_global_shortcuts(*registry_, *backend_, s).ok());
  const auto notice = registration_notice(*registry_);
  // Without a stored notice the last comparison would hold trivially, null against null.
  ASSERT_TRUE(notice);
  backend_->clear_scripts();
  backend_->clear_calls();
  ASSERT_TRUE(call_ok("update_text_paste_shortcut", shortcut_args("Super+Shift+V")).ok());
  // Exactly one call: the bindings already in effect are neither released nor registered again.
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{"register " + canonical_shortcut_text(sc("Super+Shift+V"))});
  EXPECT_EQ(bound_action("Super+Shift+V"), "text_paste");
  EXPECT_EQ(registration_notice(*registry_), notice);
}

// A task that ends abnormally (here: no registry was ever managed) answers the command's own text.
TEST_F(UpdateCommandTest, EachCommandNamesItsOwnTaskFailure) {
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  };
  // The arguments are all valid, so each call gets past the argument check and fails inside its
  // task. The wording varies: merge and clipboard collection say "update failed" without "task".
  const std::vector<Case> cases = {
      {"update_global_shortcut", R"({"shortcut":"Super+F1"})", "shortcut update task failed: "},
      {"update_screenshot_annotate_shortcut", R"({"shortcut":"Super+F1"})",
       "capture and annotate shortcut update task failed: "},
      {"update_screenshot_merge_shortcut", R"({"shortcut":"Super+F1"})", "merge screenshot shortcut update failed: "},
      {"update_scroll_capture_shortcut", R"({"shortcut":"Super+F1"})", "scroll capture shortcut update task failed: "},
      {"update_clipboard_collection_shortcut", R"({"shortcut":"Super+F1"})",
       "clipboard collection shortcut update failed: "},
      {"update_text_paste_shortcut", R"({"shortcut":"Super+F1"})", "pasted content shortcut update task failed: "},
      {"update_path_ref_shortcut", R"({"shortcut":"Super+F1"})", "file reference shortcut update task failed: "},
      {"update_toggle_window_shortcut", R"({"shortcut":"Super+F1"})", "window shortcut update task failed: "},
      {"update_screenshot_shortcut_capture_mode", R"({"mode":"region"})",
       "screenshot shortcut mode update task failed: "},
      {"update_scroll_capture_shortcut_mode", R"({"mode":"auto"})",
       "scroll capture shortcut mode update task failed: "},
      {"toggle_shortcut_enabled", R"({"key":"screenshot","enabled":true})", "shortcut toggle task failed: "},
      {"update_screenshot_output_shortcut", R"({"engine":"local","mode":"image","shortcut":"Super+F1"})",
       "screenshot output shortcut update task failed: "},
      {"swap_screenshot_output_shortcuts", R"({"engine":"local","sourceMode":"image","targetMode":"none"})",
       "screenshot output shortcut swap task failed: "},
  };
  start_with(AppSettings{});
  const ShortcutWorld before = world();
  StateRegistry without_registry;
  // Shares the fixture's commands but has an empty state registry. The fixture's call helpers use
  // dispatcher_, so the loop calls call_and_wait directly.
  Dispatcher dispatcher(commands_, without_registry, runtime_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = call_and_wait(dispatcher, c.command, json::parse(c.args).value());
    ASSERT_FALSE(reply.ok());
    // The type name is computed the same way as in the message, not spelled out, and the whole
    // text must match.
    EXPECT_EQ(reply.error().text(), std::string(c.text) + "state() called before manage() for " +
                                        demangled_type_name(typeid(ShortcutRegistry)));
  }
  expect_unchanged(before);
}

}  // namespace
}  // namespace tova::testing
