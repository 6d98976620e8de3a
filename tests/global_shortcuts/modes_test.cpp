// The capture-mode, switch and output-shortcut commands: what each stores, how the registrations
// follow, the swap's answer, and refusals that change nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "global_shortcuts/shortcut_update_fixture.h"

namespace tova::testing {
namespace {

using Kind = ShortcutAction::Kind;
using ModeCommandTest = ShortcutCommandTest;

TEST_F(ModeCommandTest, CaptureModesAreStoredAndRebindTheirShortcut) {
  struct Case {
    const char* command;
    const char* mode;
    std::string AppSettings::*field;
    const char* shortcut;
    Kind kind;
  };
  // The rows share one set of settings and build on each other. Region is the default main mode,
  // so it comes after the two scroll modes, where storing it is a real change; manual likewise
  // follows auto.
  const std::vector<Case> cases = {
      {"update_screenshot_shortcut_capture_mode", "scroll_auto", &AppSettings::screenshot_shortcut_capture_mode,
       "Super+Alt+C", Kind::ScrollCaptureAuto},
      {"update_screenshot_shortcut_capture_mode", "scroll_manual", &AppSettings::screenshot_shortcut_capture_mode,
       "Super+Alt+C", Kind::ScrollCaptureManual},
      {"update_screenshot_shortcut_capture_mode", "region", &AppSettings::screenshot_shortcut_capture_mode,
       "Super+Alt+C", Kind::RegionScreenshot},
      {"update_scroll_capture_shortcut_mode", "auto", &AppSettings::scroll_capture_shortcut_mode, "Super+Alt+S",
       Kind::ScrollCaptureAuto},
      {"update_scroll_capture_shortcut_mode", "manual", &AppSettings::scroll_capture_shortcut_mode, "Super+Alt+S",
       Kind::ScrollCaptureManual},
  };
  AppSettings s;
  // Scroll capture is off by default; without this Super+Alt+S would have no binding to look up in
  // the last two rows.
  s.scroll_capture_shortcut_enabled = true;
  start_with(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.mode);
    // Copied from the current settings, so modes stored by earlier rows stay in the expectation,
    // and comparing the whole record also catches a command that touches a second field.
    AppSettings expected = settings();
    expected.*c.field = c.mode;
    auto reply = call_ok(c.command, std::string(R"({"mode":")") + c.mode + "\"}");
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->is_null());
    EXPECT_TRUE(settings() == expected);
    auto binding = find_registered_binding(*registry_, sc(c.shortcut));
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->action.kind, c.kind);
  }
  // The main shortcut is named "screenshot" whatever its mode; the key combinations never moved.
  EXPECT_EQ(bound_action("Super+Alt+C"), "screenshot");
  // Five mode commands leave the call log empty: the actions changed in the registry while the
  // keys stayed registered, so no combination was released and taken again.
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{});
}

TEST_F(ModeCommandTest, UnknownCaptureModesChangeNothing) {
  // Names are matched exactly, and the refused text is quoted as sent, trailing blank included.
  // The boolean fails earlier, while the arguments are read, so its message names the argument and
  // the command instead of a value.
  const std::vector<Refusal> cases = {
      {"update_screenshot_shortcut_capture_mode", R"({"mode":"scroll"})",
       "Unknown screenshot shortcut capture mode: scroll"},
      {"update_screenshot_shortcut_capture_mode", R"({"mode":"Region"})",
       "Unknown screenshot shortcut capture mode: Region"},
      {"update_scroll_capture_shortcut_mode", R"({"mode":"Auto"})", "Unknown scroll capture shortcut mode: Auto"},
      {"update_scroll_capture_shortcut_mode", R"({"mode":"manual "})", "Unknown scroll capture shortcut mode: manual "},
      {"update_scroll_capture_shortcut_mode", R"({"mode":true})",
       "invalid args `mode` for command `update_scroll_capture_shortcut_mode`", true},
  };
  // Scroll capture is off in these settings, yet its mode is still checked, so a bad mode cannot
  // be stored and surface later when the shortcut is switched on.
  start_with(AppSettings{});
  expect_refusals_change_nothing(cases);
}

TEST_F(ModeCommandTest, SwitchingOffReleasesAndOnRegistersAgain) {
  start_with(AppSettings{});
  ASSERT_TRUE(call_ok("toggle_shortcut_enabled", R"({"key":"text_paste","enabled":false})").ok());
  EXPECT_FALSE(settings().text_paste_shortcut_enabled);
  EXPECT_FALSE(held("Super+Shift+V"));
  EXPECT_EQ(bound_action("Super+Shift+V"), "");

  ASSERT_TRUE(call_ok("toggle_shortcut_enabled", R"({"key":"text_paste","enabled":true})").ok());
  EXPECT_TRUE(settings().text_paste_shortcut_enabled);
  EXPECT_TRUE(held("Super+Shift+V"));
  EXPECT_EQ(bound_action("Super+Shift+V"), "text_paste");

  // The value it already has: nothing is registered, but the whole update runs and the file is
  // written again (in its written form, replacing the compact one put there by hand).
  const AppSettings now = settings();
  write_file(settings_path(), settings_record_serialize(now));
  // Drops the calls of the two real switches, so the empty log below speaks for the third command
  // alone.
  backend_->clear_calls();
  ASSERT_TRUE(call_ok("toggle_shortcut_enabled", R"({"key":"text_paste","enabled":true})").ok());
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{});
  // The pretty form proves that a write took place: comparing parsed settings would pass even if
  // the compact file had been left alone.
  EXPECT_EQ(read_settings(), settings_record_serialize_pretty(now));
  // Three switch commands have run, and the one that registered nothing counts here as well.
  EXPECT_EQ(registration_events().size(), 3u);
}

TEST_F(ModeCommandTest, EveryKeyOfTheTableSwitchesItsOwnShortcut) {
  struct Case {
    const char* key;
    bool AppSettings::*field;
  };
  const std::vector<Case> cases = {
      {"screenshot", &AppSettings::screenshot_shortcut_enabled},
      {"screenshot_annotate", &AppSettings::screenshot_annotate_shortcut_enabled},
      {"screenshot_merge", &AppSettings::screenshot_merge_shortcut_enabled},
      {"scroll_capture", &AppSettings::scroll_capture_shortcut_enabled},
      {"clipboard_collection", &AppSettings::clipboard_collection_shortcut_enabled},
      {"text_paste", &AppSettings::text_paste_shortcut_enabled},
      {"path_reference", &AppSettings::path_ref_shortcut_enabled},
      {"toggle_window", &AppSettings::toggle_window_shortcut_enabled},
  };
  start_with(AppSettings{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Read again each round, because switches flipped earlier stay flipped. Inverting the present
    // value covers both directions in one loop: the four default shortcuts go off and the four
    // optional ones go on. Comparing the whole record shows that no neighbouring switch moved.
    AppSettings expected = settings();
    expected.*c.field = !(expected.*c.field);
    ASSERT_TRUE(call_ok("toggle_shortcut_enabled", std::string(R"({"key":")") + c.key + R"(","enabled":)" +
                                                      (expected.*c.field ? "true" : "false") + "}")
                    .ok());
    EXPECT_TRUE(settings() == expected);
  }
}

TEST_F(ModeCommandTest, RefusedSwitchesChangeNothing) {
  AppSettings s;
  // Switched off, this text may equal an output shortcut of the inactive profile; switched on not.
  s.clipboard_collection_shortcut = "Super+Alt+4";
  // Keys match exactly, so Screenshot with a capital, path_ref and an empty key are unknown. The
  // clipboard row has a valid key but would use Super+Alt+4 twice: the local engine is active, yet
  // the Ollama plain-text output counts, because both profiles are checked before anything is
  // stored.
  const std::vector<Refusal> cases = {
      {"toggle_shortcut_enabled", R"({"key":"Screenshot","enabled":false})", "Unknown shortcut key: Screenshot"},
      {"toggle_shortcut_enabled", R"({"key":"path_ref","enabled":false})", "Unknown shortcut key: path_ref"},
      {"toggle_shortcut_enabled", R"({"key":"","enabled":true})", "Unknown shortcut key: "},
      {"toggle_shortcut_enabled", R"({"key":"clipboard_collection","enabled":true})",
       "Shortcut 'Super+Alt+4' is assigned more than once"},
      {"toggle_shortcut_enabled", R"({"key":"text_paste","enabled":"no"})",
       "invalid args `enabled` for command `toggle_shortcut_enabled`", true},
  };
  start_with(s);
  expect_refusals_change_nothing(cases);
}

TEST_F(ModeCommandTest, OutputShortcutUpdatesStoreInTheNamedProfile) {
  start_with(AppSettings{});
  // The active (local) profile: the registration moves.
  ASSERT_TRUE(call_ok("update_screenshot_output_shortcut",
                      R"({"engine":"local","mode":"image","shortcut":"Super+Alt+9"})")
                  .ok());
  // Local image starts on Super+Alt+1, so the move has to show as new text stored, new keys held
  // and old keys released.
  EXPECT_EQ(settings().local_screenshot_output_shortcuts.image, "Super+Alt+9");
  EXPECT_TRUE(held("Super+Alt+9"));
  EXPECT_FALSE(held("Super+Alt+1"));
  EXPECT_EQ(bound_action("Super+Alt+9"), "local.output_image");

  // The inactive profile is stored but not registered; the same text in a mode of each profile is
  // accepted, and Markdown has a mode there.
  backend_->clear_calls();
  ASSERT_TRUE(call_ok("update_screenshot_output_shortcut",
                      R"({"engine":"ollama","mode":"image","shortcut":"Super+Alt+9"})")
                  .ok());
  ASSERT_TRUE(call_ok("update_screenshot_output_shortcut",
                      R"({"engine":"ollama","mode":"ocr_markdown","shortcut":"Super+Alt+8"})")
                  .ok());
  // Built from the defaults with two fields replaced, so the three untouched modes are compared
  // too.
  ScreenshotOutputShortcutProfile ollama = AppSettings{}.ollama_screenshot_output_shortcuts;
  ollama.image = "Super+Alt+9";
  ollama.ocr_markdown = "Super+Alt+8";
  EXPECT_EQ(settings().ollama_screenshot_output_shortcuts, ollama);
  EXPECT_EQ(settings().local_screenshot_output_shortcuts.image, "Super+Alt+9");
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{});
}

TEST_F(ModeCommandTest, RefusedOutputShortcutsChangeNothing) {
  // A profile is named local or ollama here; llama_cpp is refused although it is a valid engine
  // setting. New keys are checked against the rest of the table: Super+Alt+2 is the Ollama image
  // path output, refused even with that profile inactive, and Super+Alt+P is the file reference.
  // Empty text is a value and fails the shortcut check, while a left-out shortcut fails when the
  // arguments are read.
  const std::vector<Refusal> cases = {
      {"update_screenshot_output_shortcut", R"({"engine":"local","mode":"ocr_markdown","shortcut":"Super+Alt+8"})",
       "Local PP-OCRv6 does not support Markdown output"},
      {"update_screenshot_output_shortcut", R"({"engine":"llama_cpp","mode":"image","shortcut":"Super+Alt+8"})",
       "Unknown OCR engine: llama_cpp"},
      {"update_screenshot_output_shortcut", R"({"engine":"local","mode":"png","shortcut":"Super+Alt+8"})",
       "Unknown screenshot output mode: png"},
      {"update_screenshot_output_shortcut", R"({"engine":"ollama","mode":"image","shortcut":"Super+Alt+2"})",
       "Shortcut 'Super+Alt+2' is assigned more than once"},
      {"update_screenshot_output_shortcut", R"({"engine":"local","mode":"image","shortcut":"Super+Alt+P"})",
       "Shortcut 'Super+Alt+P' is assigned more than once"},
      {"update_screenshot_output_shortcut", R"({"engine":"ollama","mode":"image","shortcut":""})",
       "The Ollama image screenshot output shortcut is empty"},
      {"update_screenshot_output_shortcut", R"({"engine":"local","mode":"image"})",
       "invalid args `shortcut` for command `update_screenshot_output_shortcut`", true},
  };
  start_with(AppSettings{});
  expect_refusals_change_nothing(cases);
}

TEST_F(ModeCommandTest, SwapExchangesTwoModesAndAnswersTheProfile) {
  start_with(AppSettings{});
  const AppSettings defaults;
  // The inactive profile: exchanged and answered whole; again restores it.
  auto swapped = call_ok("swap_screenshot_output_shortcuts",
                         R"({"engine":"ollama","sourceMode":"image","targetMode":"ocr_plaintext"})");
  ASSERT_TRUE(swapped.ok());
  // The answer is the whole profile after the exchange, its members in this order. Image went from
  // Super+Alt+1 to 4 and plain text from 4 to 1; no copy, image path and Markdown keep 0, 2 and 3.
  EXPECT_EQ(json::to_compact(*swapped),
            R"({"none":"Super+Alt+0","image":"Super+Alt+4","image_path":"Super+Alt+2",)"
            R"("ocr_markdown":"Super+Alt+3","ocr_plaintext":"Super+Alt+1"})");
  EXPECT_EQ(settings().local_screenshot_output_shortcuts, defaults.local_screenshot_output_shortcuts);
  // Source and target are named the other way round, which makes no difference to an exchange, so
  // the defaults come back.
  ASSERT_TRUE(call_ok("swap_screenshot_output_shortcuts",
                      R"({"engine":"ollama","sourceMode":"ocr_plaintext","targetMode":"image"})")
                  .ok());
  EXPECT_EQ(settings().ollama_screenshot_output_shortcuts, defaults.ollama_screenshot_output_shortcuts);

  // The active profile: two single updates would collide, the swap rebinds both combinations
  // without a backend call.
  ASSERT_TRUE(call_ok("swap_screenshot_output_shortcuts",
                      R"({"engine":"local","sourceMode":"image","targetMode":"ocr_plaintext"})")
                  .ok());
  // Local plain text defaults to Super+Alt+3, where Ollama has Markdown. Moving image there by a
  // single update would be refused as assigned twice; the swap has to change both texts before the
  // table is checked.
  EXPECT_EQ(settings().local_screenshot_output_shortcuts.image, "Super+Alt+3");
  EXPECT_EQ(settings().local_screenshot_output_shortcuts.ocr_plaintext, "Super+Alt+1");
  EXPECT_EQ(bound_action("Super+Alt+1"), "local.output_ocr_plaintext");
  EXPECT_EQ(bound_action("Super+Alt+3"), "local.output_image");
  // No clear_calls comes before this, so it covers the three swaps: the Ollama ones touch no
  // registration, and the local one exchanges actions behind keys that stay held.
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{});
}

TEST_F(ModeCommandTest, RefusedSwapsChangeNothing) {
  // The rows also fix the order of the checks. A local ocr_markdown source is refused before the
  // unknown png target is noticed, and png with gif reports png, so the source is looked at before
  // the target. A missing targetMode fails while the arguments are read.
  const std::vector<Refusal> cases = {
      // Equal modes are refused before the engine and the modes are looked at.
      {"swap_screenshot_output_shortcuts", R"({"engine":"nope","sourceMode":"png","targetMode":"png"})",
       "Choose two different screenshot output modes"},
      {"swap_screenshot_output_shortcuts", R"({"engine":"local","sourceMode":"image","targetMode":"ocr_markdown"})",
       "Local PP-OCRv6 does not support Markdown output"},
      {"swap_screenshot_output_shortcuts", R"({"engine":"local","sourceMode":"ocr_markdown","targetMode":"png"})",
       "Local PP-OCRv6 does not support Markdown output"},
      {"swap_screenshot_output_shortcuts", R"({"engine":"llama_cpp","sourceMode":"image","targetMode":"none"})",
       "Unknown OCR engine: llama_cpp"},
      {"swap_screenshot_output_shortcuts", R"({"engine":"ollama","sourceMode":"png","targetMode":"gif"})",
       "Unknown screenshot output mode: png"},
      {"swap_screenshot_output_shortcuts", R"({"engine":"ollama","sourceMode":"image","targetMode":"gif"})",
       "Unknown screenshot output mode: gif"},
      {"swap_screenshot_output_shortcuts", R"({"engine":"ollama","sourceMode":"image"})",
       "invalid args `targetMode` for command `swap_screenshot_output_shortcuts`", true},
  };
  start_with(AppSettings{});
  expect_refusals_change_nothing(cases);
}

// The touched action names reach the registration: a shortcut whose registration failed earlier is
// tried again by the command that names it, and by no other.
TEST_F(ModeCommandTest, CommandsRetryTheFailedRegistrationOfWhatTheyTouch) {
  struct Case {
    const char* command;
    const char* args;
    const char* failed;  // refused at start-up
    bool retried;
  };
  // Apart from the swap, the commands store values the settings already have, so a retry can only
  // come from the action being named. The swap moves Super+Alt+1 from image to no copy, and the
  // keys are tried again for their new action. In the last row the file reference is named while
  // pasted content had failed, so Super+Shift+V stays unheld.
  const std::vector<Case> cases = {
      {"update_screenshot_output_shortcut", R"({"engine":"local","mode":"image","shortcut":"Super+Alt+1"})",
       "Super+Alt+1", true},
      {"swap_screenshot_output_shortcuts", R"({"engine":"local","sourceMode":"none","targetMode":"image"})",
       "Super+Alt+1", true},
      {"toggle_shortcut_enabled", R"({"key":"text_paste","enabled":true})", "Super+Shift+V", true},
      {"update_screenshot_shortcut_capture_mode", R"({"mode":"region"})", "Super+Alt+C", true},
      {"toggle_shortcut_enabled", R"({"key":"path_reference","enabled":true})", "Super+Shift+V", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    AppSettings s;
    std::filesystem::create_directories(config_dir());
    // Stored as well as applied below, so that the file and the registrations describe the same
    // settings when the command runs.
    ASSERT_TRUE(write_settings_file(s).ok());
    backend_->clear_scripts();
    backend_->refuse_as_taken(sc(c.failed));
    // Released first so that every case starts from the same registrations.
    for (const auto& shortcut : backend_->registered()) ASSERT_TRUE(backend_->unregister_shortcut(shortcut).ok());
    // One refused combination is enough to make the result a failure; this is the state the
    // command starts from.
    ASSERT_FALSE(apply_global_shortcuts(*registry_, *backend_, s).ok());
    // The refusal has to be lifted before the command: with it in place a retry would fail too,
    // and the final check could not tell a retry from no attempt.
    backend_->clear_scripts();
    backend_->clear_calls();
    ASSERT_TRUE(call_ok(c.command, c.args).ok());
    EXPECT_EQ(held(c.failed), c.retried);
  }
}

// A failed save answers its error, not the profile, and the bindings go back.
TEST_F(ModeCommandTest, SwapWhoseSaveFailsAnswersTheSaveError) {
  AppSettings s;
  start_with(s);
  // Zero lies outside the 1 to 365 days of the expected message, so the swap itself is valid but
  // the save is refused, at a point where bindings have to be put back.
  s.capture_diagnostics_retention_days = 0;
  pin_settings(s);
  // Taken after the settings are pinned, so the comparison is with the state right before the
  // command.
  const ShortcutWorld before = world();
  EXPECT_EQ(error_of("swap_screenshot_output_shortcuts",
                     R"({"engine":"local","sourceMode":"image","targetMode":"ocr_plaintext"})"),
            "Failed to save shortcut settings: 诊断日志保留天数必须在 1 到 365 天之间");
  expect_unchanged(before);
  // A swap that had stuck would leave plain text on Super+Alt+1; finding image there shows that
  // the old binding is back.
  EXPECT_EQ(bound_action("Super+Alt+1"), "local.output_image");
}

}  // namespace
}  // namespace tova::testing
