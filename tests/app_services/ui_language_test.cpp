/*
 * Checks how the interface language is picked: a settings file is asked first, then LC_ALL,
 * LC_MESSAGES and LANG in that order, and zh_CN is the answer when none of them decides. Settings
 * files are written into scratch directories, and the environment is handed in as a lookup
 * function over a map, so that results do not depend on the machine. One test goes through the
 * real process environment instead, and has to restore it for whatever runs next in the same
 * process.
 */
#include "app_services/ui_language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/scratch.h"
#include "app_services/ui_text.h"

namespace tova {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda captures its own copy of the map, so callers may pass a temporary and keep the
// function, as the tests with braced lists do. An absent name gives nullopt and a name mapped to
// "" gives an empty string; detection has to pass over both.
EnvironmentLookup lookup_in(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct DetectCase {
  const char* name;
  // An empty string still writes a file, of zero bytes, which is a separate case.
  std::optional<std::string> settings;  // nothing: no settings file
  Env env;
  const char* expected;
};

// A string stored under "language" settles the matter even when it names no known language: "fr"
// gives zh_CN although LANG is English. A file that cannot be parsed, or whose language is absent,
// repeated or not a string, leaves the decision to the environment.
TEST(UiLanguageDetection, SettingsThenLocaleVariablesThenDefault) {
  // The settings cases use the locale that would give the other answer, so the result shows which
  // source decided.
  const Env english = {{"LANG", "en_US.UTF-8"}};
  const Env chinese = {{"LANG", "zh_CN.UTF-8"}};
  // Among the variables, the first one that is not empty and is valid UTF-8 decides, even if its
  // language is unknown: LC_ALL=C gives zh_CN and LANG is not tried. Its value is trimmed and then
  // cut, so "  en_US.UTF-8 " becomes "en", while the same form stored in settings matches nothing.
  const DetectCase cases[] = {
      {"stored en_US wins over the locale", R"({"language": "en_US"})", chinese, "en_US"},
      {"stored zh_CN wins over the locale", R"({"language": "zh_CN"})", english, "zh_CN"},
      {"stored unknown language gives the default", R"({"language": "fr"})", english, "zh_CN"},
      {"stored empty language gives the default", R"({"language": ""})", english, "zh_CN"},
      {"stored alias", R"({"language": "en"})", chinese, "en_US"},
      {"stored locale form", R"({"language": "en-US"})", chinese, "en_US"},
      {"stored with spaces and capitals", R"({"language": " EN_us "})", chinese, "en_US"},
      {"stored value is not shortened", R"({"language": "en_US.UTF-8"})", english, "zh_CN"},
      {"other keys are not checked", R"({"theme": 3, "language": "en_US", "x": {"a": 1, "a": 2}})",
       chinese, "en_US"},
      {"language null", R"({"language": null})", english, "en_US"},
      {"language number", R"({"language": 5})", english, "en_US"},
      {"language array", R"({"language": ["en"]})", english, "en_US"},
      {"no language key", R"({"theme": "dark"})", english, "en_US"},
      {"language twice", R"({"language": "zh_CN", "language": "zh_CN"})", english, "en_US"},
      {"syntax error", R"({"language": "zh_CN",)", english, "en_US"},
      {"text after the document", R"({"language": "zh_CN"} {})", english, "en_US"},
      {"not an object", R"(["zh_CN"])", english, "en_US"},
      {"empty file", "", english, "en_US"},
      {"byte-order mark", "\xEF\xBB\xBF{\"language\": \"zh_CN\"}", english, "en_US"},
      {"invalid UTF-8 in the value", "{\"language\": \"zh\xff\"}", english, "en_US"},
      {"trailing white space is fine", "{\"language\": \"en\"}\n\t ", chinese, "en_US"},
      {"nested too deep", "{\"language\": \"zh_CN\", \"x\": " + std::string(200, '[') +
                              std::string(200, ']') + "}",
       english, "en_US"},
      {"LC_ALL empty, LC_MESSAGES unset, LANG English", std::nullopt,
       {{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, "en_US"},
      {"LC_ALL C wins over LANG", std::nullopt, {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, "zh_CN"},
      {"LC_ALL before LC_MESSAGES", std::nullopt,
       {{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, "en_US"},
      {"LC_MESSAGES before LANG", std::nullopt,
       {{"LC_MESSAGES", "en_GB@euro"}, {"LANG", "zh_CN.UTF-8"}}, "en_US"},
      {"script and region", std::nullopt, {{"LANG", "zh-Hant_TW"}}, "zh_CN"},
      {"other language", std::nullopt, {{"LANG", "fr_FR.UTF-8"}}, "zh_CN"},
      {"POSIX", std::nullopt, {{"LANG", "POSIX"}}, "zh_CN"},
      {"bare language", std::nullopt, {{"LANG", "en"}}, "en_US"},
      {"upper case language", std::nullopt, {{"LANG", "EN_US"}}, "en_US"},
      {"modifier only", std::nullopt, {{"LANG", "en@latin"}}, "en_US"},
      {"value trimmed before cutting", std::nullopt, {{"LANG", "  en_US.UTF-8 "}}, "en_US"},
      {"white space alone is used, and empty after trimming", std::nullopt,
       {{"LC_ALL", " "}, {"LANG", "en_US.UTF-8"}}, "zh_CN"},
      {"invalid UTF-8 is passed over", std::nullopt,
       {{"LC_ALL", "en\xff"}, {"LANG", "en_US.UTF-8"}}, "en_US"},
      {"invalid UTF-8 everywhere", std::nullopt, {{"LC_ALL", "\xfe"}}, "zh_CN"},
      {"nothing available", std::nullopt, {}, "zh_CN"},
      {"unreadable settings and nothing else", "{", {}, "zh_CN"},
  };
  for (const auto& c : cases) {
    // Made inside the loop because a case without settings must not find the settings.json of an
    // earlier case.
    testing::ScratchDir dir;
    const auto path = dir.path() / "settings.json";
    if (c.settings) testing::write_file(path, *c.settings);
    // The lookup function is a temporary destroyed at the end of this statement, yet got is read
    // afterwards, so the result must not point into the environment's strings.
    const std::string_view got = detect_ui_language(path, lookup_in(c.env));
    EXPECT_EQ(got, c.expected) << c.name;
    // Always a key of the table, as a view into it.
    EXPECT_TRUE(ui_language_registry().languages.count(got)) << c.name;
  }
}

// A path that exists but cannot be read as a file counts as no settings. The default is zh_CN, so
// en_US proves that LANG was used.
TEST(UiLanguageDetection, SettingsPathThatIsAFolderFallsThrough) {
  testing::ScratchDir dir;
  EXPECT_EQ(detect_ui_language(dir.path(), lookup_in({{"LANG", "en_US.UTF-8"}})), "en_US");
}

// The path and the environment stay the same and the content changes, so an answer cached from the
// first call would fail the second check.
TEST(UiLanguageDetection, EveryCallReadsTheFileAgain) {
  testing::ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  const auto env = lookup_in({});
  testing::write_file(path, R"({"language": "en_US"})");
  EXPECT_EQ(detect_ui_language(path, env), "en_US");
  testing::write_file(path, R"({"language": "zh_CN"})");
  EXPECT_EQ(detect_ui_language(path, env), "zh_CN");
}

// The one-argument form reads the process environment.
TEST(UiLanguageDetection, ReadsTheProcessEnvironment) {
  struct Saved {
    const char* name;
    // Stays empty for a variable that was unset, so that the restore can tell unset from set to
    // "".
    std::optional<std::string> value;
  };
  Saved saved[] = {{"LC_ALL", {}}, {"LC_MESSAGES", {}}, {"LANG", {}}};
  for (auto& s : saved) {
    // The text is copied because a later setenv may invalidate the pointer from getenv.
    if (const char* v = std::getenv(s.name)) s.value = v;
  }
  ::setenv("LC_ALL", "", 1);
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "en_GB.UTF-8", 1);
  // missing.json is not created, LC_ALL is empty and LC_MESSAGES is unset, so LANG alone decides:
  // en_GB.UTF-8 is cut to "en" and gives en_US, and de_DE.UTF-8 matches nothing and gives zh_CN.
  testing::ScratchDir dir;
  const std::string_view got = detect_ui_language(dir.path() / "missing.json");
  ::setenv("LANG", "de_DE.UTF-8", 1);
  const std::string_view other = detect_ui_language(dir.path() / "missing.json");
  // These variables belong to the whole process, so they are put back before the results are
  // checked.
  for (auto& s : saved) {
    if (s.value)
      ::setenv(s.name, s.value->c_str(), 1);
    else
      ::unsetenv(s.name);
  }
  EXPECT_EQ(got, "en_US");
  EXPECT_EQ(other, "zh_CN");
}

// White space is trimmed, then the value ends at the first '_', '-', '.' or '@': "zh-Hans_CN"
// stops at the '-' and gives "zh". Case is kept, a value with no separator comes back whole, and a
// leading separator leaves an empty string.
TEST(UiLanguageDetection, LanguagePartOfLocaleValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"en_US", "en"},   {"zh-Hans_CN", "zh"}, {"en_GB.UTF-8", "en"}, {"C", "C"},
      {"C.UTF-8", "C"},  {"sr@latin", "sr"},   {"_US", ""},           {"", ""},
      {" \ten-US ", "en"}, {"fr", "fr"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(locale_language_part(in), out) << in;
}

}  // namespace
}  // namespace tova
