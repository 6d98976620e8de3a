// The settings diagnosis as an AI client reads it: argument and category checks before the
// assistant's own switch, ten sections copied from the settings in force (or the defaults when the
// settings cannot be read), the AI-access view and the LAN status, and three issue rules that no
// category filter hides.

#include "ai_assistant/app_guide/diagnosis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/app_guide/categories.h"
#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/state/lock.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/lan_status.h"
#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace {

using tova::testing::ScratchDir;

// The messages are written out in full and not shared with the code under test, so a change of
// wording there fails these tests.
constexpr std::string_view kDenied =
    "AI permission denied for settings diagnosis. Enable 'Settings state diagnosis' in Tovaline > AI access.";
constexpr std::string_view kIssueOcr = "screenshot_copy_mode expects OCR text, but ocr_enabled is currently false.";
constexpr std::string_view kIssueCollection =
    "clipboard_collection_enabled is false: regular system copies will not be auto-collected unless triggered via "
    "shortcut or manual paste.";
constexpr std::string_view kIssueNotifications =
    "notification_system_enabled is false: individual event notification switches are muted by the master system "
    "notification toggle.";

// Arguments pass through the real parser, and the parse itself must succeed. An object with a
// repeated key therefore still reaches the diagnosis, which has to reject it itself.
json::Value diag_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// Returns the keys in stored order, so the comparisons below also fix the order of sections and
// members. A value that is not an object gives an empty list, which fails the comparison without a
// crash.
std::vector<std::string> diag_keys(const json::Value& v) {
  std::vector<std::string> keys;
  if (!v.is_object()) return keys;
  for (const auto& [key, value] : v.as_object()) keys.push_back(key);
  return keys;
}

// Gives the diagnosis all its sources under the test's control: configuration files in a scratch
// folder, API keys in an in-memory store, pinned application settings, and the automation and LAN
// states in a registry. Tests change one source and then call diagnose(), answer() or error_of().
class DiagnosisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, because the automation file written below and the assistant file written by the
    // tests belong in this folder.
    set_config_dir_override(config_.path());
    set_credential_store(store_);
    states_.manage(automation_);
    states_.manage(lan_);
    automation::Config access;
    access.ai_enabled = true;
    access.token = std::string(64, 'a');
    // Differs from the default of excluding private records, so the privacy test can tell that its
    // value comes from this file.
    access.record_filter.private_records = automation::PrivateRecordsMode::Redact;
    access.permissions = permissions_;
    // A fatal failure in SetUp keeps gtest from running the test body, so no test works without
    // its access settings.
    ASSERT_TRUE(automation::write_automation_config(access, config_.path()).ok());
    // Pinned settings take the place of settings.json; a test that wants the file to be read has
    // to clear the pin first.
    pin_settings(settings_);
  }
  // The pin, the credential store and the directory override live outside the fixture, so each
  // must be undone or it would leak into the next test.
  void TearDown() override {
    clear_pinned_settings();
    set_credential_store(nullptr);
    set_config_dir_override(std::nullopt);
  }

  // Replaces the whole file on each call. A test that never calls it runs with the assistant's
  // defaults.
  void write_assistant_file(std::string_view text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next call reads it.
    std::ofstream(config_.path() / "ai-assistant-settings.json", std::ios::binary) << text;
  }
  // Starts from the defaults each time and not from the last pin, so the rows of a case table
  // cannot influence each other.
  void pin(const std::function<void(AppSettings&)>& change) {
    AppSettings s = default_settings();
    change(s);
    pin_settings(s);
  }
  Result<json::Value> diagnose(std::string_view arguments) {
    return get_settings_diagnosis(automation::AppHandle{&states_, nullptr}, diag_json(arguments));
  }
  // For tests that expect success. An error is recorded as a failure and a null value comes back.
  json::Value answer(std::string_view arguments) {
    auto r = diagnose(arguments);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : json::Value();
  }
  // For tests that expect an error. An unexpected answer is returned as text behind "answered: ",
  // so the failed comparison shows what was answered.
  std::string error_of(std::string_view arguments) {
    auto r = diagnose(arguments);
    return r.ok() ? "answered: " + json::to_compact(*r) : r.error();
  }

  // Built by a lambda that is called at once, so the member can be const. SetUp saves it and the
  // AI-access test compares against it, and both must see the same grants.
  const automation::Permissions permissions_ = [] {
    automation::Permissions p;
    p.paste = true;
    return p;
  }();
  ScratchDir config_;
  AppSettings settings_ = default_settings();
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  // The registry shares these state objects with the fixture. A test may change lan_ after SetUp,
  // and the next diagnosis sees it.
  StateRegistry states_;
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  std::shared_ptr<LanSyncState> lan_ = std::make_shared<LanSyncState>();
};

// With the switch off, a bad argument still yields its own error and not the denial, which shows
// that the checks come first.
TEST_F(DiagnosisTest, ArgumentsAndCategoryAreCheckedBeforeTheSwitch) {
  write_assistant_file(R"({"allowSettingsDiagnosis":false})");
  // One input for each way to be wrong: an array or a string in place of an object, a category
  // that is not text, an unknown key, and a repeated key.
  for (std::string_view bad : {R"([])", R"("pdf")", R"({"category":3})", R"({"category":"pdf","extra":1})",
                               R"({"category":"pdf","category":"ocr"})"}) {
    SCOPED_TRACE(bad);
    // Only the prefix is fixed; the detail after it is left open.
    EXPECT_EQ(error_of(bad).rfind("Invalid arguments: ", 0), 0u) << error_of(bad);
  }
  // Categories are case-sensitive. The message lists twelve names although the answer has ten
  // sections, because "shortcuts" and "tags_and_rules" are further names that lead to existing
  // sections.
  EXPECT_EQ(error_of(R"({"category":"Shortcuts"})"),
            "Invalid category 'Shortcuts'. Expected one of: general, screenshot, ocr, collection, lan_sync, privacy, "
            "ai_access, shortcuts, data, pdf, tags_and_rules, notifications");
  // Only then the assistant's own switch; a null category counts as none.
  EXPECT_EQ(error_of(R"({"category":null})"), kDenied);
  EXPECT_EQ(error_of(R"({})"), kDenied);
}

// The diagnosis adds nothing to an error from the assistant's settings and does not fall back to
// defaults for it, unlike for unreadable application settings.
TEST_F(DiagnosisTest, AssistantSettingsErrorsComeUnchanged) {
  // The repeated key makes the content invalid, although the file can be read.
  write_assistant_file(R"({"enabled":true,"enabled":false})");
  EXPECT_EQ(error_of("{}"), "AI_ASSISTANT_SETTINGS_INVALID");
  // The file has to go first, since a directory cannot be created under a name that is taken. A
  // directory in its place then exists but cannot be read as a file, which gives the read error
  // instead of the invalid one.
  std::filesystem::remove(config_.path() / "ai-assistant-settings.json");
  std::filesystem::create_directory(config_.path() / "ai-assistant-settings.json");
  EXPECT_EQ(error_of("{}"), "AI_ASSISTANT_SETTINGS_READ_FAILED");
}

TEST_F(DiagnosisTest, AnswerHasItsFixedHeadAndTenSectionsInOrder) {
  // No assistant file: the defaults allow the diagnosis.
  const json::Value out = answer("{}");
  // The order is part of the check: status, redaction mark and note come before the issues and the
  // switches.
  EXPECT_EQ(diag_keys(out), (std::vector<std::string>{"status", "redacted", "note", "potentialIssues", "switches"}));
  EXPECT_EQ(json::to_compact(*out.as_object().find("status")), R"("ok")");
  EXPECT_EQ(json::to_compact(*out.as_object().find("redacted")), "true");
  EXPECT_EQ(out.as_object().find("note")->as_string(),
            "Contains only non-sensitive boolean/enum switch states; paths, keys, tokens, hosts, and user content "
            "are excluded.");
  const json::Value& switches = *out.as_object().find("switches");
  EXPECT_EQ(diag_keys(switches), (std::vector<std::string>{"general", "screenshot", "ocr", "collection", "lan_sync",
                                                         "privacy", "ai_access", "notifications", "data", "pdf"}));
  // Looks into the answer by reference, so it may only be used while `out` is alive.
  const auto section_keys = [&](std::string_view name) { return diag_keys(*switches.as_object().find(name)); };
  EXPECT_EQ(section_keys("general"),
            (std::vector<std::string>{"language", "theme", "startupPage", "launchAtStartup", "hideToTrayOnStartup",
                                      "autoSwitchWorkspace", "autoSwitchWorkspaceBackground", "showTooltips"}));
  EXPECT_EQ(section_keys("screenshot"),
            (std::vector<std::string>{"screenshotShortcutEnabled", "screenshotCaptureMode", "screenshotCopyMode",
                                      "annotateShortcutEnabled", "mergeShortcutEnabled",
                                      "scrollCaptureShortcutEnabled", "scrollCaptureMode", "freezeOnScreenshot",
                                      "hideOnScreenshot", "enableTallImageSegment", "recordingSources"}));
  EXPECT_EQ(section_keys("ocr"), (std::vector<std::string>{"ocrEnabled", "ocrEngine", "hasRemoteModelSelected",
                                                           "localReadingOrder", "localTextFormat", "autoOcrOnPaste",
                                                           "autoOcrOnReceive", "promptPreset"}));
  EXPECT_EQ(section_keys("lan_sync"),
            (std::vector<std::string>{"connectionState", "connectedPeerCount", "intervalSeconds", "sharedWorkspaces",
                                      "sendSelection", "receivePreferences"}));
  EXPECT_EQ(section_keys("privacy"),
            (std::vector<std::string>{"screenshotPrivacyMode", "clipboardPrivacyMode", "displayMode",
                                      "localModelEnabled", "combineRules", "aiPrivateRecordAccess"}));
  EXPECT_EQ(section_keys("ai_access"),
            (std::vector<std::string>{"externalMcpEnabled", "externalMcpRunning", "builtinProvider",
                                      "builtinHasApiKey", "builtinModel", "builtinEnabled", "builtinThinkingEnabled",
                                      "permissions", "restrictFileAccess"}));
  EXPECT_EQ(section_keys("pdf"), (std::vector<std::string>{"defaultDpi", "exportFormat"}));
}

// Each member reads its own setting: changing that setting alone changes that member alone.
TEST_F(DiagnosisTest, MembersFollowTheirOwnSettings) {
  // `expected` is compact JSON, so text values carry their quotes while numbers and booleans do
  // not.
  struct Case {
    std::string name;
    std::function<void(AppSettings&)> change;
    std::string section;
    std::string member;
    std::string expected;
  };
  // Some rows pin more than a plain copy. "hideOnScreenshot" follows the macOS setting, and
  // flipping the plain one has no effect. A model name made of spaces counts as none, while a
  // llama.cpp model counts as a selected remote model. For grouped members such as
  // "recordingSources" the whole object is compared, so a change that spilled into a neighbouring
  // flag would show.
  const std::vector<Case> cases = {
      {"theme", [](AppSettings& s) { s.theme = "dark"; }, "general", "theme", R"("dark")"},
      {"startup page", [](AppSettings& s) { s.startup_page = "paste"; }, "general", "startupPage", R"("paste")"},
      {"tooltips", [](AppSettings& s) { s.show_tooltips = false; }, "general", "showTooltips", "false"},
      {"copy mode", [](AppSettings& s) { s.screenshot_copy_mode = "ocr_markdown"; }, "screenshot",
       "screenshotCopyMode", R"("ocr_markdown")"},
      {"macOS hide", [](AppSettings& s) { s.macos_hide_on_screenshot = true; }, "screenshot", "hideOnScreenshot",
       "true"},
      {"plain hide ignored", [](AppSettings& s) { s.hide_on_screenshot = !s.hide_on_screenshot; }, "screenshot",
       "hideOnScreenshot", "false"},
      {"segment", [](AppSettings& s) { s.enable_segment = false; }, "screenshot", "enableTallImageSegment", "false"},
      {"sources", [](AppSettings& s) { s.recording_sources.path_reference = true; }, "screenshot",
       "recordingSources", R"({"screenshot":true,"paste":false,"pathReference":true,"clipboard":false})"},
      {"blank model", [](AppSettings& s) { s.selected_model = "   "; }, "ocr", "hasRemoteModelSelected", "false"},
      {"llama model", [](AppSettings& s) { s.llama_cpp_model = "m.gguf"; }, "ocr", "hasRemoteModelSelected", "true"},
      {"reading order", [](AppSettings& s) { s.local_ocr_reading_order = LocalOcrReadingOrder::MultiColumn; }, "ocr",
       "localReadingOrder", R"("multi_column")"},
      {"text format", [](AppSettings& s) { s.local_ocr_text_format = LocalOcrTextFormat::SingleLine; }, "ocr",
       "localTextFormat", R"("single_line")"},
      {"preset", [](AppSettings& s) { s.ocr_prompt_preset = "table"; }, "ocr", "promptPreset", R"("table")"},
      {"path ref backup", [](AppSettings& s) { s.path_ref_also_backup = true; }, "collection", "pathRefAlsoBackup",
       "true"},
      {"receive badges", [](AppSettings& s) { s.lan_sync_keep_received_badges = false; }, "lan_sync",
       "receivePreferences",
       R"({"copyReceivedImagePaths":false,"copyReceivedPastePaths":false,"copyReceivedFilePaths":false,)"
       R"("receiveSoundEnabled":false,"keepReceivedBadges":false})"},
      {"privacy mode", [](AppSettings& s) { s.privacy_management.clipboard_mode = "mask"; }, "privacy",
       "clipboardPrivacyMode", R"("mask")"},
      {"notify path ref", [](AppSettings& s) { s.notify_path_ref = false; }, "notifications", "notifyPathRef",
       "false"},
      {"paste limit", [](AppSettings& s) { s.enable_text_paste_history_limit = true; }, "data", "enableMaxPasteCount",
       "true"},
      {"dpi", [](AppSettings& s) { s.pdf_default_dpi = 150; }, "pdf", "defaultDpi", "150"},
      {"export format", [](AppSettings& s) { s.pdf_export_preset.format = "markdown"; }, "pdf", "exportFormat",
       R"("markdown")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pins defaults plus this one change before asking again, so the value found below comes from
    // the row's own setting.
    pin(c.change);
    const json::Value out = answer("{}");
    const json::Value* section = out.as_object().find("switches")->as_object().find(c.section);
    // Stops before the null pointer is used when a section or member is missing or has been
    // renamed.
    ASSERT_NE(section, nullptr);
    const json::Value* member = section->as_object().find(c.member);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(json::to_compact(*member), c.expected);
  }
}

// Each issue depends on the settings alone. The order is OCR, collection, notifications, whatever
// the category.
TEST_F(DiagnosisTest, IssueRulesInOrderAndNeverFiltered) {
  struct Case {
    std::string name;
    std::function<void(AppSettings&)> change;
    std::vector<std::string_view> issues;
  };
  // Turns on the two switches that would raise issues by themselves, so a case built on it shows
  // the effect of the settings it changes afterwards. OCR is not set here: those cases rely on its
  // default being on.
  const auto quiet = [](AppSettings& s) {
    s.clipboard_collection_enabled = true;
    s.notification_system_enabled = true;
  };
  // The OCR issue needs two things at once: OCR off and a copy mode that wants text. With "image"
  // it stays away, and so it does with OCR on. The notification issue needs the master switch off
  // while an event switch is still on, and the path reference switch alone does not count. The
  // last case skips `quiet` and raises all three.
  const std::vector<Case> cases = {
      {"all satisfied", quiet, {}},
      {"ocr off with markdown copy",
       [&](AppSettings& s) {
         quiet(s);
         s.ocr_enabled = false;
         s.screenshot_copy_mode = "ocr_markdown";
       },
       {kIssueOcr}},
      {"ocr off with image copy",
       [&](AppSettings& s) {
         quiet(s);
         s.ocr_enabled = false;
         s.screenshot_copy_mode = "image";
       },
       {}},
      {"ocr on with plaintext copy",
       [&](AppSettings& s) {
         quiet(s);
         s.screenshot_copy_mode = "ocr_plaintext";
       },
       {}},
      {"notifications muted, only path ref on",
       [&](AppSettings& s) {
         quiet(s);
         s.notification_system_enabled = false;
         s.notify_screenshot = s.notify_ocr_done = s.notify_text_paste = false;
         s.notify_path_ref = true;
       },
       {}},
      {"all three",
       [](AppSettings& s) {
         s.ocr_enabled = false;
         s.screenshot_copy_mode = "ocr_plaintext";
         s.clipboard_collection_enabled = false;
         s.notification_system_enabled = false;
         s.notify_ocr_done = true;
       },
       {kIssueOcr, kIssueCollection, kIssueNotifications}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pin(c.change);
    // Asks once without a filter and once for "pdf", a category none of the issues belongs to, so
    // a filter that also cut the issues would be noticed.
    for (std::string_view args : {R"({})", R"({"category":"pdf"})"}) {
      const json::Value out = answer(args);
      const json::Value& issues = *out.as_object().find("potentialIssues");
      ASSERT_TRUE(issues.is_array());
      // The views point into `out`, so the comparison has to happen inside this iteration.
      std::vector<std::string_view> got;
      for (const json::Value& v : issues.as_array()) got.push_back(v.as_string());
      EXPECT_EQ(got, c.issues) << args;
    }
  }
}

// Two of the categories are not sections of their own: "shortcuts" is answered with the screenshot
// section and "tags_and_rules" with the collection section.
TEST_F(DiagnosisTest, CategorySelectsOneSection) {
  struct Case {
    std::string category;
    std::string section;
  };
  for (const Case& c : {Case{"shortcuts", "screenshot"}, Case{"tags_and_rules", "collection"},
                        Case{"lan_sync", "lan_sync"}, Case{"pdf", "pdf"}, Case{"general", "general"}}) {
    SCOPED_TRACE(c.category);
    const json::Value out = answer(R"({"category":")" + c.category + R"("})");
    // The vector holds a single name, so the test also fails if further sections come along with
    // the right one.
    EXPECT_EQ(diag_keys(*out.as_object().find("switches")), std::vector<std::string>{c.section});
  }
}

// Unreadable application settings do not fail the diagnosis. It answers from the defaults instead.
TEST_F(DiagnosisTest, UnreadableSettingsAnswerWithDefaults) {
  // Both steps are needed: the pin from SetUp would hide the file, and a cached copy from an
  // earlier read could do the same.
  clear_pinned_settings();
  clear_settings_file_cache();
  // A directory named settings.json makes the read fail while the path exists, which is a
  // different case from a missing file.
  std::filesystem::create_directory(config_.path() / "settings.json");
  const json::Value out = answer(R"({"category":"general"})");
  const json::Value& general = *out.as_object().find("switches")->as_object().find("general");
  EXPECT_EQ(json::to_compact(*general.as_object().find("theme")), "\"" + default_settings().theme + "\"");
  EXPECT_EQ(json::to_compact(*general.as_object().find("startupPage")), "\"" + default_settings().startup_page + "\"");
  // Drops whatever this test left in the cache, so that later tests do not start from it.
  clear_settings_file_cache();
}

// Checks the peer count, the connection values and the two scope objects against a status set by
// hand.
TEST_F(DiagnosisTest, LanSectionCountsOtherPeersOnly) {
  lan_sync::LanSyncStatus status;
  status.state = std::string(lan_sync::kLanStateConnected);
  status.interval_seconds = 9;
  status.local_peer_id = "me";
  // The list includes this device itself, "me". With that id known as the local one, three entries
  // count as 2 connected peers.
  status.peers = {{"me", "This laptop"}, {"pa", "Desk"}, {"pb", "Phone"}};
  // One flag for each of the two scope objects below. All others stay at their default, so exactly
  // one member of each should read true.
  status.scope.paste_text = true;
  status.scope.selection.tags_enabled = true;
  // Installs a new handle with a copy of the status. Later changes to the local `status` have no
  // effect until another handle is set.
  lan_->status = std::make_shared<lan_sync::LanSyncStatusHandle>(status);
  // Runs a new diagnosis on each call, so the same lambda also reads the status that is swapped in
  // further down.
  const auto lan_member = [&](std::string_view member) {
    const json::Value out = answer(R"({"category":"lan_sync"})");
    return json::to_compact(*out.as_object().find("switches")->as_object().find("lan_sync")->as_object().find(member));
  };
  EXPECT_EQ(lan_member("connectionState"), R"("connected")");
  EXPECT_EQ(lan_member("connectedPeerCount"), "2");
  EXPECT_EQ(lan_member("intervalSeconds"), "9");
  EXPECT_EQ(lan_member("sharedWorkspaces"),
            R"({"images":false,"ocr":false,"paste":false,"pasteText":true,"pasteImages":false,"files":false})");
  EXPECT_EQ(lan_member("sendSelection"),
            R"({"markedOnly":false,"includeExisting":false,"favorites":false,"pins":false,"groups":false,)"
            R"("tagsEnabled":true,"notes":false})");
  // Without a local id every listed peer counts; no peer or device name is ever reported.
  status.local_peer_id.reset();
  // The reset id takes effect only through this new handle. With nothing to match, no entry is
  // left out and the count rises from 2 to 3.
  lan_->status = std::make_shared<lan_sync::LanSyncStatusHandle>(status);
  EXPECT_EQ(lan_member("connectedPeerCount"), "3");
  // Searches the full answer, not only the LAN section, for a device name from the list.
  EXPECT_EQ(json::to_compact(answer("{}")).find("Desk"), std::string::npos);
}

// The section tells whether a key exists and never what it is. The other members come from the
// automation file, the assistant file and the credential store.
TEST_F(DiagnosisTest, AiAccessSectionNeverCarriesTheKey) {
  const std::string key = "sk-diagnosis-secret-0123456789";
  // The key is stored under the lower-case id, while the settings file names the provider with
  // spaces and capitals. The key is only found if the name is trimmed and lowered first.
  ASSERT_TRUE(store_->store("deepseek", key).ok());
  write_assistant_file(R"({"activeProvider":" DeepSeek ","providers":{"deepseek":{"model":"deepseek-v4-pro",)"
                       R"("thinkingEnabled":false}}})");
  const json::Value out = answer(R"({"category":"ai_access"})");
  const std::string text = json::to_compact(out);
  // Searched in the text of the whole answer. The second search, for the prefix alone, also
  // catches a key that was shortened or masked after its first characters.
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(text.find("sk-"), std::string::npos);
  const json::Value& section = *out.as_object().find("switches")->as_object().find("ai_access");
  const auto member = [&](std::string_view m) { return json::to_compact(*section.as_object().find(m)); };
  // Enabled and running are separate facts: the first comes from the file saved in SetUp, the
  // second is false because no endpoint was started here.
  EXPECT_EQ(member("externalMcpEnabled"), "true");
  EXPECT_EQ(member("externalMcpRunning"), "false");
  EXPECT_EQ(member("builtinProvider"), R"("deepseek")");
  EXPECT_EQ(member("builtinHasApiKey"), "true");
  EXPECT_EQ(member("builtinModel"), R"("deepseek-v4-pro")");
  // The assistant file does not mention "enabled", so true here comes from the default together
  // with the stored key.
  EXPECT_EQ(member("builtinEnabled"), "true");
  EXPECT_EQ(member("builtinThinkingEnabled"), "false");
  // Compared with the serialized fixture grants, so the section must report the saved permissions
  // and not a default set.
  EXPECT_EQ(member("permissions"), json::to_compact(automation::serialize_permissions(permissions_)));
  // The private-record choice of the AI-access filter, reported under privacy.
  const json::Value all = answer(R"({"category":"privacy"})");
  EXPECT_EQ(json::to_compact(*all.as_object().find("switches")->as_object().find("privacy")->as_object().find(
                "aiPrivateRecordAccess")),
            R"("redact")");
  // Without a key the assistant is reported off and keyless.
  ASSERT_TRUE(store_->remove("deepseek").ok());
  const json::Value keyless = answer(R"({"category":"ai_access"})");
  const json::Value& s2 = *keyless.as_object().find("switches")->as_object().find("ai_access");
  EXPECT_EQ(json::to_compact(*s2.as_object().find("builtinHasApiKey")), "false");
  EXPECT_EQ(json::to_compact(*s2.as_object().find("builtinEnabled")), "false");
}

}  // namespace
}  // namespace tova::ai_assistant
