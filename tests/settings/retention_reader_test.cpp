/*
 * Checks that the installed reader follows the settings in force, from the defaults through a
 * changed mode to a file that is not JSON, which must give an error and not defaults.
 */
#include "settings/retention_reader.h"
#include "settings/settings_fixture.h"

namespace tova::testing {
namespace {

using RetentionReaderTest = SettingsHomeTest;

TEST_F(RetentionReaderTest, ReaderOfTheSettingsInForce) {
  install_retention_settings_reader();
  auto defaults = load_retention_settings();
  ASSERT_TRUE(defaults) << defaults.error().display();
  EXPECT_TRUE(defaults->archive_enabled);
  EXPECT_TRUE(defaults->ocr.count_limit_enabled);
  EXPECT_EQ(defaults->ocr.count_limit, 50u);
  EXPECT_EQ(defaults->path_ref.count_limit, 200u);
  EXPECT_FALSE(defaults->paste.count_limit_enabled);

  write_settings("{\"history_retention_mode\":\"keep\"}");
  // Makes the next load read the new file instead of a cached record.
  clear_settings_file_cache();
  auto keep = load_retention_settings();
  ASSERT_TRUE(keep) << keep.error().display();
  EXPECT_FALSE(keep->archive_enabled);

  write_settings("{not json");
  clear_settings_file_cache();
  auto broken = load_retention_settings();
  ASSERT_FALSE(broken);
  // rfind at position 0 tests the prefix only.
  EXPECT_EQ(broken.error().display().rfind("数据格式错误：读取统一留存设置失败：", 0), 0u) << broken.error().display();
}

}  // namespace
}  // namespace tova::testing
