// The UI language to speak before the settings are loaded, or when the settings file itself cannot
// be read (start-up alerts, messages about an unreadable settings file).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tova {

// Reads one environment variable; std::nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The first of: the `language` string of the settings file (when the file is a JSON object with
// exactly one string `language`), the language part of LC_ALL, LC_MESSAGES or LANG (the first
// that is set, valid UTF-8 and not empty), the table's default language. Every value goes through
// resolve_ui_language, so the result is always a table key ("zh_CN" or "en_US"), a view into the
// process-wide UI text registry. Never fails; nothing is cached.
std::string_view detect_ui_language(const std::filesystem::path& settings_path);
std::string_view detect_ui_language(const std::filesystem::path& settings_path,
                                    const EnvironmentLookup& environment);

// The language part of a locale value from the system: white space trimmed, then cut before the
// first "-", ".", "@" or "_" ("en_GB.UTF-8" -> "en", "zh-Hans_CN" -> "zh", "C" -> "C").
std::string_view locale_language_part(std::string_view value);

}  // namespace tova
