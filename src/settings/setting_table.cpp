// The settings table as data, and the window's copy of it.
#include "settings/setting_table.h"

#include <optional>
#include <type_traits>

#include "core/json.h"
#include "settings/settings.h"

namespace tova {

namespace {

namespace rules = setting_rules;

// Covers every member type without a specialisation below, so a new scalar type is described as
// "record" until it gets one of its own.
template <typename T>
struct TypeName {
  static constexpr std::string_view value = "record";
};
template <>
struct TypeName<bool> {
  static constexpr std::string_view value = "bool";
};
template <>
struct TypeName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};
template <>
struct TypeName<std::uint64_t> {
  static constexpr std::string_view value = "u64";
};
template <>
struct TypeName<std::string> {
  static constexpr std::string_view value = "string";
};
template <>
struct TypeName<std::vector<std::string>> {
  static constexpr std::string_view value = "string list";
};
template <>
struct TypeName<std::optional<bool>> {
  static constexpr std::string_view value = "bool or null";
};
template <>
struct TypeName<LocalOcrReadingOrder> {
  static constexpr std::string_view value = "name";
};
template <>
struct TypeName<LocalOcrTextFormat> {
  static constexpr std::string_view value = "name";
};

// Splits at single spaces: "a b c" gives three words, an empty text none, and two spaces in a row
// an empty word between them. The results are views into the argument, so its text must outlive
// the row that stores them.
std::vector<std::string_view> listed(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const auto space = list.find(' ');
    out.push_back(list.substr(0, space));
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return out;
}

// Sets nothing, so the row keeps the values SettingRow starts with.
void describe_rule(SettingRow&, rules::Any) {}
void describe_rule(SettingRow& row, rules::Sound) { row.rule = SettingRuleKind::Sound; }
void describe_rule(SettingRow& row, const rules::Range& r) {
  // Only the kind differs; bounds and refusal are filled in for both, which lets
  // check_setting_number treat them alike.
  row.rule = r.clamped_before_decode ? SettingRuleKind::Clamped : SettingRuleKind::Range;
  row.min = r.min;
  row.max = r.max;
  row.refusal = r.refusal;
}
void describe_rule(SettingRow& row, const rules::Words& r) {
  row.rule = SettingRuleKind::Words;
  row.words = listed(r.words);
  row.refusal = r.refusal;
}
// No refusal is stored, because check_rule accepts every value under this rule.
void describe_rule(SettingRow& row, const rules::ReadAsWord& r) {
  row.rule = SettingRuleKind::ReadAsWord;
  row.words = listed(r.words);
}

// Without a default case, compilers that check switches over enums can point out a kind that lacks
// a name. The final return answers for a value outside the enumeration.
std::string_view rule_name(SettingRuleKind kind) {
  switch (kind) {
    case SettingRuleKind::Any: return "any";
    case SettingRuleKind::Range: return "range";
    case SettingRuleKind::Clamped: return "clamped";
    case SettingRuleKind::Words: return "words";
    case SettingRuleKind::ReadAsWord: return "read_as_word";
    case SettingRuleKind::Sound: return "sound";
  }
  return "any";
}

// Null counts as a scalar, so an unset optional value is still written as a default.
bool is_scalar(const json::Value& v) { return !v.is_array() && !v.is_object(); }

}  // namespace

std::string_view setting_group_name(SettingGroup group) {
  switch (group) {
// The text is made from the enumerator itself, so the two cannot drift apart. A new group has to
// be added to the list below, or it is named "general".
#define TOVA_GROUP(name) \
  case SettingGroup::name: return #name;
    TOVA_GROUP(general) TOVA_GROUP(appearance) TOVA_GROUP(history) TOVA_GROUP(clipboard)
    TOVA_GROUP(capture) TOVA_GROUP(ocr) TOVA_GROUP(shortcuts) TOVA_GROUP(notifications)
    TOVA_GROUP(privacy) TOVA_GROUP(diagnostics) TOVA_GROUP(about) TOVA_GROUP(onboarding)
    TOVA_GROUP(lan) TOVA_GROUP(pdf) TOVA_GROUP(payment) TOVA_GROUP(views)
#undef TOVA_GROUP
  }
  return "general";
}

// Built once, on the first call, and shared from then on; the language makes that initialisation
// safe between threads. Rows stand in the order of the included table, which decides both the
// lookup order and the order of the written text.
const std::vector<SettingRow>& setting_rows() {
  static const std::vector<SettingRow> rows = [] {
    using namespace setting_rules;
    std::vector<SettingRow> out;
// decltype ties each row to a real member of AppSettings, so a key without a member does not
// compile. The fresh and missing arguments are not used here; setting_table_front_end_text takes
// those values from real records instead.
#define TOVA_SETTING(name, cpp_type, fresh_value, missing_value, group_name, rule_value) \
  {                                                                                       \
    SettingRow row;                                                                       \
    row.key = #name;                                                                      \
    row.type = TypeName<decltype(AppSettings::name)>::value;                              \
    row.group = SettingGroup::group_name;                                                 \
    describe_rule(row, rule_value);                                                       \
    out.push_back(std::move(row));                                                        \
  }
#include "settings/setting_table.inc"
#undef TOVA_SETTING
    return out;
  }();
  return rows;
}

std::string setting_table_front_end_text() {
  const json::Value fresh = settings_record_to_json(default_settings());
  // Decoding an object without keys shows what each absent key reads as. value() relies on that
  // decoding to succeed.
  const json::Value missing = settings_record_to_json(decode_settings_record(json::Object{}).value());
  std::string lines;
  for (const SettingRow& row : setting_rows()) {
    json::Object entry;
    entry.set("type", std::string(row.type));
    entry.set("group", std::string(setting_group_name(row.group)));
    // get is asked by key and its result tested for null, so a row without a counterpart in the
    // JSON simply has no default.
    const json::Value* fresh_value = fresh.get(row.key);
    const json::Value* missing_value = missing.get(row.key);
    if (fresh_value && is_scalar(*fresh_value)) entry.set("default", *fresh_value);
    // Unlike the default, this is written for lists and records too, but only where it differs
    // from the fresh value.
    if (fresh_value && missing_value && *missing_value != *fresh_value) entry.set("missing", *missing_value);
    entry.set("rule", std::string(rule_name(row.rule)));
    if (row.rule == SettingRuleKind::Range || row.rule == SettingRuleKind::Clamped) {
      entry.set("min", row.min);
      entry.set("max", row.max);
    }
    // Tests the words and not the kind, so it covers both rules that carry a list.
    if (!row.words.empty()) {
      json::Array words;
      for (std::string_view w : row.words) words.emplace_back(std::string(w));
      entry.set("words", std::move(words));
    }
    // One line a key, so that a change of the table shows as the change of its rows.
    lines += "  " + json::to_compact(json::Value(std::string(row.key))) + ": " +
             json::to_compact(json::Value(std::move(entry))) + ",\n";
  }
  return "// The settings table (src/settings/setting_table.inc) as the window reads it: each key of the\n"
         "// settings record in written order with its type, group, fresh value (scalars only), the\n"
         "// value an absent key reads as where that differs, and its rule with its range or words.\n"
         "// Written by the settings tests (TOVA_WRITE_SETTING_TABLE=1 tests_settings\n"
         "// --gtest_filter='SettingTable.*'), which fail while it differs from the table; never by hand.\n"
         "export const SETTING_TABLE = {\n" +
         lines + "} as const;\n";
}

}  // namespace tova
