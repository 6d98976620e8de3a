// Saving: the ordered checks of persist_settings, the atomic write, and the save command's
// preserved keys and follow-up hooks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "core/fs_util.h"
#include "commands/managed_state.h"
#include "settings/settings.h"
#include "settings/settings_fixture.h"

namespace tova {
namespace {

using testing::read_file;
using testing::SettingsHomeTest;
using testing::write_file;

// Every test here starts from a valid settings.json whose theme is "saved" and which has already
// been loaded. A test changes a copy of the current record, passes it to persist_settings, then
// checks both sides: the file's bytes against original_, and the record that current_settings()
// returns.
class PersistTest : public SettingsHomeTest {
 protected:
  // A saved file with one non-default value, loaded once so that the caches are filled.
  void SetUp() override {
    // The base step comes first because it points HOME at the scratch folder and drops any
    // directory override. Without it current_settings() below would look in the real home folder.
    SettingsHomeTest::SetUp();
    AppSettings s = default_settings();
    s.theme = "saved";
    write_settings(settings_record_serialize_pretty(s));
    // Read back from disk, so later comparisons are byte for byte against what the file really
    // held.
    original_ = read_settings();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
    // a loaded record.
    ASSERT_TRUE(current_settings().ok());
  }
  std::string original_;
};

// Each row breaks one rule on a copy of a valid record. A refusal must give the exact error text
// and leave the file, the cached record and the privacy generation as they were.
TEST_F(PersistTest, EachRefusalLeavesTheFileUntouched) {
  struct Case {
    const char* name;
    // Edits the copy in place, after the loop has already changed its theme.
    std::function<void(AppSettings&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"display mode", [](AppSettings& s) { s.privacy_management.display_mode = "Full"; },
       "privacy_invalid_mode"},
      {"screenshot mode", [](AppSettings& s) { s.privacy_management.screenshot_mode = "on"; },
       "privacy_invalid_mode"},
      {"clipboard mode", [](AppSettings& s) { s.privacy_management.clipboard_mode = ""; },
       "privacy_invalid_mode"},
      {"mode before speed",
       [](AppSettings& s) {
         // Two fields are invalid at once. The privacy error is the expected one, which fixes the
         // order: privacy modes are checked before the scroll speed.
         s.privacy_management.display_mode = "x";
         s.scroll_capture_auto_scroll_speed = "x";
       },
       "privacy_invalid_mode"},
      {"provider", [](AppSettings& s) { s.privacy_management.model_provider = "other"; },
       "privacy_model_invalid_provider"},
      {"no categories",
       [](AppSettings& s) { s.privacy_management.model_categories.morwenda_guard.clear(); },
       "privacy_model_invalid_categories"},
      {"eleven categories",
       [](AppSettings& s) { s.privacy_management.model_categories.morwenda_guard.push_back("url"); },
       "privacy_model_invalid_categories"},
      {"repeated category",
       [](AppSettings& s) { s.privacy_management.model_categories.morwenda_guard = {"url", "url"}; },
       "privacy_model_invalid_categories"},
      {"unknown category",
       [](AppSettings& s) { s.privacy_management.model_categories.morwenda_guard = {"account_number"}; },
       "privacy_model_invalid_categories"},
      {"bad rule",
       [](AppSettings& s) { s.privacy_management.custom_regex_rules = {{"r", "n", "(", false}}; },
       "privacy_invalid_regex_rules"},
      {"bad override",
       [](AppSettings& s) {
         // The pattern "x" is a valid regex, so it is the unknown built-in id that gets this
         // override refused.
         s.privacy_management.builtin_regex_overrides = {{"builtin:nope", "", "x", false}};
       },
       "privacy_invalid_regex_rules"},
      {"image limit 0", [](AppSettings& s) { s.text_paste_max_image_mb = 0; },
       "图片大小限制必须在 1–512 MiB 之间"},
      {"image limit 513", [](AppSettings& s) { s.text_paste_max_image_mb = 513; },
       "图片大小限制必须在 1–512 MiB 之间"},
      {"capture mode", [](AppSettings& s) { s.screenshot_shortcut_capture_mode = "Region"; },
       "未知的主截图快捷键捕获方式：Region"},
      {"scroll mode", [](AppSettings& s) { s.scroll_capture_shortcut_mode = "auto "; },
       "未知的滚动截图快捷键模式：auto "},
      {"scroll speed", [](AppSettings& s) { s.scroll_capture_auto_scroll_speed = "turbo"; },
       "未知的自动滚动截图速度：turbo"},
      {"diagnostics 0", [](AppSettings& s) { s.capture_diagnostics_retention_days = 0; },
       "诊断日志保留天数必须在 1 到 365 天之间"},
      {"diagnostics 366", [](AppSettings& s) { s.capture_diagnostics_retention_days = 366; },
       "诊断日志保留天数必须在 1 到 365 天之间"},
      {"retention mode", [](AppSettings& s) { s.history_retention_mode = "delete"; },
       "历史处置方式必须是 keep 或 archive"},
      {"archive days", [](AppSettings& s) { s.history_archive_days = 366; },
       "历史归档天数必须在 1 到 365 之间"},
      {"history count", [](AppSettings& s) { s.max_history_count = 0; },
       "图片处理历史条数必须在 1 到 5000 之间"},
      {"paste limit", [](AppSettings& s) { s.text_paste_history_limit = 5001; },
       "粘贴内容历史条数必须在 1 到 5000 之间"},
      {"path limit", [](AppSettings& s) { s.path_ref_history_limit = 10001; },
       "文件引用历史条数必须在 1 到 10000 之间"},
      {"toolbar nine ids",
       [](AppSettings& s) { s.record_toolbar_preferences.ocr.order.pop_back(); },
       "记录工具栏设置无效，请恢复默认后重试"},
      {"toolbar repeat",
       [](AppSettings& s) { s.record_toolbar_preferences.paste.order.back() = "pin"; },
       "记录工具栏设置无效，请恢复默认后重试"},
      {"toolbar hidden repeat",
       [](AppSettings& s) { s.record_toolbar_preferences.path_ref.hidden = {"pin", "pin"}; },
       "记录工具栏设置无效，请恢复默认后重试"},
      {"selection hidden",
       [](AppSettings& s) { s.record_toolbar_preferences.selection.hidden = {"note-view"}; },
       "记录工具栏设置无效，请恢复默认后重试"},
  };
  // Taken once before the loop and compared once after it, so a single refused save that advanced
  // the counter would show.
  const auto generation = privacy_settings_generation();
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's bad value from reaching the next and causing the
    // wrong error there.
    AppSettings s = current_settings().value();
    // A valid change beside the bad one. If a refused save got through to the file or the cache,
    // "changed" would appear in place of "saved".
    s.theme = "changed";
    c.change(s);
    auto r = persist_settings(s);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(read_settings(), original_) << c.name;
    // The file check alone would miss a record that was refused but had already replaced the
    // cached one.
    EXPECT_EQ(current_settings()->theme, "saved") << c.name;
  }
  EXPECT_EQ(privacy_settings_generation(), generation);
}

// settings.json is read at every start: a record whose file would exceed 4 MiB is refused.
TEST_F(PersistTest, ARecordTooLargeIsRefusedAndNothingChanges) {
  AppSettings s = current_settings().value();
  s.theme = "changed";
  // The prompt alone takes up the whole 4194304 bytes, so the other keys and the JSON punctuation
  // are certain to push the record over the limit.
  s.custom_prompt.assign(kMaxSettingsFileBytes, 'x');
  auto r = persist_settings(s);
  ASSERT_FALSE(r.ok());
  // The size in the message is that of the serialized text, not of the prompt, so the expected
  // number comes from the same serializer.
  EXPECT_EQ(r.error(), fmt::format("设置记录过大（{} 字节），不能超过 4194304 字节",
                                   settings_record_serialize_pretty(s).size()));
  EXPECT_EQ(read_settings(), original_);
  EXPECT_EQ(current_settings()->theme, "saved");
  // Somewhat smaller, it saves and reads back.
  s.custom_prompt.assign(kMaxSettingsFileBytes - 16384, 'x');
  // 4194304 - 16384 leaves 4177920 bytes of prompt and 16 KiB for the rest of the record, enough
  // to stay under the limit.
  ASSERT_TRUE(persist_settings(s).ok());
  EXPECT_EQ(current_settings().value(), s);
}

// Values at the ends of their ranges are accepted: the first save uses upper limits such as 512
// MiB and 365 days, the second the lower limit 1 for both.
TEST_F(PersistTest, BoundaryValuesPass) {
  AppSettings s = current_settings().value();
  s.text_paste_max_image_mb = 512;
  s.capture_diagnostics_retention_days = 365;
  s.history_retention_mode = "keep";
  s.path_ref_history_limit = 10000;
  auto cats = default_privacy_model_categories();
  // The full category list in reverse order must pass as well: repeats, unknown names and a wrong
  // count are refused, the order is not.
  std::reverse(cats.begin(), cats.end());
  s.privacy_management.model_categories.morwenda_guard = cats;
  s.record_toolbar_preferences.ocr.hidden.clear();
  ASSERT_TRUE(persist_settings(s).ok());
  s.text_paste_max_image_mb = 1;
  s.capture_diagnostics_retention_days = 1;
  // One category is the smallest list that passes, since a cleared list is refused.
  s.privacy_management.model_categories.morwenda_guard = {"secret"};
  ASSERT_TRUE(persist_settings(s).ok());
  // Compares against the second save only. The first one is checked just by its success.
  EXPECT_EQ(current_settings().value(), s);
}

TEST_F(PersistTest, SuccessWritesClearsThePinAndRefreshesPrivacyState) {
  AppSettings pinned = current_settings().value();
  pinned.theme = "pinned";
  // A pinned record hides the file, so the save below has to remove the pin or its own result
  // would not be visible.
  pin_settings(pinned);
  EXPECT_EQ(current_settings()->theme, "pinned");

  AppSettings s = current_settings().value();
  s.theme = "new";
  s.privacy_management.display_mode = "partial";
  s.privacy_management.custom_regex_rules = {{"card", "卡号", "\\d{16}", true}};
  // Read just before the save, because the checks below need the exact step of one and not merely
  // a different value.
  const auto generation = privacy_settings_generation();
  ASSERT_TRUE(persist_settings(s).ok());
  EXPECT_FALSE(has_pinned_settings());
  EXPECT_EQ(read_settings(), settings_record_serialize_pretty(s));
  EXPECT_EQ(privacy_settings_generation(), generation + 1);
  EXPECT_EQ(current_privacy_settings().settings, s.privacy_management);
  EXPECT_EQ(current_privacy_settings().generation, generation + 1);
  const auto snapshot = privacy_settings_snapshot();
  EXPECT_EQ(snapshot.settings, s.privacy_management);
  // Fatal on null, because the next lines dereference the rules.
  ASSERT_NE(snapshot.rules, nullptr);
  ASSERT_EQ(snapshot.rules->custom_rules.size(), 1u);
  EXPECT_EQ(snapshot.rules->custom_rules[0].id, "card");
  {
    // The guard lives only inside these braces, so it is released before the next save publishes
    // to the same state.
    auto guard = read_privacy_settings_cache();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(guard->settings(), s.privacy_management);
    // Compares pointers: the guard and the snapshot must share one published rule set, not two
    // equal copies.
    EXPECT_EQ(guard->rules(), snapshot.rules);
    EXPECT_EQ(guard->generation(), generation + 1);
  }
  EXPECT_EQ(current_settings().value(), s);
  // A save that leaves the privacy part as it was keeps the generation and the published rules.
  s.theme = "newer";
  ASSERT_TRUE(persist_settings(s).ok());
  EXPECT_EQ(privacy_settings_generation(), generation + 1);
  // Pointer equality again. An unchanged privacy part must not even rebuild the rules, which equal
  // contents would not reveal.
  EXPECT_EQ(privacy_settings_snapshot().rules, snapshot.rules);
  struct stat st {};
  ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PersistTest, WriteFailureReturnsTheSystemTextAndKeepsCaches) {
  write_file(home_.path() / "plain-file", "x");
  // The override runs through a regular file, so no directory can be created or opened below it.
  // The record itself is valid, which leaves the write as the only step that can fail.
  set_config_dir_override(home_.path() / "plain-file" / "dir");
  AppSettings s = default_settings();
  auto r = persist_settings(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  set_config_dir_override(std::nullopt);
  // read_settings() goes to the scratch home path whatever the override says, so this looks at the
  // file the failed save must not have touched.
  EXPECT_EQ(read_settings(), original_);
}

// Three readers load without pause while one writer saves twenty times. A half-written file would
// show up as a failed load or as a theme that nobody saved.
TEST_F(PersistTest, ReadersDuringSavesSeeWholeRecords) {
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto s = current_settings();
        // Calling rfind with position 0 tests the prefix only, so "saved" and "save-0" to
        // "save-19" count as good and everything else as bad.
        if (!s || (s->theme != "saved" && s->theme.rfind("save-", 0) != 0)) ++bad;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // The lock spans the read, the change and the save, so another writer holding it could not
    // slip in between and lose its update.
    std::lock_guard lock(settings_write_lock());
    AppSettings s = current_settings().value();
    s.theme = "save-" + std::to_string(i);
    ASSERT_TRUE(persist_settings(s).ok());
  }
  // The readers loop until this flag is set, so it must come before the joins or they would never
  // return.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(current_settings()->theme, "save-19");
}

TEST(AtomicWrite, StepsAndFailures) {
  testing::ScratchDir dir;
  // Neither "a" nor "b" exists yet, so the write has to create both, and the mode checks below
  // cover what it created.
  const auto target = dir.path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(atomic_write_file(target, "one", "settings.json").ok());
  EXPECT_EQ(read_file(target), "one");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A leftover temporary file of the same name: the write fails, the target keeps its content,
  // the leftover is removed and the next write takes the next sequence value.
  const auto next = next_atomic_write_sequence() + 1;
  const auto leftover =
      target.parent_path() / fmt::format(".settings.json.{}.{}.tmp", ::getpid(), next);
  write_file(leftover, "stale");
  auto r = atomic_write_file(target, "two", "settings.json");
  ASSERT_FALSE(r.ok());
  // This error means the temporary file is created exclusively: an existing one is never reused or
  // written over.
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(target), "one");
  EXPECT_FALSE(std::filesystem::exists(leftover));
  // The same call now succeeds because the failed attempt used up its sequence value and the name
  // no longer collides.
  ASSERT_TRUE(atomic_write_file(target, "two", "settings.json").ok());
  EXPECT_EQ(read_file(target), "two");

  // A failed rename leaves nothing behind.
  const auto blocked = dir.path() / "blocked";
  // A directory stands where the target file should go. The temporary file can be written beside
  // it, but a rename of a file onto a directory fails.
  std::filesystem::create_directories(blocked / "inner");
  r = atomic_write_file(blocked, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  // Temporary files are placed in the target's own parent folder, so this folder is where one
  // would have been left.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// The save command's steps after decoding.
class SaveTest : public PersistTest {
 protected:
  // Counts what each hook was asked to do, so a test can tell a step that was skipped from one
  // that ran twice.
  struct Calls {
    int shortcuts = 0, clipboard = 0, frozen = 0, locks = 0, unlocks = 0;
    std::vector<std::string> failures;
  };
  // The hooks are process-wide and capture this fixture. The base TearDown resets them before the
  // members they point to are destroyed.
  void install_hooks(bool shortcut_fails = false) {
    SettingsHooks h;
    h.lock_shortcut_registry = [this](StateRegistry&) {
      ++calls_.locks;
      // A shared_ptr with a custom deleter runs it even for a null pointer, so unlocks rises when
      // the save command lets go of its last copy.
      return std::shared_ptr<void>(nullptr, [this](void*) { ++calls_.unlocks; });
    };
    h.apply_global_shortcuts = [this, shortcut_fails](StateRegistry&, const AppSettings&) -> Status<> {
      ++calls_.shortcuts;
      if (shortcut_fails) return err("Super+Alt+C is taken");
      return ok_status();
    };
    h.apply_clipboard_collection_enabled = [this](StateRegistry&, const AppSettings&) { ++calls_.clipboard; };
    h.apply_frozen_capture_settings = [this](StateRegistry&, const AppSettings&) { ++calls_.frozen; };
    h.record_command_failure = [this](AppDiagnosticOperation, std::string_view e, std::uint64_t) {
      // The text arrives as a view, so it is stored as a string of its own that outlives the call.
      calls_.failures.emplace_back(e);
    };
    set_settings_hooks(h);
  }
  StateRegistry states_;
  Calls calls_;
};

// The interface's copy may be stale for settings that are changed elsewhere. Those keys are taken
// from the current record, while the others, such as the theme, are saved as sent.
TEST_F(SaveTest, PreservedKeysComeFromTheCurrentRecord) {
  install_hooks();
  AppSettings ui = current_settings().value();
  ui.screenshot_shortcut = "F1";
  ui.text_paste_shortcut_enabled = false;
  ui.clipboard_collection_enabled = false;
  // 99 days is within the allowed 1 to 365, so the 14 seen after the save comes from the preserved
  // value and not from a refusal.
  ui.capture_diagnostics_retention_days = 99;
  ui.local_screenshot_output_shortcuts.image = "F2";
  ui.clipboard_collection_text = false;
  ui.scroll_capture_auto_scroll_speed = "fast";
  ui.theme = "ui";
  ASSERT_TRUE(save_settings_record(states_, ui).ok());
  const AppSettings saved = current_settings().value();
  EXPECT_EQ(saved.screenshot_shortcut, "Super+Alt+C");
  EXPECT_TRUE(saved.text_paste_shortcut_enabled);
  EXPECT_TRUE(saved.clipboard_collection_enabled);
  EXPECT_EQ(saved.capture_diagnostics_retention_days, 14u);
  EXPECT_EQ(saved.local_screenshot_output_shortcuts.image, "Super+Alt+1");
  EXPECT_FALSE(saved.clipboard_collection_text);
  EXPECT_EQ(saved.scroll_capture_auto_scroll_speed, "fast");
  EXPECT_EQ(saved.theme, "ui");
  // Nothing about the OCR engine changed: no re-registration; the others run on every save.
  EXPECT_EQ(calls_.shortcuts, 0);
  EXPECT_EQ(calls_.clipboard, 1);
  EXPECT_EQ(calls_.frozen, 1);
  EXPECT_EQ(calls_.locks, 1);
  // The registry lock must have been released by the time the save returns.
  EXPECT_EQ(calls_.unlocks, 1);
}

TEST_F(SaveTest, CopyModeNormalisationAndShortcutReRegistration) {
  install_hooks(/*shortcut_fails=*/true);
  AppSettings ui = current_settings().value();
  // With the engine in use here this mode is not kept: the save succeeds and stores
  // "ocr_plaintext" in its place.
  ui.screenshot_copy_mode = "ocr_markdown";
  ASSERT_TRUE(save_settings_record(states_, ui).ok());
  EXPECT_EQ(current_settings()->screenshot_copy_mode, "ocr_plaintext");

  // The local copy still says "ocr_markdown", since the first save changed only the stored record.
  // With this engine the mode is kept.
  ui.ocr_engine = "ollama";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save_settings_record(states_, ui).ok());
  std::string err_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err_text, "Shortcut registration after OCR engine change: Super+Alt+C is taken\n");
  // Two saves but one registration, as only the second changed the engine. Its failure is reported
  // on stderr and does not fail the save, because the record is already written.
  EXPECT_EQ(calls_.shortcuts, 1);
  EXPECT_EQ(current_settings()->screenshot_copy_mode, "ocr_markdown");
  EXPECT_EQ(current_settings()->ocr_engine, "ollama");
}

TEST_F(SaveTest, RefusedOrUnreadableLeavesEverythingAlone) {
  install_hooks();
  AppSettings ui = current_settings().value();
  ui.text_paste_max_image_mb = 0;
  auto r = save_settings_record(states_, ui);
  ASSERT_FALSE(r.ok());
  // Besides the message, the save command's error names the field that was refused.
  EXPECT_EQ(r.error(), SettingsSaveError("图片大小限制必须在 1–512 MiB 之间", "text_paste_max_image_mb"));
  EXPECT_EQ(read_settings(), original_);

  write_settings("{");
  // Back to a valid value, so that the broken file is the only reason left for the save to fail.
  // The current record is needed for the preserved keys.
  ui.text_paste_max_image_mb = 10;
  r = save_settings_record(states_, ui);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("的 JSON 无法解析"), std::string::npos);
  EXPECT_EQ(r.error().field, "");
  EXPECT_EQ(read_settings(), "{");
  // Covers both failed saves: neither got as far as a follow-up hook.
  EXPECT_EQ(calls_.clipboard + calls_.frozen + calls_.shortcuts, 0);
  // Compares the two counts rather than a fixed number, so it holds whether or not a failed save
  // took the lock, as long as each lock was released.
  EXPECT_EQ(calls_.locks, calls_.unlocks);
}

}  // namespace
}  // namespace tova
