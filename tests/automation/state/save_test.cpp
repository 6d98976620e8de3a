/*
 * Runs save_automation_settings against the fixture's settings directory and checks both its
 * answer and what is left on disk. One test feeds it broken configs and expects the matching error
 * and no directory at all. The other saves a good config, reads it back through
 * read_automation_config, then shows that a refused save leaves the stored bytes as they were.
 */
#include "automation/state/save.h"

#include <gtest/gtest.h>

#include <functional>

#include "automation/config/files.h"
#include "state_fixture.h"

namespace tova::automation {
namespace {

using testing::AutomationStateTest;

class SaveAutomationSettingsTest : public AutomationStateTest {};

// The first failing check names the error: filter, then limits, then the whole value.
TEST_F(SaveAutomationSettingsTest, RefusesInCheckOrderAndWritesNothing) {
  // Each change is applied to a default Config, so a row breaks just what it names. Rows with two
  // faults fix the order: a bad filter with images = 0 must report the filter.
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* error;
  } cases[] = {
      {"filter and limit both wrong", [](Config& c) { c.record_filter.to_ms = -1; c.record_query_limits.images = 0; },
       "TRANSFER_AI_RECORD_FILTER_INVALID"},
      {"filter wrong and port too low", [](Config& c) { c.record_filter.excluded_tag_ids = {""}; c.port = 80; },
       "TRANSFER_AI_RECORD_FILTER_INVALID"},
      {"images limit 0", [](Config& c) { c.record_query_limits.images = 0; }, "TRANSFER_AI_QUERY_LIMIT_INVALID"},
      {"references limit 101", [](Config& c) { c.record_query_limits.references = 101; },
       "TRANSFER_AI_QUERY_LIMIT_INVALID"},
      {"limit wrong and version wrong", [](Config& c) { c.record_query_limits.paste = 101; c.version = 2; },
       "TRANSFER_AI_QUERY_LIMIT_INVALID"},
      {"port 1023", [](Config& c) { c.port = 1023; }, "TRANSFER_SETTINGS_SAVE_FAILED"},
      {"AI on without a token", [](Config& c) { c.ai_enabled = true; }, "TRANSFER_SETTINGS_SAVE_FAILED"},
      {"relative allowed folder", [](Config& c) { c.allowed_folders = {"home"}; }, "TRANSFER_SETTINGS_SAVE_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.change(config);
    auto saved = save_automation_settings(config, dir());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    // The cases share one directory, so a save that got through here would also fail this check in
    // the later rows.
    EXPECT_FALSE(std::filesystem::exists(dir()));
  }
}

TEST_F(SaveAutomationSettingsTest, AValidValueIsWrittenAndARefusedOneLeavesItInPlace) {
  Config config;
  config.ai_enabled = true;
  config.token = std::string(64, 'c');
  // 1 and 100 are the accepted ends of the range; the table above refuses 0 and 101.
  config.record_query_limits = {1, 100, 50};
  ASSERT_TRUE(save_automation_settings(config, dir()));
  auto stored = read_automation_config(dir());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, config);

  const std::string main_before = ::tova::testing::read_file(file("device-transfer-settings.json"));
  const std::string ai_before = ::tova::testing::read_file(file("device-transfer-ai-settings.json"));
  Config refused = config;
  // This valid change would alter the main file's bytes if anything were written before the port
  // is refused.
  refused.realtime_text_enabled = false;
  refused.port = 1000;
  ASSERT_FALSE(save_automation_settings(refused, dir()));
  EXPECT_EQ(::tova::testing::read_file(file("device-transfer-settings.json")), main_before);
  EXPECT_EQ(::tova::testing::read_file(file("device-transfer-ai-settings.json")), ai_before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 3u);  // the three files, no temporary one
}

}  // namespace
}  // namespace tova::automation
