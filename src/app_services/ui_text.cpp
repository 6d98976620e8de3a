#include "app_services/ui_text.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/json_record.h"
#include "core/text_util.h"
#include "app_services/ui_text_support.h"

namespace tova {

const json::Record<UiLanguage>& describe(json::Tag<UiLanguage>) {
  // Fields other than these three (nativeName, direction, updateLanguage, ...) are not read.
  static const auto& r = json::describe_record<UiLanguage>("UiLanguage", [](auto& r) {
    r.field("locale", &UiLanguage::locale).required();
    r.field("aliases", &UiLanguage::aliases).required();
    r.field("nativeMessages", &UiLanguage::native_messages).required();
  });
  return r;
}

const json::Record<UiLanguageRegistry>& describe(json::Tag<UiLanguageRegistry>) {
  static const auto& r = json::describe_record<UiLanguageRegistry>("UiLanguageRegistry", [](auto& r) {
    r.field("defaultLanguage", &UiLanguageRegistry::default_language).required();
    r.field("languages", &UiLanguageRegistry::languages).required();
  });
  return r;
}

namespace {

// Kept as JSON so that the same table can be read by the front end's tooling; the texts in
// nativeMessages are exactly what the user sees ("\n" is the only escape used).
constexpr std::string_view kBundledText = R"json({
  "defaultLanguage": "zh_CN",
  "languages": {
    "zh_CN": {
      "nativeName": "简体中文",
      "locale": "zh-CN",
      "aliases": ["zh"],
      "direction": "ltr",
      "updateLanguage": "zh",
      "nativeMessages": {
        "menu_about": "关于 Tovaline",
        "startup_existing_window": "Tovaline 已在运行。请从托盘或菜单栏的 Tovaline 图标打开已有窗口。",
        "startup_lock_failed": "无法打开 Tovaline 的运行锁。请检查当前账户是否可以读写应用配置目录，然后重试。",
        "menu_services": "服务",
        "menu_hide": "隐藏 Tovaline",
        "menu_hide_others": "隐藏其他",
        "menu_quit": "退出 Tovaline",
        "menu_file": "文件",
        "menu_close": "关闭窗口",
        "menu_edit": "编辑",
        "menu_undo": "撤销",
        "menu_redo": "重做",
        "menu_cut": "剪切",
        "menu_copy": "复制",
        "menu_paste": "粘贴",
        "menu_select_all": "全选",
        "menu_view": "显示",
        "menu_fullscreen": "进入全屏幕",
        "menu_window": "窗口",
        "menu_minimize": "最小化",
        "menu_zoom": "缩放",
        "menu_help": "帮助",
        "capture_title": "Tovaline · 滚动截图",
        "capture_selector_title": "Tovaline · 滚动截图区域选择",
        "capture_frame_title": "Tovaline · 滚动截图范围",
        "tray_show": "显示主窗口",
        "tray_topmost": "置顶显示",
        "tray_autostart": "登录时启动",
        "tray_clipboard_collection": "自动收集剪贴板",
        "tray_quit": "退出",
        "quit_keep_working": "继续使用",
        "startup_data_failed": "无法访问数据目录。请重新连接存储设备并检查目录权限，然后再打开 Tovaline。\n\n{0}\n{1}",
        "startup_database_failed": "无法完成数据库检查或升级。请保留并备份现有数据库，再联系支持。较新版本创建的数据库不能降级。\n\n{0}\n{1}",
        "startup_window_failed": "无法初始化 Tovaline 窗口。请重新打开应用。\n\n{0}",
        "main_window_failed": "Tovaline 界面出现错误",
        "reload_interface": "重新加载界面",
        "settings_invalid_json": "{0} 的 JSON 无法解析（第 {1} 行，第 {2} 列）。",
        "settings_invalid_format": "{0} 包含当前版本无法读取的设置值。",
        "quit_unsaved_work": "有未保存的编辑或正在进行的任务。现在退出将丢弃未保存的内容，并中断任务。",
        "quit_file_transfer": "有文件正在传输。现在退出将中断传输。",
        "quit_work_and_transfer": "有未完成的编辑或任务，且文件正在传输。现在退出会丢弃未保存的内容，并中断任务与传输。",
        "quit_status_unknown": "主窗口暂时没有响应，未能确认保存状态。仍要退出 Tovaline 吗？",
        "export_file_missing": "找不到文件",
        "export_file_not_regular": "不是普通文件",
        "export_file_changed": "导出时文件发生变化，请重新导出",
        "export_file_unreadable": "无法读取文件",
        "export_file_withheld": "私密记录，按“私密记录的显示”设置未导出",
        "export_role_original": "原图",
        "export_role_edited": "编辑后的图片",
        "export_role_pasted": "粘贴文件",
        "export_role_source": "引用文件",
        "export_role_backup": "备份文件",
        "export_kind_ocr": "图片处理",
        "export_kind_paste": "粘贴内容",
        "export_kind_path": "文件引用",
        "privacy_concealed_line": "私密内容已隐藏",
        "mirror_heading_note": "备注",
        "mirror_heading_related": "相关记录",
        "export_readme_summary": "Tovaline 历史导出\n\n{0} 条记录，{1} 个文件，{2} 项文件未打包。",
        "export_readme_withheld": "另有 {0} 项私密记录的文件按“私密记录的显示”设置未打包，不列在 missing-files.txt 中。",
        "export_readme_contents": "history.md：查看记录和文件链接。\nrecords.json：记录详情、筛选条件、标注数据和文件对应关系。\nfiles/：原图、编辑后的图片、粘贴内容及引用文件；相同文件只保存一份。",
        "export_readme_scope": "\n只包含所选范围的当前记录，不含识别历史版本或应用设置，不能直接导入还原。\n文件为导出时读取的内容，可能与记录创建时不同。\n若有文件未打包，详情会列在 missing-files.txt；原文件缺失时，仍会保留可用的备份。"
      }
    },
    "en_US": {
      "nativeName": "English",
      "locale": "en-US",
      "aliases": ["en"],
      "direction": "ltr",
      "updateLanguage": "en",
      "nativeMessages": {
        "menu_about": "About Tovaline",
        "startup_existing_window": "Tovaline is already running. Open its existing window from the Tovaline icon in the system tray or menu bar.",
        "startup_lock_failed": "Tovaline could not acquire its runtime lock. Check that your account can read and write the application configuration directory, then try again.",
        "menu_services": "Services",
        "menu_hide": "Hide Tovaline",
        "menu_hide_others": "Hide Others",
        "menu_quit": "Quit Tovaline",
        "menu_file": "File",
        "menu_close": "Close Window",
        "menu_edit": "Edit",
        "menu_undo": "Undo",
        "menu_redo": "Redo",
        "menu_cut": "Cut",
        "menu_copy": "Copy",
        "menu_paste": "Paste",
        "menu_select_all": "Select All",
        "menu_view": "View",
        "menu_fullscreen": "Enter Full Screen",
        "menu_window": "Window",
        "menu_minimize": "Minimize",
        "menu_zoom": "Zoom",
        "menu_help": "Help",
        "capture_title": "Tovaline · Scrolling Capture",
        "capture_selector_title": "Tovaline · Scrolling Capture Region",
        "capture_frame_title": "Tovaline · Capture Boundary",
        "tray_show": "Show Window",
        "tray_topmost": "Always on Top",
        "tray_autostart": "Launch at Sign-in",
        "tray_clipboard_collection": "Collect Clipboard Automatically",
        "tray_quit": "Quit",
        "quit_keep_working": "Keep working",
        "startup_data_failed": "The data folder cannot be accessed. Reconnect the storage device and check folder permissions, then open Tovaline again.\n\n{0}\n{1}",
        "startup_database_failed": "The database could not be checked or upgraded. Keep and back up the database before contacting support. A newer database cannot be downgraded.\n\n{0}\n{1}",
        "startup_window_failed": "Tovaline could not initialize the main window. Reopen the application.\n\n{0}",
        "main_window_failed": "Tovaline could not display the main window",
        "reload_interface": "Reload interface",
        "settings_invalid_json": "{0} contains invalid JSON at line {1}, column {2}.",
        "settings_invalid_format": "{0} contains a setting this version cannot read.",
        "quit_unsaved_work": "There are unsaved changes or tasks in progress. Quitting now will discard unsaved work and interrupt running tasks.",
        "quit_file_transfer": "Files are being transferred. Quitting now will interrupt the transfer.",
        "quit_work_and_transfer": "You have unfinished work and an active file transfer. Quitting now will discard unsaved changes and interrupt both tasks and transfers.",
        "quit_status_unknown": "The main window did not respond, so Tovaline could not check for unsaved changes. Quit anyway?",
        "export_file_missing": "File not found",
        "export_file_not_regular": "Not a regular file",
        "export_file_changed": "File changed during export; export again",
        "export_file_unreadable": "Cannot read file",
        "export_file_withheld": "Private record; left out as “Private records show” is set",
        "export_role_original": "Original image",
        "export_role_edited": "Edited image",
        "export_role_pasted": "Pasted file",
        "export_role_source": "Referenced file",
        "export_role_backup": "Backup file",
        "export_kind_ocr": "Image tools",
        "export_kind_paste": "Pasted content",
        "export_kind_path": "File references",
        "privacy_concealed_line": "Private content hidden",
        "mirror_heading_note": "Note",
        "mirror_heading_related": "Related",
        "export_readme_summary": "Tovaline history export\n\n{0} records, {1} files, {2} file entries not included.",
        "export_readme_withheld": "{0} file entries of private records were left out as “Private records show” is set; they are not listed in missing-files.txt.",
        "export_readme_contents": "history.md: records and file links.\nrecords.json: record details, filters, annotations and file mapping.\nfiles/: originals, edited images, pasted content and referenced files; shared files are stored once.",
        "export_readme_scope": "\nIncludes current records in the selected range, not OCR version history or app settings. Cannot be imported to restore the app.\nFiles reflect their contents at export time, which may differ from when the record was created.\nAny omissions are listed in missing-files.txt. Available backups are included even if originals are missing."
      }
    }
  }
}
)json";

UiLanguageRegistry build_bundled_registry() {
  auto parsed = parse_ui_language_registry(kBundledText);
  if (!parsed) {
    // Only a defective build can get here: the text is fixed at build time.
    std::fprintf(stderr, "valid bundled UI language registry: %s\n", parsed.error().c_str());
    std::abort();
  }
  return std::move(*parsed);
}

}  // namespace

std::string_view bundled_ui_language_text() { return kBundledText; }

Result<UiLanguageRegistry> parse_ui_language_registry(std::string_view text) {
  return json::decode_text<UiLanguageRegistry>(text);
}

const UiLanguageRegistry& ui_language_registry() {
  // Built once, thread-safely, on first use; immutable afterwards.
  static const UiLanguageRegistry registry = build_bundled_registry();
  return registry;
}

std::string normalize_language_tag(std::string_view text) {
  std::string out(trim_white_space(text));
  for (char& c : out) {
    if (c == '_')
      c = '-';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view resolve_ui_language_in(const UiLanguageRegistry& registry, std::string_view tag) {
  // An exact key needs no normalising and allocates nothing.
  if (auto it = registry.languages.find(tag); it != registry.languages.end()) return it->first;
  const std::string n = normalize_language_tag(tag);
  for (const auto& [key, language] : registry.languages) {
    if (normalize_language_tag(key) == n || normalize_language_tag(language.locale) == n)
      return key;
  }
  for (const auto& [key, language] : registry.languages) {
    for (const std::string& alias : language.aliases) {
      if (normalize_language_tag(alias) == n) return key;
    }
  }
  return registry.default_language;
}

std::string_view resolve_ui_language(std::string_view tag) {
  return resolve_ui_language_in(ui_language_registry(), tag);
}

std::string_view default_ui_language() { return ui_language_registry().default_language; }

std::string_view lookup_ui_text_in(const UiLanguageRegistry& registry, std::string_view language,
                                   std::string_view key) {
  const std::string_view resolved = resolve_ui_language_in(registry, language);
  if (auto lang = registry.languages.find(resolved); lang != registry.languages.end()) {
    if (auto text = lang->second.native_messages.find(key); text != lang->second.native_messages.end())
      return text->second;
  }
  if (auto def = registry.languages.find(registry.default_language); def != registry.languages.end()) {
    if (auto text = def->second.native_messages.find(key); text != def->second.native_messages.end())
      return text->second;
  }
  return key;
}

std::string_view lookup_ui_text(std::string_view language, std::string_view key) {
  return lookup_ui_text_in(ui_language_registry(), language, key);
}

std::string fill_ui_placeholders(std::string_view text, std::span<const std::string_view> arguments) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const std::size_t close = text.find('}', open + 1);
    std::optional<std::size_t> index;
    if (close != std::string_view::npos && close > open + 1) {
      const std::string_view digits = text.substr(open + 1, close - open - 1);
      bool all_digits = true;
      for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
      std::uint64_t value = 0;
      if (all_digits) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && end == digits.data() + digits.size() && value < arguments.size())
          index = static_cast<std::size_t>(value);
      }
    }
    if (index) {
      out.append(arguments[*index]);
      pos = close + 1;
    } else {
      // Not a usable placeholder: keep the brace and read on right after it.
      out.push_back('{');
      pos = open + 1;
    }
  }
  return out;
}

std::string format_ui_text(std::string_view language, std::string_view key,
                           std::initializer_list<std::string_view> arguments) {
  return fill_ui_placeholders(lookup_ui_text(language, key),
                              std::span<const std::string_view>(arguments.begin(), arguments.size()));
}

std::string format_ui_text(std::string_view language, std::string_view key,
                           std::span<const std::string> arguments) {
  const std::vector<std::string_view> views(arguments.begin(), arguments.end());
  return fill_ui_placeholders(lookup_ui_text(language, key), views);
}

}  // namespace tova
