// The one gate through which a changed settings record is saved: ordered checks, the atomic write
// of settings.json, and the refresh of the caches.
#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "core/json_record.h"
#include "settings/settings.h"
#include "settings/setting_table.h"
#include "storage/config_dir_pointer.h"
#include "storage/config_dir.h"

namespace tova {

namespace {

constexpr std::string_view kToolbarInvalid = "记录工具栏设置无效，请恢复默认后重试";

bool one_of(const std::string& s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// The order must be a full permutation of the known ids: equal size, all known and no repeats
// together mean each id appears exactly once. With ten known ids, a list of nine fails on size and
// a list of ten that repeats "pin" fails on distinctness. The hidden list may be any subset, the
// empty one included.
bool valid_record_toolbar(const ToolbarPreference& p, const ToolbarDefinition& d) {
  return p.order.size() == d.known_ids.size() && is_known_and_distinct(p.order, d.known_ids) &&
         is_known_and_distinct(p.hidden, d.known_ids);
}

}  // namespace

// The settings save and every other writer of configuration files, the data directory move
// included, exclude each other through one mutex.
std::mutex& settings_write_lock() { return config_write_lock(); }

bool is_known_and_distinct(const std::vector<std::string>& list,
                           const std::vector<std::string_view>& ids) {
  for (const auto& e : list)
    if (std::find(ids.begin(), ids.end(), e) == ids.end()) return false;
  // The views point into the strings of list, which outlives the set. A repeated entry makes the
  // set smaller than the list, so {"pin", "pin"} gives 1 against 2 and is refused, while an empty
  // list passes.
  std::unordered_set<std::string_view> distinct(list.begin(), list.end());
  return distinct.size() == list.size();
}

Status<> validate_privacy_model_categories(const std::vector<std::string>& categories) {
  const auto known = default_privacy_model_categories();
  std::vector<std::string_view> ids(known.begin(), known.end());
  // An empty selection is refused here, although is_known_and_distinct would accept it. The size
  // test turns away an overlong list before the searches.
  if (categories.empty() || categories.size() > known.size() ||
      !is_known_and_distinct(categories, ids))
    return err("privacy_model_invalid_categories");
  return ok_status();
}

Status<> validate_record_toolbar_preferences(const RecordToolbarPreferences& p) {
  const auto& rec = record_toolbar_definition();
  // The first three preferences share one definition and the selection toolbar has its own. All
  // four answer with the same text, so the caller learns that some toolbar is invalid but not
  // which.
  if (!valid_record_toolbar(p.ocr, rec) || !valid_record_toolbar(p.paste, rec) ||
      !valid_record_toolbar(p.path_ref, rec) ||
      !valid_record_toolbar(p.selection, selection_toolbar_definition()))
    return err(std::string(kToolbarInvalid));
  return ok_status();
}

namespace {

namespace rules = setting_rules;

// The refusal text comes from the rule at run time, so it needs fmt::runtime and its placeholders
// are not checked at compile time. The arguments are named, so a text may use {min}, {max}, both
// or neither.
std::string range_refusal(const rules::Range& rule) {
  return fmt::format(fmt::runtime(rule.refusal), fmt::arg("min", rule.min), fmt::arg("max", rule.max));
}

// A row's rule at a save: the refusal names the row's key. The reading rules always hold after
// decoding, so they have nothing to check.
template <typename M>
Status<SettingsSaveError> check_rule(std::string_view, const M&, rules::Any) {
  return ok_status();
}
template <typename M>
Status<SettingsSaveError> check_rule(std::string_view, const M&, rules::ReadAsWord) {
  return ok_status();
}
template <typename M>
Status<SettingsSaveError> check_rule(std::string_view, const M&, rules::Sound) {
  return ok_status();
}
template <typename M>
  requires std::is_unsigned_v<M>
Status<SettingsSaveError> check_rule(std::string_view key, const M& value, const rules::Range& rule) {
  // Both bounds are themselves allowed values.
  if (value < rule.min || value > rule.max) return err(SettingsSaveError(range_refusal(rule), std::string(key)));
  return ok_status();
}
Status<SettingsSaveError> check_rule(std::string_view key, const std::string& value, const rules::Words& rule) {
  if (!rules::is_listed(rule.words, value))
    return err(SettingsSaveError(fmt::format(fmt::runtime(rule.refusal), fmt::arg("value", value)), std::string(key)));
  return ok_status();
}

}  // namespace

const json::Record<SettingsSaveError>& describe(json::Tag<SettingsSaveError>) {
  static const auto& r = json::describe_record<SettingsSaveError>("SettingsSaveError", [](auto& r) {
    r.field("message", &SettingsSaveError::message);
    r.field("field", &SettingsSaveError::field);
  });
  return r;
}

Status<SettingsSaveError> check_setting_rules(const AppSettings& s) {
  using namespace setting_rules;
// Each table row becomes one check, and the type of its rule selects the check_rule overload. Rows
// are checked in table order, so with several bad values the earliest row is the one reported.
#define TOVA_SETTING(key, type, fresh, missing, group, rule) TOVA_CHECK(check_rule(#key, s.key, rule));
#include "settings/setting_table.inc"
#undef TOVA_SETTING
  return ok_status();
}

// Answers ok for an unknown key and for a key whose rule is not a range, so ok does not prove that
// the key exists or that a number suits it. Clamped rows are held to their bounds here as well.
Status<> check_setting_number(std::string_view key, std::uint64_t value) {
  for (const SettingRow& row : setting_rows()) {
    if (row.key != key) continue;
    if (row.rule != SettingRuleKind::Range && row.rule != SettingRuleKind::Clamped) break;
    // Rebuilding a Range from the row gives the same message text as a refused save.
    if (value < row.min || value > row.max)
      return err(range_refusal(rules::Range{row.min, row.max, row.refusal}));
    break;
  }
  return ok_status();
}

Status<> validate_retention_settings(const AppSettings& s) {
  using namespace setting_rules;
  auto check = [&]() -> Status<SettingsSaveError> {
// Empty on purpose: the ordinary rows of the table expand to nothing and only the retention rows
// produce a check.
#define TOVA_SETTING(key, type, fresh, missing, group, rule)
#define TOVA_RETENTION_SETTING(key, rule) TOVA_CHECK(check_rule(#key, s.key, rule));
#include "settings/setting_table.inc"
#undef TOVA_RETENTION_SETTING
#undef TOVA_SETTING
    return ok_status();
  };
  // Only the message is passed on; the key of the refused field is dropped.
  if (auto checked = check(); !checked) return err(std::move(checked).error().message);
  return ok_status();
}

Status<> write_settings_file(const AppSettings& settings) {
  // The cache is cleared only once the new file is in place; a failed write returns before that.
  TOVA_CHECK(write_settings_json_atomically(resolve_config_dir() / "settings.json", settings));
  clear_settings_file_cache();
  return ok_status();
}

Status<SettingsSaveError> persist_settings_record(const AppSettings& s) {
  const auto& p = s.privacy_management;
  if (!one_of(p.display_mode, {"partial", "full"}) || !one_of(p.screenshot_mode, {"detect", "off"}) ||
      !one_of(p.clipboard_mode, {"detect", "off"}))
    return err("privacy_invalid_mode");
  if (p.model_provider != "morwenda_guard") return err("privacy_model_invalid_provider");
  TOVA_CHECK(validate_privacy_model_categories(p.model_categories.morwenda_guard));
  // A single issue blocks the save, even on a disabled rule, because validation records issues
  // whether or not the rule is enabled.
  if (!compile_privacy_rules(p.custom_regex_rules, p.builtin_regex_overrides)->issues.empty())
    return err("privacy_invalid_regex_rules");
  TOVA_CHECK(check_setting_rules(s));
  if (auto toolbars = validate_record_toolbar_preferences(s.record_toolbar_preferences); !toolbars)
    return err(SettingsSaveError(std::move(toolbars).error(), "record_toolbar_preferences"));

  {
    // All checks are done before this point, so a refused record never reaches the lock. The inner
    // scope ends the object's life before update_settings_cache runs, and a failed write leaves
    // the scope without reaching clear().
    PinnedSettingsWriteLock pinned;
    TOVA_CHECK(write_settings_file(s));
    pinned.clear();
  }
  // Reached only after a successful write, so a record that could not be written is not handed to
  // the cache.
  update_settings_cache(s);
  return ok_status();
}

Status<> persist_settings(const AppSettings& s) {
  if (auto saved = persist_settings_record(s); !saved) return err(std::move(saved).error().message);
  return ok_status();
}

}  // namespace tova
