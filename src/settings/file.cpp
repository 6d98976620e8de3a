// settings.json as a file: the atomic write of the pretty form and the message for a file that
// cannot be read.
#include <string>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "settings/settings.h"
#include "app_services/ui_text.h"

namespace tova {

Status<> write_settings_json_atomically(const std::filesystem::path& path,
                                        const AppSettings& settings) {
  const std::string text = settings_record_serialize_pretty(settings);
  if (text.size() > kMaxSettingsFileBytes)
    return err(fmt::format("设置记录过大（{} 字节），不能超过 {} 字节", text.size(), kMaxSettingsFileBytes));
  return atomic_write_file(path, text, "settings.json");
}

std::string settings_file_error_message(const std::filesystem::path& path,
                                        std::string_view language,
                                        const json::ParseError& reading_error) {
  if (!reading_error.is_value_error() && reading_error.line >= 1) {
    return format_ui_text(language, "settings_invalid_json",
                          {path.string(), std::to_string(reading_error.line),
                           std::to_string(reading_error.column)});
  }
  return format_ui_text(language, "settings_invalid_format", {path.string()});
}

}  // namespace tova
