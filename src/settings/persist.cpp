// The one gate through which a changed settings record is saved: ordered checks, the atomic write
// of settings.json, and the refresh of the caches.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "settings/settings.h"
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
  std::unordered_set<std::string_view> distinct(list.begin(), list.end());
  return distinct.size() == list.size();
}

Status<> validate_privacy_model_categories(const std::vector<std::string>& categories) {
  const auto known = default_privacy_model_categories();
  std::vector<std::string_view> ids(known.begin(), known.end());
  if (categories.empty() || categories.size() > known.size() ||
      !is_known_and_distinct(categories, ids))
    return err("privacy_model_invalid_categories");
  return ok_status();
}

Status<> validate_record_toolbar_preferences(const RecordToolbarPreferences& p) {
  const auto& rec = record_toolbar_definition();
  if (!valid_record_toolbar(p.ocr, rec) || !valid_record_toolbar(p.paste, rec) ||
      !valid_record_toolbar(p.path_ref, rec) ||
      !valid_record_toolbar(p.selection, selection_toolbar_definition()))
    return err(std::string(kToolbarInvalid));
  return ok_status();
}

Status<> validate_retention_settings(const AppSettings& s) {
  if (!one_of(s.history_retention_mode, {"keep", "archive"}))
    return err("历史处置方式必须是 keep 或 archive");
  struct Range {
    std::uint32_t value;
    std::string_view label;
    std::uint32_t min, max;
  };
  const Range ranges[] = {
      {s.history_archive_days, "历史归档天数", 1, 365},
      {s.max_history_count, "图片处理历史条数", 1, 5000},
      {s.text_paste_history_limit, "粘贴内容历史条数", 1, 5000},
      {s.path_ref_history_limit, "文件引用历史条数", 1, 10000},
  };
  for (const auto& r : ranges)
    if (r.value < r.min || r.value > r.max)
      return err(fmt::format("{}必须在 {} 到 {} 之间", r.label, r.min, r.max));
  return ok_status();
}

Status<> write_settings_file(const AppSettings& settings) {
  TOVA_CHECK(write_settings_json_atomically(resolve_config_dir() / "settings.json", settings));
  clear_settings_file_cache();
  return ok_status();
}

Status<> persist_settings(const AppSettings& s) {
  const auto& p = s.privacy_management;
  if (!one_of(p.display_mode, {"partial", "full"}) || !one_of(p.screenshot_mode, {"detect", "off"}) ||
      !one_of(p.clipboard_mode, {"detect", "off"}))
    return err("privacy_invalid_mode");
  if (p.model_provider != "morwenda_guard") return err("privacy_model_invalid_provider");
  TOVA_CHECK(validate_privacy_model_categories(p.model_categories.morwenda_guard));
  if (!compile_privacy_rules(p.custom_regex_rules, p.builtin_regex_overrides)->issues.empty())
    return err("privacy_invalid_regex_rules");
  if (s.text_paste_max_image_mb < 1 || s.text_paste_max_image_mb > 512)
    return err("图片大小限制必须在 1–512 MiB 之间");
  if (!one_of(s.screenshot_shortcut_capture_mode, {"region", "scroll_manual", "scroll_auto"}))
    return err(fmt::format("未知的主截图快捷键捕获方式：{}", s.screenshot_shortcut_capture_mode));
  if (!one_of(s.scroll_capture_shortcut_mode, {"auto", "manual"}))
    return err(fmt::format("未知的滚动截图快捷键模式：{}", s.scroll_capture_shortcut_mode));
  if (!one_of(s.scroll_capture_auto_scroll_speed, {"normal", "slow", "fast"}))
    return err(fmt::format("未知的自动滚动截图速度：{}", s.scroll_capture_auto_scroll_speed));
  if (s.capture_diagnostics_retention_days < 1 || s.capture_diagnostics_retention_days > 365)
    return err(fmt::format("诊断日志保留天数必须在 {} 到 {} 天之间", 1, 365));
  TOVA_CHECK(validate_retention_settings(s));
  TOVA_CHECK(validate_record_toolbar_preferences(s.record_toolbar_preferences));

  {
    PinnedSettingsWriteLock pinned;
    TOVA_CHECK(write_settings_file(s));
    pinned.clear();
  }
  update_settings_cache(s);
  return ok_status();
}

}  // namespace tova
