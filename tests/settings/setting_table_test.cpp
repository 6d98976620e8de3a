// The settings table: every ranged or worded row is refused at a save under its own key and
// repaired on load, the retention keys are exactly its retention rows, and the window's copy of
// the table is the table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>
#include <fmt/format.h>

#include "core/json.h"
#include "settings/retention_reader.h"
#include "settings/setting_table.h"
#include "settings/settings.h"
#include "settings/settings_fixture.h"

namespace tova {
namespace {

using testing::SettingsHomeTest;

const std::filesystem::path kFrontEndCopy =
    std::filesystem::path(TOVALINE_SOURCE_DIR) / "ui" / "src" / "settings" / "settingTable.ts";

bool is_checked(const SettingRow& row) {
  return row.rule == SettingRuleKind::Range || row.rule == SettingRuleKind::Clamped ||
         row.rule == SettingRuleKind::Words;
}

// The values a save of one row is refused for, and those it takes (the ends, every word).
struct Probe {
  std::vector<json::Value> outside;
  std::vector<json::Value> inside;
};
Probe probe(const SettingRow& row) {
  Probe p;
  if (row.rule == SettingRuleKind::Words) {
    p.outside = {json::Value("not-a-word"), json::Value(""), json::Value(std::string(row.words[0]) + " ")};
    for (std::string_view w : row.words) p.inside.emplace_back(w);
    return p;
  }
  if (row.min > 0) p.outside.emplace_back(row.min - 1);
  p.outside.emplace_back(row.max + 1);
  p.inside = {json::Value(row.min), json::Value(row.max)};
  return p;
}

// The fresh record with one key set from JSON, as a save from the window would decode it.
AppSettings with_value(const SettingRow& row, const json::Value& value) {
  json::Value record = settings_record_to_json(default_settings());
  record.as_object().set(std::string(row.key), value);
  auto decoded = decode_settings_record(record);
  EXPECT_TRUE(decoded.ok()) << row.key << ": " << (decoded ? std::string() : decoded.error());
  return decoded ? std::move(decoded).value() : default_settings();
}

std::string refusal_of(const SettingRow& row, const json::Value& value) {
  if (row.rule == SettingRuleKind::Words)
    return fmt::format(fmt::runtime(row.refusal), fmt::arg("value", value.as_string()));
  return fmt::format(fmt::runtime(row.refusal), fmt::arg("min", row.min), fmt::arg("max", row.max));
}

class SettingTableTest : public SettingsHomeTest {};

TEST_F(SettingTableTest, EachCheckedRowRefusesASaveOutsideItUnderItsOwnKey) {
  std::size_t checked = 0;
  for (const SettingRow& row : setting_rows()) {
    if (!is_checked(row)) continue;
    ++checked;
    SCOPED_TRACE(std::string(row.key));
    const Probe p = probe(row);
    for (const json::Value& v : p.outside) {
      auto saved = persist_settings_record(with_value(row, v));
      ASSERT_FALSE(saved.ok()) << json::to_compact(v);
      EXPECT_EQ(saved.error(), SettingsSaveError(refusal_of(row, v), std::string(row.key)));
      EXPECT_FALSE(std::filesystem::exists(settings_path()));
    }
    // A command that checks its one number first gives the same refusal.
    if (row.rule != SettingRuleKind::Words) {
      EXPECT_EQ(check_setting_number(row.key, row.max + 1).error(), refusal_of(row, p.outside.back()));
      EXPECT_TRUE(check_setting_number(row.key, row.max).ok());
    }
    for (const json::Value& v : p.inside) {
      const AppSettings s = with_value(row, v);
      EXPECT_TRUE(persist_settings_record(s).ok()) << json::to_compact(v);
      EXPECT_EQ(current_settings().value(), s) << json::to_compact(v);
    }
    std::filesystem::remove(settings_path());
  }
  // The ten ranged or worded keys that a save checks.
  EXPECT_EQ(checked, 10u);
}

TEST_F(SettingTableTest, EachCheckedRowIsRepairedOnLoad) {
  const json::Value fresh = settings_record_to_json(default_settings());
  for (const SettingRow& row : setting_rows()) {
    if (!is_checked(row)) continue;
    SCOPED_TRACE(std::string(row.key));
    for (const json::Value& v : probe(row).outside) {
      write_settings(fmt::format(R"({{"{}": {}}})", row.key, json::to_compact(v)));
      auto loaded = current_settings();
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      const json::Value record = settings_record_to_json(*loaded);
      const json::Value* got = record.get(row.key);
      ASSERT_NE(got, nullptr);
      // A clamped number goes to the nearer end; any other value outside to the fresh value.
      if (row.rule == SettingRuleKind::Clamped)
        EXPECT_EQ(*got, json::Value(v.as_uint() < row.min ? row.min : row.max)) << json::to_compact(v);
      else
        EXPECT_EQ(*got, *fresh.get(row.key)) << json::to_compact(v);
    }
  }
}

TEST_F(SettingTableTest, ASaveRefusedOutsideTheTableNamesItsKeyOrNone) {
  AppSettings s = default_settings();
  s.record_toolbar_preferences.ocr.order.pop_back();
  EXPECT_EQ(persist_settings_record(s).error(),
            SettingsSaveError("记录工具栏设置无效，请恢复默认后重试", "record_toolbar_preferences"));
  s = default_settings();
  s.privacy_management.display_mode = "x";
  EXPECT_EQ(persist_settings_record(s).error(), SettingsSaveError("privacy_invalid_mode"));
}

TEST(SettingTable, RetentionKeysAreTheRetentionRowsBothWays) {
  // RetentionSettingsKeys has nine members, and the table nine retention rows.
  [[maybe_unused]] auto [a, b, c, d, e, f, g, h, i] = RetentionSettingsKeys{};
  std::size_t rows = 0;
#define TOVA_SETTING(key, type, fresh, missing, group, rule)
#define TOVA_RETENTION_SETTING(key, rule) ++rows;
#include "settings/setting_table.inc"
#undef TOVA_RETENTION_SETTING
#undef TOVA_SETTING
  EXPECT_EQ(rows, 9u);

  EXPECT_EQ(retention_keys_from_settings(default_settings()).history_archive_days, 30u);
  const RetentionSettingsKeys changed{"keep", true, 7, false, 8, true, 9, false, 10};
  AppSettings s = default_settings();
  put_retention_keys(s, changed);
  const RetentionSettingsKeys back = retention_keys_from_settings(s);
  EXPECT_EQ(back.history_retention_mode, "keep");
  EXPECT_EQ(std::tuple(back.enable_max_history_days, back.history_archive_days, back.enable_max_history_count,
                       back.max_history_count, back.enable_text_paste_history_limit, back.text_paste_history_limit,
                       back.enable_path_ref_history_limit, back.path_ref_history_limit),
            std::tuple(true, 7u, false, 8u, true, 9u, false, 10u));
  EXPECT_EQ(s.max_history_count, 8u);
  EXPECT_EQ(s.path_ref_history_limit, 10u);
}

// The window reads ranges, words and fresh values from its copy of the table; a change of the
// table without a new copy fails here. TOVA_WRITE_SETTING_TABLE=1 writes the copy instead.
TEST(SettingTable, TheWindowsCopyIsTheTable) {
  const std::string expected = setting_table_front_end_text();
  if (const char* write = std::getenv("TOVA_WRITE_SETTING_TABLE"); write && std::string(write) == "1")
    testing::write_file(kFrontEndCopy, expected);
  EXPECT_EQ(testing::read_file(kFrontEndCopy), expected)
      << "run TOVA_WRITE_SETTING_TABLE=1 tests_settings --gtest_filter='SettingTable.*' to write "
      << kFrontEndCopy;
}

}  // namespace
}  // namespace tova
