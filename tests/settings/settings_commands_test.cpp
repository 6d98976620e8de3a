// The load_settings and save_settings commands as the dispatcher calls them.
#include <gtest/gtest.h>

#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "commands/managed_state.h"
#include "settings/settings.h"
#include "settings/settings_fixture.h"

namespace tova {
namespace {

using testing::parse_json;
using testing::SettingsHomeTest;

class SettingsCommandsTest : public SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    register_settings_commands(registry_);
    SettingsHooks h;
    h.record_command_failure = [this](AppDiagnosticOperation op, std::string_view e, std::uint64_t) {
      failures_.emplace_back(op, std::string(e));
    };
    set_settings_hooks(h);
  }
  CommandResult call(std::string_view name, json::Value body) {
    const CommandSpec* spec = find_command(name);
    EXPECT_NE(spec, nullptr);
    CallContext ctx(*spec, std::move(body), {}, {}, states_, nullptr);
    const CommandHandler* h = registry_.find(name);
    EXPECT_NE(h, nullptr);
    return (*h)(ctx);
  }
  CommandRegistry registry_;
  StateRegistry states_;
  std::vector<std::pair<AppDiagnosticOperation, std::string>> failures_;
};

TEST_F(SettingsCommandsTest, LoadAnswersTheCompactRecord) {
  auto r = call("load_settings", json::Object{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::to_compact(r.value()), settings_record_serialize(default_settings()));

  write_settings("{");
  r = call("load_settings", json::Object{});
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0].first, AppDiagnosticOperation::SettingsLoad);
  EXPECT_EQ(failures_[0].second, r.error());
}

TEST_F(SettingsCommandsTest, SaveDecodesValidatesAndWrites) {
  // A partial record decodes with the missing-key defaults and is saved in full.
  auto r = call("save_settings", json::Object{{"settingsData", parse_json(R"({"theme": "dark"})")}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  auto loaded = call("load_settings", json::Object{});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value().get("theme")->as_string(), "dark");
  // Preserved keys came from the fresh record, not from the missing-key defaults.
  EXPECT_TRUE(loaded.value().get("clipboard_collection_enabled")->as_bool());
  EXPECT_EQ(read_settings().size(), settings_record_serialize_pretty(current_settings().value()).size());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(SettingsCommandsTest, SaveFailures) {
  write_settings(R"({"theme": "kept"})");
  const std::string before = read_settings();
  struct Case {
    json::Value body;
    std::string error;
    bool recorded;
  };
  const Case cases[] = {
      {json::Object{},
       "invalid args `settingsData` for command `save_settings`: command save_settings missing "
       "required key settingsData",
       false},
      {json::Object{{"settingsData", parse_json(R"({"max_history_count": 50.0})")}},
       "invalid args `settingsData` for command `save_settings`: invalid type: floating point "
       "`50.0`, expected u32",
       false},
      {json::Object{{"settingsData", json::Value(3)}},
       "invalid args `settingsData` for command `save_settings`: invalid type: integer `3`, "
       "expected struct AppSettings",
       false},
      {json::Object{{"settingsData", parse_json(R"({"privacy_management": {"display_mode": "x"}})")}},
       "privacy_invalid_mode", true},
  };
  for (const auto& c : cases) {
    failures_.clear();
    auto r = call("save_settings", c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_settings(), before);
    EXPECT_EQ(failures_.size(), c.recorded ? 1u : 0u) << c.error;
    if (c.recorded) EXPECT_EQ(failures_[0].first, AppDiagnosticOperation::SettingsSave);
  }
}

// A refusal about one key answers the message and the key, declared as a record; the failure log
// keeps the message alone.
TEST_F(SettingsCommandsTest, ARefusalAboutOneKeyNamesItInTheReply) {
  const std::string before = read_settings();
  struct Case {
    const char* record;
    const char* message;
    const char* field;
  };
  const Case cases[] = {
      {R"({"history_archive_days": 0})", "历史归档天数必须在 1 到 365 之间", "history_archive_days"},
      {R"({"text_paste_max_image_mb": 513})", "图片大小限制必须在 1–512 MiB 之间", "text_paste_max_image_mb"},
      {R"({"scroll_capture_auto_scroll_speed": "turbo"})", "未知的自动滚动截图速度：turbo",
       "scroll_capture_auto_scroll_speed"},
  };
  for (const auto& c : cases) {
    failures_.clear();
    auto r = call("save_settings", json::Object{{"settingsData", parse_json(c.record)}});
    ASSERT_FALSE(r.ok()) << c.record;
    ASSERT_TRUE(r.error().is_structured()) << c.record;
    EXPECT_EQ(r.error().to_json(), (json::Value(json::Object{{"message", c.message}, {"field", c.field}})));
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].second, c.message);
  }
}

}  // namespace
}  // namespace tova
