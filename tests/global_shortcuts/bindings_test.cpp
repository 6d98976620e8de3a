// The binding table built from the shortcut settings, its check, and the names of its actions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "global_shortcuts/bindings.h"
#include "global_shortcuts/parsed_shortcut.h"

namespace tova {
namespace {

using Kind = ShortcutAction::Kind;

using testing::sc;

// "canonical text = action name" per binding, in table order.
std::vector<std::string> describe_table(const std::vector<ShortcutBinding>& table) {
  std::vector<std::string> out;
  // Each string joins keys and action, so one vector comparison checks order, keys and actions
  // together. Output names carry no engine here, so tests that care about the engine compare the
  // action itself.
  for (const auto& b : table) out.push_back(canonical_shortcut_text(b.shortcut) + "=" + shortcut_action_name(b.action));
  return out;
}

// Switches on the four shortcuts that are off by default. Main screenshot, toggle window, pasted
// content and file reference are on already, so the action table grows from four entries to eight.
AppSettings all_switched_on(std::string engine) {
  AppSettings s;
  s.screenshot_annotate_shortcut_enabled = true;
  s.screenshot_merge_shortcut_enabled = true;
  s.scroll_capture_shortcut_enabled = true;
  s.clipboard_collection_shortcut_enabled = true;
  s.ocr_engine = std::move(engine);
  return s;
}

TEST(ShortcutBindingTable, DefaultsBindFourActionsThenTheLocalOutputsWithoutMarkdown) {
  const AppSettings defaults;
  auto all = build_all_shortcut_bindings(defaults);
  ASSERT_TRUE(all.ok()) << all.error();
  // Canonical text has a fixed modifier order and names the key by its code: the setting
  // Super+Alt+C reads alt+super+KeyC, and Super+Shift+V reads shift+super+KeyV.
  EXPECT_EQ(describe_table(*all),
            (std::vector<std::string>{"alt+super+KeyC=screenshot", "super+Digit0=toggle_window",
                                      "shift+super+KeyV=text_paste", "alt+super+KeyP=path_reference",
                                      "alt+super+Digit0=output_none", "alt+super+Digit1=output_image",
                                      "alt+super+Digit2=output_image_path", "alt+super+Digit3=output_ocr_plaintext"}));
  EXPECT_EQ((*all)[0].action, ShortcutAction::of(Kind::RegionScreenshot));
  // The names above hide the engine, so the last output is compared as a whole action. Four
  // actions take indexes 0 to 3; no copy, image, image path and plain text take 4 to 7.
  EXPECT_EQ((*all)[7].action, ShortcutAction::output(OutputEngine::Local, OutputMode::OcrPlaintext));

  auto actions_only = build_shortcut_table(defaults);
  ASSERT_TRUE(actions_only.ok());
  // The smaller table has to equal the front of the full one: outputs are appended after the
  // actions, not mixed in.
  EXPECT_EQ(*actions_only, std::vector<ShortcutBinding>(all->begin(), all->begin() + 4));
}

TEST(ShortcutBindingTable, EveryActionInTableOrderWhenSwitchedOn) {
  AppSettings s = all_switched_on("local");
  // The scroll capture entry takes its kind from this mode, hence ScrollCaptureAuto in fourth
  // place; the main screenshot keeps its default region mode.
  s.scroll_capture_shortcut_mode = "auto";
  auto table = build_shortcut_table(s);
  ASSERT_TRUE(table.ok()) << table.error();
  std::vector<Kind> kinds;
  for (const auto& b : *table) kinds.push_back(b.action.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::RegionScreenshot, Kind::AnnotatedScreenshot, Kind::MergeToggle,
                                      Kind::ScrollCaptureAuto, Kind::ToggleWindow, Kind::ClipboardCollection,
                                      Kind::TextPaste, Kind::PathReference}));
}

TEST(ShortcutBindingTable, EngineChoosesProfileAndModes) {
  struct Case {
    std::string ocr_engine;
    OutputEngine engine;
    // Eight actions are on and the engine adds its outputs: 8 + 4 = 12 for local, which has no
    // Markdown, and 8 + 5 = 13 for the others.
    std::size_t total;
  };
  // Unrecognised names such as openai, or Local with a capital, are no error: they bind the Ollama
  // outputs.
  const Case cases[] = {
      {"local", OutputEngine::Local, 12},  {"ollama", OutputEngine::Ollama, 13},
      {"llama_cpp", OutputEngine::LlamaCpp, 13}, {"openai", OutputEngine::Ollama, 13},
      {"Local", OutputEngine::Ollama, 13},  // the comparison is exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ocr_engine);
    AppSettings s = all_switched_on(c.ocr_engine);
    // Distinct profiles show which one was read.
    s.local_screenshot_output_shortcuts.image = "Ctrl+F1";
    s.ollama_screenshot_output_shortcuts.image = "Ctrl+F2";
    auto all = build_all_shortcut_bindings(s);
    ASSERT_TRUE(all.ok()) << all.error();
    ASSERT_EQ(all->size(), c.total);
    // Index 8 is the no-copy output, so image is at 9. LlamaCpp keeps its own engine in the action
    // but reads the Ollama profile, hence control+F2 for it as well.
    const ShortcutBinding& image = (*all)[9];
    EXPECT_EQ(image.action, ShortcutAction::output(c.engine, OutputMode::Image));
    EXPECT_EQ(canonical_shortcut_text(image.shortcut),
              c.engine == OutputEngine::Local ? "control+F1" : "control+F2");
    for (std::size_t i = 8; i < all->size(); ++i) EXPECT_EQ((*all)[i].action.engine, c.engine);
  }
}

TEST(ShortcutBindingTable, RefusalsNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> change;
    std::string error;  // a prefix when it ends with ": "
  };
  // Defaults use the local engine, so the Markdown cases switch it first; the message names the
  // active engine although both read the Ollama profile. The two mode cases are refused with their
  // shortcut switched off, so a bad mode fails the build where a bad key text would be skipped.
  // Duplicates are found on the parsed keys, and the message quotes the later entry as typed: alt
  // + SUPER + c is the screenshot's default Super+Alt+C.
  const Case cases[] = {
      {"ollama markdown empty", [](AppSettings& s) { s.ocr_engine = "ollama"; s.ollama_screenshot_output_shortcuts.ocr_markdown = ""; },
       "The Ollama Markdown screenshot output shortcut is empty"},
      {"llama.cpp markdown empty", [](AppSettings& s) { s.ocr_engine = "llama_cpp"; s.ollama_screenshot_output_shortcuts.ocr_markdown = ""; },
       "The llama.cpp Markdown screenshot output shortcut is empty"},
      {"local image blank", [](AppSettings& s) { s.local_screenshot_output_shortcuts.image = " \t"; },
       "The local image screenshot output shortcut is empty"},
      {"unicode blanks", [](AppSettings& s) { s.text_paste_shortcut = "\u3000\u00a0 "; },
       "The pasted content shortcut is empty"},
      {"switched-off scroll mode", [](AppSettings& s) { s.scroll_capture_shortcut_mode = "Auto"; },
       "Unknown scroll capture shortcut mode: Auto"},
      {"switched-off screenshot mode", [](AppSettings& s) { s.screenshot_shortcut_enabled = false; s.screenshot_shortcut_capture_mode = "Region"; },
       "Unknown screenshot shortcut capture mode: Region"},
      {"unparsable", [](AppSettings& s) { s.toggle_window_shortcut = "Super+Nope"; },
       "Invalid toggle window shortcut 'Super+Nope': "},
      {"same keys spelt differently", [](AppSettings& s) { s.path_ref_shortcut = "alt + SUPER + c"; },
       "Shortcut 'alt + SUPER + c' is assigned more than once"},
      {"action and output share keys", [](AppSettings& s) { s.toggle_window_shortcut = "Super+Alt+2"; },
       "Shortcut 'Super+Alt+2' is assigned more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettings s;
    c.change(s);
    auto all = build_all_shortcut_bindings(s);
    ASSERT_FALSE(all.ok());
    // What follows the colon is the parser's own explanation and is left open; the other messages
    // have to match to the last character.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(all.error().starts_with(c.error)) << all.error();
    else
      EXPECT_EQ(all.error(), c.error);
  }
}

TEST(ShortcutBindingTable, EachActionShortcutIsLabelledInItsMessages) {
  const std::pair<std::string AppSettings::*, const char*> shortcuts[] = {
      {&AppSettings::screenshot_shortcut, "screenshot"},
      {&AppSettings::screenshot_annotate_shortcut, "capture and annotate"},
      {&AppSettings::screenshot_merge_shortcut, "merge screenshot output"},
      {&AppSettings::scroll_capture_shortcut, "scroll capture"},
      {&AppSettings::toggle_window_shortcut, "toggle window"},
      {&AppSettings::clipboard_collection_shortcut, "clipboard collection"},
      {&AppSettings::text_paste_shortcut, "pasted content"},
      {&AppSettings::path_ref_shortcut, "file reference"},
  };
  for (const auto& [field, label] : shortcuts) {
    // The optional shortcuts must be on, since a switched-off one is skipped and its empty text
    // would go unnoticed. Fresh settings per round keep the previous blank from failing first.
    AppSettings s = all_switched_on("local");
    s.*field = "";
    auto table = build_shortcut_table(s);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error(), fmt::format("The {} shortcut is empty", label));
  }
}

TEST(ShortcutBindingTable, SwitchedOffShortcutsAreNeitherParsedNorBound) {
  AppSettings s;
  s.screenshot_shortcut_enabled = false;
  // This text would fail to parse, so a successful build shows that the switch is looked at before
  // the text.
  s.screenshot_shortcut = "not a shortcut";
  s.toggle_window_shortcut_enabled = false;
  s.toggle_window_shortcut = "Super+Alt+1";  // would clash with the image output
  auto all = build_all_shortcut_bindings(s);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->size(), 6u);  // text paste, file reference, four outputs whatever the screenshot switch
}

TEST(ShortcutBindingCheck, BothProfilesAreCheckedWhateverEngineIsActive) {
  AppSettings s;
  s.screenshot_shortcut = "Super+Alt+4";  // only the ollama profile's plain-text output uses it
  // The local outputs end at Super+Alt+3, so the build sees no clash while the local engine is
  // active. The check below goes through the Ollama profile too, so the clash shows before the
  // engine is changed.
  EXPECT_TRUE(build_all_shortcut_bindings(s).ok());
  auto checked = check_shortcut_bindings(s);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "Shortcut 'Super+Alt+4' is assigned more than once");

  // The two profiles may share keys, and the local engine never binds Markdown.
  AppSettings shared;
  // Both default profiles use Super+Alt+0 to Super+Alt+3, so passing here means that clashes are
  // looked for within the actions plus one profile, not across the two.
  shared.ocr_engine = "ollama";
  shared.local_screenshot_output_shortcuts.ocr_markdown = "";
  EXPECT_TRUE(check_shortcut_bindings(shared).ok());

  AppSettings broken_local;
  broken_local.ocr_engine = "ollama";
  // A modifier without a key does not parse. Ollama is active, so the bad text sits in the profile
  // that is not bound and is still reported.
  broken_local.local_screenshot_output_shortcuts.none = "Ctrl+";
  auto refused = check_shortcut_bindings(broken_local);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Invalid local no-copy screenshot output shortcut 'Ctrl+': "))
      << refused.error();
}

TEST(ShortcutCaptureMode, ExactNamesOnly) {
  const std::pair<const char*, Kind> known[] = {{"region", Kind::RegionScreenshot},
                                               {"scroll_manual", Kind::ScrollCaptureManual},
                                               {"scroll_auto", Kind::ScrollCaptureAuto}};
  for (const auto& [text, kind] : known) {
    auto mode = parse_screenshot_capture_mode(text);
    ASSERT_TRUE(mode.ok()) << text;
    EXPECT_EQ(mode->kind, kind);
  }
  // A capital, a hyphen, a trailing blank and empty text are refused without trimming or case
  // folding, and the message gives the text back unchanged.
  for (const char* text : {"Region", "scroll-auto", "region ", ""}) {
    auto mode = parse_screenshot_capture_mode(text);
    ASSERT_FALSE(mode.ok()) << text;
    EXPECT_EQ(mode.error(), fmt::format("Unknown screenshot shortcut capture mode: {}", text));
  }
}

TEST(ShortcutActions, EqualityFiresOnAndNames) {
  EXPECT_EQ(ShortcutAction::output(OutputEngine::Ollama, OutputMode::Image),
            ShortcutAction::output(OutputEngine::Ollama, OutputMode::Image));
  EXPECT_NE(ShortcutAction::output(OutputEngine::Ollama, OutputMode::Image),
            ShortcutAction::output(OutputEngine::LlamaCpp, OutputMode::Image));
  EXPECT_NE(ShortcutAction::output(OutputEngine::Ollama, OutputMode::Image),
            ShortcutAction::output(OutputEngine::Ollama, OutputMode::ImagePath));
  // Engine and mode mean nothing outside the output action.
  ShortcutAction stray = ShortcutAction::of(Kind::TextPaste);
  // Equality may compare engine and mode for output actions alone; otherwise a leftover mode like
  // this one would make two text paste actions differ.
  stray.mode = OutputMode::OcrMarkdown;
  EXPECT_EQ(stray, ShortcutAction::of(Kind::TextPaste));

  for (Kind kind : {Kind::RegionScreenshot, Kind::AnnotatedScreenshot, Kind::MergeToggle, Kind::ScrollCaptureManual,
                    Kind::ScrollCaptureAuto, Kind::ScreenshotOutput, Kind::ToggleWindow, Kind::ClipboardCollection,
                    Kind::TextPaste, Kind::PathReference}) {
    const bool on_release = kind == Kind::MergeToggle || kind == Kind::ClipboardCollection;
    EXPECT_EQ(shortcut_action_fires_on_release(ShortcutAction::of(kind)), on_release);
  }
  EXPECT_EQ(shortcut_action_label(ShortcutAction::output(OutputEngine::LlamaCpp, OutputMode::OcrMarkdown)),
            "llama.cpp Markdown screenshot output");
}

TEST(ShortcutFailureMatch, FeatureReasonAndCanonicalText) {
  AppSettings s = all_switched_on("ollama");
  // A scroll kind can come from the main shortcut or from the scroll capture one, so the kind
  // alone does not name the feature. With this mode the automatic binding on Super+Alt+C is
  // reported as screenshot, while the manual one on Super+Alt+S is scroll_capture.
  s.screenshot_shortcut_capture_mode = "scroll_auto";
  s.path_ref_shortcut_enabled = false;  // switched off after its binding was built
  struct Case {
    ShortcutBinding binding;
    std::string error;
    RegistrationFailure expected;
  };
  // The error text decides the reason: "already registered" and "os error 1409" count as a
  // conflict in the mixed case used here, while other text, even "taken" or an empty message,
  // means unavailable. An action whose shortcut is switched off in the settings falls back to the
  // plain name shortcut, as the file reference does.
  const Case cases[] = {
      {{sc("Super+Alt+C"), ShortcutAction::of(Kind::ScrollCaptureAuto)}, "Shortcut ALREADY Registered",
       {"alt+super+KeyC", "screenshot", ShortcutFailureReason::Conflict}},
      {{sc("Super+Alt+S"), ShortcutAction::of(Kind::ScrollCaptureManual)}, "grab failed (OS Error 1409)",
       {"alt+super+KeyS", "scroll_capture", ShortcutFailureReason::Conflict}},
      {{sc("Super+Alt+Shift+C"), ShortcutAction::of(Kind::ClipboardCollection)}, "no such key",
       {"shift+alt+super+KeyC", "clipboard_collection", ShortcutFailureReason::Unavailable}},
      {{sc("Super+Alt+P"), ShortcutAction::of(Kind::PathReference)}, "",
       {"alt+super+KeyP", "shortcut", ShortcutFailureReason::Unavailable}},
      {{sc("Super+Alt+3"), ShortcutAction::output(OutputEngine::Ollama, OutputMode::OcrMarkdown)}, "taken",
       {"alt+super+Digit3", "output_ocr_markdown", ShortcutFailureReason::Unavailable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.shortcut);
    EXPECT_EQ(match_shortcut_action(s, c.binding, c.error), c.expected);
  }
}

TEST(ShortcutFailureMatch, PlanNamesCarryTheSharedEngineName) {
  const AppSettings s;
  const ShortcutBinding llama{sc("Super+Alt+4"), ShortcutAction::output(OutputEngine::LlamaCpp, OutputMode::OcrPlaintext)};
  const ShortcutBinding local{sc("Super+Alt+1"), ShortcutAction::output(OutputEngine::Local, OutputMode::Image)};
  const ShortcutBinding paste{sc("Super+Shift+V"), ShortcutAction::of(Kind::TextPaste)};
  // Llama.cpp uses the Ollama profile, so its outputs carry the ollama prefix in plan names. The
  // prefix keeps the same mode of two profiles apart; an action outside the outputs, such as text
  // paste, has none.
  EXPECT_EQ(shortcut_binding_action_name(s, llama), "ollama.output_ocr_plaintext");
  EXPECT_EQ(shortcut_binding_action_name(s, local), "local.output_image");
  EXPECT_EQ(shortcut_binding_action_name(s, paste), "text_paste");
}

}  // namespace
}  // namespace tova
