// set_image_dedup_preferences: image-dedup.json beside settings.json, seen by the next read of the
// settings record without rewriting settings.json.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/fs_util.h"
#include "image_assets/annot_fixture.h"
#include "image_assets/commands.h"
#include "image_assets/dedup_preferences.h"
#include "settings/settings.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

class DedupPreferencesTest : public annot_test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    register_dedup_preference_commands(registry_);
  }
  fs::path dedup_file() const { return data_dir() / "image-dedup.json"; }
  CommandResult set(std::string_view preferences) {
    return call_json("set_image_dedup_preferences", std::string(R"({"preferences":)") + std::string(preferences) + "}");
  }
};

TEST_F(DedupPreferencesTest, WritesThePrettyFileAndTheNextSettingsReadSeesIt) {
  // settings.json says sha256 and on; the cache holds that record.
  {
    std::lock_guard lock(settings_write_lock());
    ASSERT_TRUE(persist_settings(default_settings()).ok());
  }
  const std::string settings_before = read_file(data_dir() / "settings.json");
  ASSERT_EQ(current_settings()->image_dedup_mode, "sha256");

  auto r = set(R"({"screenshot_dedup_enabled": false, "image_dedup_mode": "pixels"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  const std::string expected = "{\n  \"screenshot_dedup_enabled\": false,\n  \"image_dedup_mode\": \"pixels\"\n}";
  EXPECT_EQ(read_file(dedup_file()), expected);
  auto now = current_settings();
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_FALSE(now->screenshot_dedup_enabled);
  EXPECT_EQ(now->image_dedup_mode, "pixels");
  EXPECT_EQ(read_file(data_dir() / "settings.json"), settings_before);

  // The same values again: the same bytes, and no temporary file left behind.
  ASSERT_TRUE(set(R"({"image_dedup_mode": "pixels", "screenshot_dedup_enabled": false})").ok());
  EXPECT_EQ(read_file(dedup_file()), expected);
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  // Back to the defaults: four lines.
  ASSERT_TRUE(set(R"({"screenshot_dedup_enabled": true, "image_dedup_mode": "sha256"})").ok());
  EXPECT_EQ(read_file(dedup_file()), "{\n  \"screenshot_dedup_enabled\": true,\n  \"image_dedup_mode\": \"sha256\"\n}");
  EXPECT_EQ(current_settings()->image_dedup_mode, "sha256");
  // The command records no diagnostic event.
  EXPECT_TRUE(events().empty());
}

TEST_F(DedupPreferencesTest, RefusalsLeaveTheFileAndTheRecordAlone) {
  ASSERT_TRUE(set(R"({"screenshot_dedup_enabled": false, "image_dedup_mode": "pixels"})").ok());
  const std::string before = read_file(dedup_file());
  const std::string prefix = "invalid args `preferences` for command `set_image_dedup_preferences`: ";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"screenshot_dedup_enabled": true, "image_dedup_mode": "SHA256"})", "Invalid image deduplication method"},
      {R"({"screenshot_dedup_enabled": true, "image_dedup_mode": "pixel"})", "Invalid image deduplication method"},
      {R"({"screenshot_dedup_enabled": true, "image_dedup_mode": ""})", "Invalid image deduplication method"},
      {R"({"image_dedup_mode": "sha256"})", prefix + "missing field `screenshot_dedup_enabled`"},
      {R"({"screenshot_dedup_enabled": true})", prefix + "missing field `image_dedup_mode`"},
      {R"({"screenshot_dedup_enabled": "yes", "image_dedup_mode": "sha256"})",
       prefix + "invalid type: string \"yes\", expected a boolean"},
      {R"({"screenshot_dedup_enabled": true, "screenshot_dedup_enabled": true, "image_dedup_mode": "sha256"})",
       prefix + "duplicate field `screenshot_dedup_enabled`"},
  };
  for (const auto& [args, text] : cases) {
    auto r = set(args);
    ASSERT_FALSE(r.ok()) << args;
    EXPECT_EQ(r.error().text(), text) << args;
    EXPECT_EQ(read_file(dedup_file()), before) << args;
    EXPECT_EQ(current_settings()->image_dedup_mode, "pixels") << args;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(DedupPreferencesTest, CreatesAMissingConfigurationDirectory) {
  const fs::path fresh = root() / "fresh" / "config";
  set_config_dir_override(fresh);
  ASSERT_TRUE(set(R"({"screenshot_dedup_enabled": false, "image_dedup_mode": "sha256"})").ok());
  EXPECT_TRUE(fs::exists(fresh / "image-dedup.json"));
  EXPECT_FALSE(current_settings()->screenshot_dedup_enabled);
  // A configuration "directory" that is a file: the I/O text without a prefix, nothing written.
  testing::write_file(root() / "plain-file", "x");
  set_config_dir_override(root() / "plain-file" / "config");
  auto r = set(R"({"screenshot_dedup_enabled": true, "image_dedup_mode": "sha256"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), os_error_text(ENOTDIR));
}

TEST(DedupPreferencesExecutable, LoadSettingsSeesThePreferences) {
  testing::ScratchDir dir;
  const std::map<std::string, std::string> env = {{"HOME", (dir.path() / "home").string()},
                                                  {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()},
                                                  {"XDG_STATE_HOME", (dir.path() / "state").string()},
                                                  {"LANG", "en_US.UTF-8"}};
  fs::create_directories(dir.path() / "home");
  auto r = testing::run_process(
      TOVALINE_EXE,
      {"invoke", "set_image_dedup_preferences",
       R"({"preferences":{"screenshot_dedup_enabled":false,"image_dedup_mode":"pixels"}})"},
      env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  r = testing::run_process(TOVALINE_EXE, {"invoke", "load_settings"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto settings = json::parse(r.out);
  ASSERT_TRUE(settings.ok()) << r.out;
  EXPECT_EQ(settings->get("image_dedup_mode")->as_string(), "pixels");
  EXPECT_FALSE(settings->get("screenshot_dedup_enabled")->as_bool());
  EXPECT_TRUE(fs::exists(dir.path() / "home" / ".pelkaro" / "image-dedup.json"));
}

}  // namespace
}  // namespace tova
