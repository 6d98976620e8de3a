// The built-in table of native UI texts in Simplified Chinese ("zh_CN", the default) and English
// ("en_US"), and lookup by language and key with numbered placeholders "{0}", "{1}", ...
//
// Every text and language key handed out here is a view into a registry that is built once per
// process and never changed or freed, so callers neither copy nor free them. All functions may be
// called from any thread; the first call builds the registry.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova {

struct UiLanguage {
  std::string locale;                // "zh-CN", "en-US"
  std::vector<std::string> aliases;  // in file order: ["zh"], ["en"]
  std::map<std::string, std::string, std::less<>> native_messages;
};

struct UiLanguageRegistry {
  std::string default_language;
  // Ordered by key in byte order, so "en_US" comes before "zh_CN" in every walk.
  std::map<std::string, UiLanguage, std::less<>> languages;
};

const json::Record<UiLanguage>& describe(json::Tag<UiLanguage>);
const json::Record<UiLanguageRegistry>& describe(json::Tag<UiLanguageRegistry>);

// The table as the JSON text built into the program.
std::string_view bundled_ui_language_text();

// Reads a table text. Unread fields (nativeName, direction, updateLanguage and any other) are
// skipped; each read field may appear once and must be present; a repeated message key keeps its
// later text.
Result<UiLanguageRegistry> parse_ui_language_registry(std::string_view text);

// The process-wide registry from the built-in text. A defective built-in text stops the process.
const UiLanguageRegistry& ui_language_registry();

// The comparison form of a tag: Unicode white space trimmed, "_" turned into "-", ASCII letters
// in lower case.
std::string normalize_language_tag(std::string_view text);

// A table language key for any tag ("en", "EN-us", " zh_CN "); unrecognised tags give the
// default language. Never shortens a tag to its language part.
std::string_view resolve_ui_language(std::string_view tag);
std::string_view resolve_ui_language_in(const UiLanguageRegistry& registry, std::string_view tag);

// "zh_CN".
std::string_view default_ui_language();

// The text of `key` in `language`, else in the default language, else `key` itself (then the
// result views the caller's key, which must outlive it).
std::string_view lookup_ui_text(std::string_view language, std::string_view key);
std::string_view lookup_ui_text_in(const UiLanguageRegistry& registry, std::string_view language,
                                   std::string_view key);

// The looked-up text with "{N}" replaced by arguments[N]. A placeholder without a matching
// argument, and anything else in braces, stays as written.
std::string format_ui_text(std::string_view language, std::string_view key,
                           std::initializer_list<std::string_view> arguments);
std::string format_ui_text(std::string_view language, std::string_view key,
                           std::span<const std::string> arguments);

// The placeholder filling of format_ui_text over any text.
std::string fill_ui_placeholders(std::string_view text, std::span<const std::string_view> arguments);

}  // namespace tova
