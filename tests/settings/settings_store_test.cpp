// Loading settings.json: migration, the image-dedup overlay, the load repair and its rewrite, the
// caches, the pinned record and the messages for unreadable files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "settings/settings.h"
#include "settings/settings_fixture.h"

namespace tova {
namespace {

using testing::empty_object_record;
using testing::SettingsHomeTest;
using testing::write_file;

// The tests here write raw text to the scratch home, load it through current_settings() and check
// three things: the record, the error text, and whether the file was left alone or rewritten.
class SettingsStoreTest : public SettingsHomeTest {
 protected:
  // For loads that should work. A failure is recorded with its message, and the test goes on with
  // a blank record, so the checks that follow may fail as well.
  AppSettings load() {
    auto s = current_settings();
    EXPECT_TRUE(s.ok()) << s.error();
    return s ? s.value() : AppSettings{};
  }
  // The reverse of load(): an unexpected success is recorded, and the empty string returned then
  // fails the caller's comparison too.
  std::string load_error() {
    auto s = current_settings();
    EXPECT_FALSE(s.ok());
    return s ? std::string() : s.error();
  }
};

TEST_F(SettingsStoreTest, NoFileGivesDefaultsAndWritesNothing) {
  EXPECT_EQ(load(), default_settings());
  // Not even the folder may appear, so a plain read leaves no trace in a new home.
  EXPECT_FALSE(std::filesystem::exists(config_dir()));

  std::filesystem::create_directories(config_dir());
  // The overlay applies without a settings.json too: its two values replace the defaults, and the
  // load still does not create the main file.
  write_file(dedup_path(), R"({"screenshot_dedup_enabled": false, "image_dedup_mode": "pixels"})");
  AppSettings expected = default_settings();
  expected.screenshot_dedup_enabled = false;
  expected.image_dedup_mode = "pixels";
  EXPECT_EQ(load(), expected);
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

// Loads that must not rewrite the file, with what they read.
TEST_F(SettingsStoreTest, MigrationWithoutRewrite) {
  struct Case {
    const char* text;
    std::function<void(const AppSettings&)> check;
  };
  // These rows fill in missing keys or adjust values in memory only. For the image limit without
  // its switch, 0 becomes 1 and 9000 becomes 512; the switch ends up off for 0 and 10 but on for
  // 20 and 9000. A stored switch wins over that.
  const Case cases[] = {
      {"{}", [](const AppSettings& s) { EXPECT_EQ(s, empty_object_record()); }},
      {R"({"text_paste_max_image_mb": 0})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.text_paste_max_image_mb, 1u);
         EXPECT_FALSE(s.text_paste_image_size_limit_enabled);
       }},
      {R"({"text_paste_max_image_mb": 10})",
       [](const AppSettings& s) { EXPECT_FALSE(s.text_paste_image_size_limit_enabled); }},
      {R"({"text_paste_max_image_mb": 9000})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.text_paste_max_image_mb, 512u);
         EXPECT_TRUE(s.text_paste_image_size_limit_enabled);
       }},
      {R"({"text_paste_max_image_mb": 20})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.text_paste_max_image_mb, 20u);
         EXPECT_TRUE(s.text_paste_image_size_limit_enabled);
       }},
      {R"({"text_paste_max_image_mb": 20, "text_paste_image_size_limit_enabled": false})",
       [](const AppSettings& s) { EXPECT_FALSE(s.text_paste_image_size_limit_enabled); }},
      {R"({"clipboard_collection_sound_enabled": true, "clipboard_collection_sound": "chime"})",
       [](const AppSettings& s) {
         // Settings under the older sound keys carry over when the newer keys are absent. A sound
         // name that is not known, such as "gong", gives "pluck" instead.
         EXPECT_TRUE(s.notification_sound_enabled);
         EXPECT_EQ(s.notification_sound, "chime");
       }},
      {R"({"clipboard_collection_sound_enabled": true, "clipboard_collection_sound": "gong"})",
       [](const AppSettings& s) { EXPECT_EQ(s.notification_sound, "pluck"); }},
      {R"({"clipboard_collection_sound_enabled": true, "notification_sound_enabled": "x", "notification_sound": 5})",
       [](const AppSettings& s) {
         // A newer key that is present but has the wrong type still blocks the older one: the
         // result is false although the older key says true.
         EXPECT_FALSE(s.notification_sound_enabled);
         EXPECT_EQ(s.notification_sound, "pluck");
       }},
      {R"({"notification_system_enabled": "yes"})",
       [](const AppSettings& s) { EXPECT_TRUE(s.notification_system_enabled); }},
      {R"({"notification_system_enabled": false, "notification_sound": "tick"})",
       [](const AppSettings& s) {
         EXPECT_FALSE(s.notification_system_enabled);
         EXPECT_EQ(s.notification_sound, "tick");
       }},
      {R"({"notify_copy": true, "notify_clipboard_collection": false})",
       [](const AppSettings& s) { EXPECT_EQ(s, empty_object_record()); }},
      {R"({"privacy_model_proxy_url": "  http://proxy:8080 "})",
       [](const AppSettings& s) { EXPECT_TRUE(s.privacy_model_proxy_enabled); }},
      {R"({"privacy_model_proxy_url": " \u3000 "})",
       [](const AppSettings& s) { EXPECT_FALSE(s.privacy_model_proxy_enabled); }},
      {R"({"max_history_count": 5000, "path_ref_history_limit": 10000, "language": "en_US"})",
       [](const AppSettings& s) {
         // 5000 and 10000 are the highest counts allowed, so they are kept and no repair starts.
         EXPECT_EQ(s.max_history_count, 5000u);
         EXPECT_EQ(s.path_ref_history_limit, 10000u);
         EXPECT_EQ(s.language, "en_US");
       }},
      {"[true, {}]", [](const AppSettings& s) { EXPECT_TRUE(s.onboarding_pending); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_settings(c.text);
    c.check(load());
    // Byte for byte the same text, even where the record in memory differs from it. The load runs
    // first, so a rewrite would show here.
    EXPECT_EQ(read_settings(), c.text);
  }
}

// Unlike the rows above, these values count as damaged: the load replaces them and writes the
// repaired record back over the file.
TEST_F(SettingsStoreTest, RepairRewritesTheWholeFile) {
  struct Case {
    const char* text;
    std::function<void(const AppSettings&)> check;
  };
  const Case cases[] = {
      {R"({"capture_diagnostics_retention_days": 0})",
       [](const AppSettings& s) { EXPECT_EQ(s.capture_diagnostics_retention_days, 14u); }},
      {R"({"capture_diagnostics_retention_days": 366, "notify_copy": true})",
       [](const AppSettings& s) { EXPECT_EQ(s.capture_diagnostics_retention_days, 14u); }},
      {R"({"max_history_count": 0, "path_ref_history_limit": 10001, "text_paste_history_limit": 0, "history_archive_days": 400})",
       [](const AppSettings& s) {
         // Counts out of range go back to their defaults instead of the nearest limit: 10001 paths
         // become 200, not 10000, and 400 archive days become 30, not 365.
         EXPECT_EQ(s.max_history_count, 50u);
         EXPECT_EQ(s.path_ref_history_limit, 200u);
         EXPECT_EQ(s.text_paste_history_limit, 200u);
         EXPECT_EQ(s.history_archive_days, 30u);
       }},
      {R"({"text_paste_detection_order": ["text", "text"], "history_retention_mode": "delete"})",
       [](const AppSettings& s) {
         // One repeated entry discards the whole stored order. The list is not merely stripped of
         // the duplicate.
         EXPECT_EQ(s.text_paste_detection_order, default_text_paste_detection_order());
         EXPECT_EQ(s.history_retention_mode, "archive");
       }},
      {R"({"screenshot_shortcut_capture_mode": "Region", "scroll_capture_shortcut_mode": "x", "scroll_capture_auto_scroll_speed": ""})",
       [](const AppSettings& s) {
         // Mode names are matched with their case, so "Region" is unknown and falls back to
         // "region".
         EXPECT_EQ(s.screenshot_shortcut_capture_mode, "region");
         EXPECT_EQ(s.scroll_capture_shortcut_mode, "manual");
         EXPECT_EQ(s.scroll_capture_auto_scroll_speed, "normal");
       }},
      {R"({"local_screenshot_output_shortcuts": {"image": "F8"}})",
       [](const AppSettings& s) {
         // A partial profile keeps the one shortcut it names, and the other four are filled in
         // from the defaults.
         EXPECT_EQ(s.local_screenshot_output_shortcuts,
                   (ScreenshotOutputShortcutProfile{"Super+Alt+0", "F8", "Super+Alt+2", "",
                                                    "Super+Alt+4"}));
       }},
      // A legacy profile, even with a stored Markdown shortcut, becomes the current one.
      {R"({"local_screenshot_output_shortcuts": ["Ctrl+Alt+0","Ctrl+Alt+1","Ctrl+Alt+2","Ctrl+Alt+9","Ctrl+Alt+3"],
           "ollama_screenshot_output_shortcuts": ["Ctrl+Alt+0","Ctrl+Alt+1","Ctrl+Alt+2","Ctrl+Alt+3","Ctrl+Alt+4"]})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.local_screenshot_output_shortcuts, default_screenshot_output_shortcuts(true, false));
         EXPECT_EQ(s.ollama_screenshot_output_shortcuts, default_screenshot_output_shortcuts(true, true));
       }},
      {R"({"privacy_management": {"custom_regex_rules": [{"id": "a", "name": "n", "pattern": "x", "enabled": true},
                                                         {"id": "a", "name": "n", "pattern": "y", "enabled": true}],
                                  "model_categories": {"morwenda_guard": ["account_number"]}}})",
       [](const AppSettings& s) {
         const auto& rules = s.privacy_management.custom_regex_rules;
         // Fatal, because the lines below index both rules. It ends only this lambda; the loop
         // carries on with its file checks.
         ASSERT_EQ(rules.size(), 2u);
         EXPECT_EQ(rules[0].id, "a");
         // The first rule keeps the repeated id and the second is given a new one, so ids are
         // unique again and no rule is lost.
         EXPECT_EQ(rules[1].id, "recovered-regex-1");
         // Both rules are switched off, including the one whose id was kept, although the file had
         // both enabled.
         EXPECT_FALSE(rules[0].enabled);
         EXPECT_FALSE(rules[1].enabled);
         // The older category name is split into the two that replace it, so a stored choice still
         // covers both.
         EXPECT_EQ(s.privacy_management.model_categories.morwenda_guard,
                   (std::vector<std::string>{"account", "payment_card"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_settings(c.text);
    // Loaded once and kept, since the checks below compare the rewritten file and a second load
    // with this same record.
    const AppSettings s = load();
    c.check(s);
    // Rewritten in full: all 133 keys in the pretty form, unknown keys dropped.
    EXPECT_EQ(read_settings(), settings_record_serialize_pretty(s));
    struct stat st {};
    ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The rewritten file loads to the same record and needs no further repair.
    EXPECT_EQ(load(), s);
    // The second load must leave the text alone. A repair that did not settle would rewrite the
    // file at every start.
    EXPECT_EQ(read_settings(), settings_record_serialize_pretty(s));
  }
}

// Text that does not parse and values that do not fit get different messages, and both begin with
// the path. The file must survive either failure unchanged.
TEST_F(SettingsStoreTest, UnreadableFilesGiveTheirMessages) {
  const std::string path = settings_path().string();
  struct Case {
    const char* text;
    std::string message;
  };
  // Columns count from 1 up to the character where parsing stopped: in {"theme": tru} the closing
  // brace is the 14th. Text that ends right after a line break reports column 0 of the next line,
  // as in the second row.
  const Case cases[] = {
      {"", path + " 的 JSON 无法解析（第 1 行，第 0 列）。"},
      {"{\n  \"theme\": \"dark\",\n", path + " 的 JSON 无法解析（第 3 行，第 0 列）。"},
      {"{\"theme\": tru}", path + " 的 JSON 无法解析（第 1 行，第 14 列）。"},
      {R"({"theme": 3})", path + " 包含当前版本无法读取的设置值。"},
      {"[true, false]", path + " 包含当前版本无法读取的设置值。"},
      {R"({"privacy_management": "on"})", path + " 包含当前版本无法读取的设置值。"},
      {"\"x\"", path + " 包含当前版本无法读取的设置值。"},
      {R"({"language": "en_US", "theme": 3})", path + " contains a setting this version cannot read."},
      // A file that does not parse cannot name its language: the default one speaks.
      {"{\"language\": \"en_US\", \"theme\": ", path + " 的 JSON 无法解析（第 1 行，第 31 列）。"},
  };
  for (const auto& c : cases) {
    write_settings(c.text);
    EXPECT_EQ(load_error(), c.message) << c.text;
    // Never overwritten behind the user's back.
    EXPECT_EQ(read_settings(), c.text);
  }

  ::setenv("LANG", "en_US.UTF-8", 1);
  // This text names no language and cannot be parsed, so the environment variable decides the
  // language of the message.
  write_settings("{");
  EXPECT_EQ(load_error(), path + " contains invalid JSON at line 1, column 1.");
  ::unsetenv("LANG");

  // The byte 0xFF never occurs in UTF-8, so the text is rejected as a whole before any JSON
  // position could be reported.
  write_settings(std::string("{\"theme\": \"\xff\"}"));
  EXPECT_EQ(load_error(), path + " — stream did not contain valid UTF-8");

  std::filesystem::remove(settings_path());
  // A directory in place of the file makes the read fail, which brings out the system's own error
  // text.
  std::filesystem::create_directory(settings_path());
  EXPECT_EQ(load_error(), path + " — Is a directory (os error 21)");
  // The directory has to go before write_settings can create a regular file under that name again.
  std::filesystem::remove(settings_path());

  // A file larger than any record the program writes is not read at all (every start would pay
  // for it); one at the limit is read as usual.
  const std::string head = "{\"language\": \"";
  // The subtracted 2 is for the closing quote and brace. The head has 14 bytes, so 4194288 letters
  // bring the text to exactly 4194304.
  const std::string at_limit = head + std::string(kMaxSettingsFileBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxSettingsFileBytes);
  write_settings(at_limit);
  EXPECT_TRUE(current_settings().ok());
  // A trailing space is valid JSON, so the one extra byte can fail the load through its size
  // alone.
  write_settings(at_limit + " ");
  EXPECT_EQ(load_error(), path + " — file is larger than 4194304 bytes");
}

TEST_F(SettingsStoreTest, ImageDedupOverlay) {
  // Holds the opposite of what the accepted rows store, so false and "pixels" can only have come
  // from image-dedup.json.
  write_settings(R"({"screenshot_dedup_enabled": true, "image_dedup_mode": "sha256", "theme": "dark"})");
  const std::string dedup = dedup_path().string();
  struct Case {
    const char* text;
    std::string error;  // empty: loads with pixels/false
  };
  // The overlay is read strictly: both values must be present, correctly typed and given once, and
  // the array form has exactly two elements. An unknown extra key is ignored. In the last row the
  // stray x, character 37, is reported ahead of the missing key.
  const Case cases[] = {
      {R"({"screenshot_dedup_enabled": false, "image_dedup_mode": "pixels", "x": 1})", ""},
      {R"([false, "pixels"])", ""},
      {R"({"screenshot_dedup_enabled": false, "image_dedup_mode": "md5"})",
       dedup + " 包含当前版本无法读取的设置值。"},
      {R"({"screenshot_dedup_enabled": false})", dedup + " 包含当前版本无法读取的设置值。"},
      {R"({"screenshot_dedup_enabled": false, "image_dedup_mode": "pixels", "image_dedup_mode": "pixels"})",
       dedup + " 包含当前版本无法读取的设置值。"},
      {R"({"screenshot_dedup_enabled": "no", "image_dedup_mode": "pixels"})",
       dedup + " 包含当前版本无法读取的设置值。"},
      {R"([false, "pixels", 1])", dedup + " 包含当前版本无法读取的设置值。"},
      {R"({"screenshot_dedup_enabled": false} x)", dedup + " 的 JSON 无法解析（第 1 行，第 37 列）。"},
  };
  for (const auto& c : cases) {
    // Only the overlay changes between rows. A new record is still expected each time, so this
    // file must count in the cache check as well.
    write_file(dedup_path(), c.text);
    auto s = current_settings();
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.text << ": " << s.error();
      EXPECT_FALSE(s->screenshot_dedup_enabled);
      EXPECT_EQ(s->image_dedup_mode, "pixels");
      // The overlay replaces its own two settings and nothing else from settings.json.
      EXPECT_EQ(s->theme, "dark");
    } else {
      ASSERT_FALSE(s.ok()) << c.text;
      EXPECT_EQ(s.error(), c.error) << c.text;
    }
  }
}

TEST_F(SettingsStoreTest, CacheFollowsTheFileStamps) {
  write_settings(R"({"theme": "dark"})");
  EXPECT_EQ(load().theme, "dark");
  // Same size, same second: only the nanoseconds of the modification time differ.
  struct stat before {};
  ASSERT_EQ(::stat(settings_path().c_str(), &before), 0);
  // "blue" is as long as "dark", so the size cannot give the change away.
  write_settings(R"({"theme": "blue"})");
  timespec times[2] = {before.st_atim, before.st_mtim};
  // Puts the old access and modification times back. The status change time cannot be set this
  // way, so the cached answer below also shows that it plays no part in the stamp.
  ASSERT_EQ(::utimensat(AT_FDCWD, settings_path().c_str(), times, 0), 0);
  // Unchanged stamp (same size and times, same file): the cached record answers.
  EXPECT_EQ(load().theme, "dark");
  // One nanosecond later is enough to count as a change. The remainder keeps the value in range:
  // 999999999 becomes 0 instead of an invalid 1000000000.
  times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, settings_path().c_str(), times, 0), 0);
  EXPECT_EQ(load().theme, "blue");

  // A new image-dedup.json is a change too; so is emptying the cache.
  write_file(dedup_path(), R"([false, "pixels"])");
  EXPECT_EQ(load().image_dedup_mode, "pixels");
  auto stamps = settings_file_stamp(settings_path());
  ASSERT_TRUE(stamps.ok());
  // The stamp covers both files, so a change to either one can end the cached record's use.
  EXPECT_TRUE(stamps->settings && stamps->image_dedup);
}

TEST_F(SettingsStoreTest, PinnedRecordAnswersUntilCleared) {
  write_settings(R"({"theme": "dark"})");
  AppSettings pinned = default_settings();
  pinned.theme = "pinned";
  {
    // The lock object both reports and sets the pin. The braces release it before the functions
    // below look at the pin themselves.
    PinnedSettingsWriteLock lock;
    EXPECT_FALSE(lock.pinned());
    lock.pin(pinned);
  }
  EXPECT_TRUE(has_pinned_settings());
  EXPECT_EQ(load().theme, "pinned");
  // While pinned no file is read: even an unreadable one.
  write_settings("{");
  // The file now holds broken JSON, so a good answer proves that it was not opened.
  EXPECT_EQ(load().theme, "pinned");
  clear_pinned_settings();
  // With the pin gone the broken file is read after all, and neither the pinned record nor the
  // earlier "dark" one stands in for it.
  EXPECT_FALSE(current_settings().ok());
}

// Feeds records straight into the cache without a file, and follows three things together: the
// published privacy settings with their rules, the generation counter and the worker stop hook.
TEST_F(SettingsStoreTest, PrivacyRuntimeStateAndWorkerStop) {
  std::atomic<int> stops{0};
  SettingsHooks hooks;
  hooks.stop_privacy_worker = [&] { ++stops; };
  set_settings_hooks(hooks);

  AppSettings s = default_settings();
  s.privacy_management.model_enabled = true;
  s.privacy_management.custom_regex_rules = {{"r", "n", "\\d+", true}};
  update_settings_cache(s);
  auto snap = privacy_settings_snapshot();
  EXPECT_EQ(snap.settings, s.privacy_management);
  ASSERT_TRUE(snap.rules);
  EXPECT_EQ(snap.rules->custom_rules.size(), 1u);
  // The privacy state is process-wide and may hold something from earlier, so the first update may
  // or may not stop the worker. Later counts are taken relative to this point.
  const int after_first = stops.load();
  const auto generation = privacy_settings_generation();

  // Unchanged: no new generation, no stop.
  update_settings_cache(s);
  EXPECT_EQ(privacy_settings_generation(), generation);
  // An equal record must not stop the worker, or a save of an unrelated setting would interrupt
  // it.
  EXPECT_EQ(stops.load(), after_first);

  // Any member that changes stops the worker, once per change: the switch either way, a rule, the
  // categories.
  s.privacy_management.model_enabled = false;
  update_settings_cache(s);
  EXPECT_EQ(stops.load(), after_first + 1);
  // One change gives one new generation and one stop, so the two counters move in step here.
  EXPECT_EQ(privacy_settings_generation(), generation + 1);
  s.privacy_management.model_enabled = true;
  update_settings_cache(s);
  EXPECT_EQ(stops.load(), after_first + 2);
  s.privacy_management.custom_regex_rules[0].pattern = "\\w+";
  update_settings_cache(s);
  // Third change since the baseline. The switch stays on this time, so a new pattern alone is
  // enough to stop the worker.
  EXPECT_EQ(stops.load(), after_first + 3);
  s.privacy_management.model_categories.morwenda_guard = {"url"};
  update_settings_cache(s);
  EXPECT_EQ(stops.load(), after_first + 4);
  update_settings_cache(s);
  // The same record once more, and the count stays at four, one for each of the four changes.
  EXPECT_EQ(stops.load(), after_first + 4);

  // A load that fails leaves the state alone.
  write_settings("{");
  EXPECT_FALSE(current_settings().ok());
  // The last good privacy settings stay in force when the file becomes unreadable.
  EXPECT_EQ(privacy_settings_snapshot().settings, s.privacy_management);
}

// Finds the folder in three ways: the default below HOME, a path stored in config_dir.txt inside
// that default folder, and the override set in the process.
TEST_F(SettingsStoreTest, ConfigDirectoryPointerAndOverride) {
  std::filesystem::create_directories(config_dir());
  EXPECT_EQ(resolve_config_dir(), config_dir());
  struct Case {
    std::string pointer;
    std::filesystem::path expected;
  };
  // Surrounding whitespace is trimmed and dot segments are resolved, so /srv/data/./Store/../Other
  // becomes /srv/data/Other. A path that is relative, blank, above the root or not UTF-8 gives the
  // default folder without an error.
  const Case cases[] = {
      {"  /srv/data/Store\n", "/srv/data/Store"},
      {"/srv/data/./Store/../Other", "/srv/data/Other"},
      {"relative/path", config_dir()},
      {"/..", config_dir()},
      {"   ", config_dir()},
      {"/srv/\xff", config_dir()},
  };
  for (const auto& c : cases) {
    // The pointer file always lies in the default folder, even when the path it holds leads
    // elsewhere.
    write_file(config_dir() / "config_dir.txt", c.pointer);
    EXPECT_EQ(resolve_config_dir(), c.expected) << c.pointer;
  }
  // Removed so that the checks below see the default folder and not the last pointer.
  std::filesystem::remove(config_dir() / "config_dir.txt");

  ::setenv("HOME", (home_.path().string() + "/x/../").c_str(), 1);
  // The folder x was never created, so the ".." is resolved in the text of the path and not by
  // asking the file system.
  EXPECT_EQ(default_config_dir(), config_dir());

  auto other = home_.path() / "elsewhere";
  set_config_dir_override(other);
  EXPECT_EQ(resolve_config_dir(), other);
  std::filesystem::create_directories(other);
  write_file(other / "settings.json", R"({"theme": "other"})");
  // The override moves the file that is loaded too, not just the path that is reported.
  EXPECT_EQ(load().theme, "other");
  set_config_dir_override(std::nullopt);
  EXPECT_EQ(resolve_config_dir(), config_dir());

  EXPECT_EQ(default_config_dir_path("", "/a/b").value(), "/a/b");
  // Here a bad path is an error with a message, whereas the same kind of path in the pointer file
  // is passed over silently.
  EXPECT_EQ(default_config_dir_path("x", "/a/b").error(), "配置目录必须为绝对路径");
  // The first ".." takes /a back to the root and the second would climb above it, which is refused
  // rather than cut off at the root.
  EXPECT_EQ(default_config_dir_path("/a/../..", "/a/b").error(), "配置目录不能越过文件系统根目录");
}

}  // namespace
}  // namespace tova
