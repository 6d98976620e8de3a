// The rules of the settings table (setting_table.inc) and the table as data: one row per key,
// for the checks that walk every key and for the window's copy of the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tova {

// Where a key is set: a group of the settings window, or the part of the program that owns it.
enum class SettingGroup {
  general,
  appearance,
  history,
  clipboard,
  capture,
  ocr,
  shortcuts,
  notifications,
  privacy,
  diagnostics,
  about,
  onboarding,
  lan,
  pdf,
  payment,
  views,
};
std::string_view setting_group_name(SettingGroup group);

// The rule forms a row of the table is written with; each is its own type, so a rule that does
// not fit its key's type fails to compile where the rule is applied.
namespace setting_rules {

struct Any {};
struct Range {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::string_view refusal;  // {min} and {max} stand for the ends
  bool clamped_before_decode = false;
};
struct Words {
  std::string_view words;    // separated by spaces
  std::string_view refusal;  // {value} stands for the refused value
};
struct ReadAsWord {
  std::string_view words;
};
struct Sound {};
// The missing-key value that is the fresh value.
struct Fresh {};

constexpr Any any() { return {}; }
constexpr Range range(std::uint64_t min, std::uint64_t max, std::string_view refusal) {
  return {min, max, refusal, false};
}
constexpr Range clamped(std::uint64_t min, std::uint64_t max, std::string_view refusal) {
  return {min, max, refusal, true};
}
constexpr Words words(std::string_view list, std::string_view refusal) { return {list, refusal}; }
constexpr ReadAsWord read_as_word(std::string_view list) { return {list}; }
constexpr Sound sound() { return {}; }
inline constexpr Fresh fresh{};

// Whether `value` is one of the space-separated `list`.
constexpr bool is_listed(std::string_view list, std::string_view value) {
  while (!list.empty()) {
    const auto space = list.find(' ');
    if (list.substr(0, space) == value) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace setting_rules

enum class SettingRuleKind { Any, Range, Clamped, Words, ReadAsWord, Sound };

// One row of the table as data.
struct SettingRow {
  std::string_view key;
  std::string_view type;  // "bool", "u32", "u64", "string", "string list", "record", …
  SettingGroup group = SettingGroup::general;
  SettingRuleKind rule = SettingRuleKind::Any;
  std::uint64_t min = 0, max = 0;    // Range and Clamped
  std::vector<std::string_view> words;  // Words and ReadAsWord
  std::string_view refusal;          // Range, Clamped and Words
};

// The rows in written order.
const std::vector<SettingRow>& setting_rows();

// The window's copy of the table (ui/src/settings/settingTable.ts): each key with its type, group,
// fresh value (scalars only), missing-key value where it differs, and range or words.
std::string setting_table_front_end_text();

}  // namespace tova
