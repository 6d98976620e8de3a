/*
 * Checks the built-in table of interface texts and the functions that work on it: parsing a table
 * into a registry, resolving a language tag to a key of it, looking up a text and filling its
 * numbered placeholders. A lookup resolves the tag first, tries that language, then the default
 * language, and finally returns the key itself, so a caller gets a string back even for unknown
 * input. Formatting does the same lookup and then inserts the arguments. Lookups hand out views
 * into a shared registry, so some tests compare addresses as well as text. Rules that the built-in
 * table cannot show are tested with small tables parsed on the spot.
 */
#include "app_services/ui_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tova {
namespace {

TEST(UiTextTable, BundledTextHasTheExpectedShape) {
  const std::string_view text = bundled_ui_language_text();
  // These totals pin the embedded text byte for byte in length, so an edit to the table has to
  // update them along with the message counts below.
  EXPECT_EQ(text.size(), 9394u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 147);
  EXPECT_EQ(text.back(), '\n');

  const UiLanguageRegistry& registry = ui_language_registry();
  EXPECT_EQ(registry.default_language, "zh_CN");
  // Stops the test here on a wrong count, since the next line dereferences begin(), which an empty
  // map does not allow.
  ASSERT_EQ(registry.languages.size(), 2u);
  EXPECT_EQ(registry.languages.begin()->first, "en_US");  // walks are in key order
  const UiLanguage& zh = registry.languages.at("zh_CN");
  const UiLanguage& en = registry.languages.at("en_US");
  EXPECT_EQ(zh.locale, "zh-CN");
  EXPECT_EQ(en.locale, "en-US");
  EXPECT_EQ(zh.aliases, std::vector<std::string>{"zh"});
  EXPECT_EQ(en.aliases, std::vector<std::string>{"en"});
  EXPECT_EQ(zh.native_messages.size(), 62u);
  ASSERT_EQ(en.native_messages.size(), 62u);
  // With 62 messages in both languages, finding each Chinese key in English is enough to show that
  // the key sets are equal; no second loop the other way is needed.
  for (const auto& [key, text_zh] : zh.native_messages) {
    EXPECT_TRUE(en.native_messages.count(key)) << key;
    EXPECT_FALSE(text_zh.empty()) << key;
    EXPECT_NE(text_zh, en.native_messages.at(key)) << key << " is not translated";
  }
  // The registry is built once and handed out by reference.
  EXPECT_EQ(&ui_language_registry(), &registry);
}

// The number of placeholders each text takes; every other key takes none. Both languages must
// use exactly {0} .. {n-1}, or callers' arguments land in the wrong place.
TEST(UiTextTable, PlaceholdersMatchWhatCallersFill) {
  const std::map<std::string, int> expected = {
      {"startup_data_failed", 2},   {"startup_database_failed", 2}, {"startup_window_failed", 1},
      {"settings_invalid_json", 3}, {"settings_invalid_format", 1}, {"export_readme_summary", 3},
      {"export_readme_withheld", 1},
  };
  // One control character stands for each argument, so counting it in the result shows how often
  // that placeholder occurs. There are four markers although no text takes more than three, so a
  // stray {3} is noticed too.
  const std::vector<std::string> markers = {"\x01", "\x02", "\x03", "\x04"};
  for (const auto& [language, entry] : ui_language_registry().languages) {
    for (const auto& [key, text] : entry.native_messages) {
      const auto it = expected.find(key);
      // A key that is not listed must take no arguments, so a new text with placeholders fails
      // here until it is added to the map.
      const int n = it == expected.end() ? 0 : it->second;
      const std::string filled = format_ui_text(language, key, std::span<const std::string>(markers));
      for (int i = 0; i < static_cast<int>(markers.size()); ++i) {
        const auto count = std::count(filled.begin(), filled.end(), markers[i][0]);
        // For settings_invalid_format n is 1: \x01 must occur once and the other three not at all.
        // A translation that drops {0}, or uses it twice, fails.
        EXPECT_EQ(count, i < n ? 1 : 0) << language << " " << key << " {" << i << "}";
      }
      // A brace that is left over means a placeholder numbered beyond the four markers, or one
      // that is malformed.
      EXPECT_EQ(filled.find('{'), std::string::npos) << language << " " << key;
    }
  }
}

struct LookupCase {
  const char* language;
  const char* key;
  const char* expected;
};

// The tag goes through the same resolution as elsewhere, so "zh-cn" and "EN_us" work, and "fr" or
// an empty tag gives the Chinese text. A lookup does not fill placeholders: {0} comes back as it
// stands in the table.
TEST(UiTextLookup, ResolvesLanguageAndFallsBack) {
  const LookupCase cases[] = {
      {"en", "tray_quit", "Quit"},
      {"zh-cn", "tray_quit", "退出"},
      {"fr", "tray_quit", "退出"},
      {"", "tray_quit", "退出"},
      {"EN_us", "quit_keep_working", "Keep working"},
      {"en_US", "main_window_failed", "Tovaline could not display the main window"},
      {"zh_CN", "main_window_failed", "Tovaline 界面出现错误"},
      {"en_US", "startup_existing_window",
       "Tovaline is already running. Open its existing window from the Tovaline icon in the system "
       "tray or menu bar."},
      {"zh_CN", "startup_existing_window",
       "Tovaline 已在运行。请从托盘或菜单栏的 Tovaline 图标打开已有窗口。"},
      {"en_US", "startup_lock_failed",
       "Tovaline could not acquire its runtime lock. Check that your account can read and write the "
       "application configuration directory, then try again."},
      {"zh_CN", "startup_lock_failed",
       "无法打开 Tovaline 的运行锁。请检查当前账户是否可以读写应用配置目录，然后重试。"},
      {"zh_CN", "settings_invalid_format", "{0} 包含当前版本无法读取的设置值。"},
      {"en_US", "capture_title", "Tovaline · Scrolling Capture"},
      {"en_US", "export_readme_summary",
       "Tovaline history export\n\n{0} records, {1} files, {2} file entries not included."},
      {"en_US", "export_readme_scope",
       "\nIncludes current records in the selected range, not OCR version history or app settings. "
       "Cannot be imported to restore the app.\nFiles reflect their contents at export time, which "
       "may differ from when the record was created.\nAny omissions are listed in "
       "missing-files.txt. Available backups are included even if originals are missing."},
      {"zh_CN", "mirror_heading_related", "相关记录"},
      // Keys compare byte for byte; an unknown key comes back as itself.
      {"en_US", "no_such_key", "no_such_key"},
      {"en_US", "TRAY_QUIT", "TRAY_QUIT"},
      {"zh_CN", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup_ui_text(c.language, c.key), c.expected) << c.language << " / " << c.key;
  }
}

TEST(UiTextLookup, ReturnsViewsIntoTheRegistry) {
  const std::string_view a = lookup_ui_text("en_US", "menu_about");
  // Both strings are temporaries that are gone when b is read below, so the view must point into
  // the registry and not into the arguments.
  const std::string_view b = lookup_ui_text(std::string(" en "), std::string("menu_about"));
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a, "About Tovaline");
  // Equal data pointers prove that no copy was made; the same text at another address would fail.
  // Callers can therefore keep these views as long as the registry lives.
  EXPECT_EQ(default_ui_language().data(), ui_language_registry().default_language.data());
  EXPECT_EQ(resolve_ui_language(std::string("EN")).data(),
            ui_language_registry().languages.find("en_US")->first.data());
}

TEST(UiTextLookup, ConcurrentCallersSeeTheSameTexts) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards. Each thread writes just its own
  // element, so no lock is needed, and joining makes the writes visible to the loop that reads
  // them.
  std::vector<std::string_view> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = lookup_ui_text("en", "tray_show"); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s.data(), seen[0].data());
}

struct ResolveCase {
  std::string tag;
  const char* expected;
};

// The whole normalized tag has to equal a key, a locale or an alias. Nothing is shortened, so
// "en-GB" and "en_US.UTF-8" give the default although "en" is known. Outer white space is dropped,
// including Unicode spaces such as U+3000, but the space inside "e n" stays and prevents a match.
TEST(UiLanguageResolution, AcceptsKeysLocalesAndAliasesOnly) {
  const ResolveCase cases[] = {
      {"en_US", "en_US"},          {"zh_CN", "zh_CN"},        {"  en_US  ", "en_US"},
      {"EN_US", "en_US"},          {"en-us", "en_US"},        {"En-Us", "en_US"},
      {"en", "en_US"},             {" EN ", "en_US"},         {"\u3000en_US\u2009", "en_US"},
      {"en_US\n", "en_US"},        {"zh", "zh_CN"},           {"ZH-cn", "zh_CN"},
      {"zh_cn", "zh_CN"},          {"", "zh_CN"},             {"en-GB", "zh_CN"},
      {"zh-TW", "zh_CN"},          {"fr", "zh_CN"},           {"e n", "zh_CN"},
      {"en_US.UTF-8", "zh_CN"},    {"english", "zh_CN"},      {"ＥＮ", "zh_CN"},
  };
  // The brackets make an empty tag or outer spaces visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(resolve_ui_language(c.tag), c.expected) << "[" << c.tag << "]";
}

// Normalizing trims Unicode white space, turns '_' into '-' and lowers ASCII capitals: " En_Us "
// becomes "en-us". Both sides of a comparison can then meet, as the key en_US and the locale en-US
// give the same string.
TEST(UiLanguageResolution, NormalizesTags) {
  const std::pair<std::string, std::string> cases[] = {
      {" En_Us ", "en-us"},
      {"\t\u00a0zh_Hans_CN\u2028", "zh-hans-cn"},
      {"ÄB_c", "Äb-c"},  // only ASCII capitals change
      {"", ""},
      {"__", "--"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_language_tag(in), out) << in;
}

struct FillCase {
  const char* text;
  // Views of string literals, which outlive the table of cases.
  std::vector<std::string_view> arguments;
  const char* expected;
};

// A placeholder is '{', ASCII digits, '}' with nothing else between them. The digits are read as a
// number, so {00} means {0}. One without a matching argument stays as written, and surplus
// arguments are ignored. Doubling a brace is no escape: in "{{0}}" the inner {0} is filled and the
// outer pair remains, giving "{Z}". The number 18446744073709551616 is 2 to the power 64; if it
// wrapped round to 0 in a 64-bit integer it would wrongly take "Z", so overflow must count as no
// match.
TEST(UiTextFormat, FillsOnlyNumberedPlaceholdersWithArguments) {
  const FillCase cases[] = {
      {"a{x}b{0}", {"Z"}, "a{x}bZ"},
      {"{{0}}", {"Z"}, "{Z}"},
      {"{}", {"Z"}, "{}"},
      {"{00}", {"Z"}, "Z"},
      {"{+0}", {"Z"}, "{+0}"},
      {"{-0}", {"Z"}, "{-0}"},
      {"{ 0}", {"Z"}, "{ 0}"},
      {"{0 }", {"Z"}, "{0 }"},
      {"{0", {"Z"}, "{0"},
      {"0}", {"Z"}, "0}"},
      {"}{0}{", {"Z"}, "}Z{"},
      {"{a{0}}", {"Z"}, "{aZ}"},
      {"{1}", {"Z"}, "{1}"},
      {"{0}{1}{2}", {"a", "b"}, "ab{2}"},
      {"{1}{0}{1}", {"a", "b"}, "bab"},
      {"{0}", {"a", "b", "c"}, "a"},
      {"none", {}, "none"},
      {"{0}", {}, "{0}"},
      {"{0}{0}", {"{0}"}, "{0}{0}"},    // arguments are never scanned again
      {"{0}", {"{1}"}, "{1}"},
      {"{18446744073709551615}", {"Z"}, "{18446744073709551615}"},
      {"{18446744073709551616}", {"Z"}, "{18446744073709551616}"},
      {"{0000000000000000000000}", {"Z"}, "Z"},
      {"前{0}后", {"中"}, "前中后"},
      {"", {"Z"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_ui_placeholders(c.text, c.arguments), c.expected) << c.text;
  }
}

TEST(UiTextFormat, FormatsTableTexts) {
  EXPECT_EQ(format_ui_text("en_US", "settings_invalid_json", {"/home/u/.pelkaro/settings.json", "3", "14"}),
            "/home/u/.pelkaro/settings.json contains invalid JSON at line 3, column 14.");
  // With one argument for three placeholders, {0} is filled and {1} and {2} stay visible; too few
  // arguments are not an error.
  EXPECT_EQ(format_ui_text("en_US", "settings_invalid_json", {"/p"}),
            "/p contains invalid JSON at line {1}, column {2}.");
  EXPECT_EQ(format_ui_text("zh_CN", "settings_invalid_json", {"/p", "1", "0"}),
            "/p 的 JSON 无法解析（第 1 行，第 0 列）。");
  EXPECT_EQ(format_ui_text("en", "settings_invalid_format", {"/p"}),
            "/p contains a setting this version cannot read.");
  // Arguments collected in a vector go in as a span and are filled like the braced lists.
  const std::vector<std::string> args = {"/data", "disk I/O error"};
  EXPECT_EQ(format_ui_text("zh", "startup_data_failed", std::span<const std::string>(args)),
            "无法访问数据目录。请重新连接存储设备并检查目录权限，然后再打开 Tovaline。\n\n/data\ndisk I/O error");
  EXPECT_EQ(format_ui_text("en_US", "startup_window_failed", {"no display"}),
            "Tovaline could not initialize the main window. Reopen the application.\n\nno display");
  EXPECT_EQ(format_ui_text("zh_CN", "export_readme_summary", {"3", "5", "0"}),
            "Tovaline 历史导出\n\n3 条记录，5 个文件，0 项文件未打包。");
  // A missing key formats the key itself.
  EXPECT_EQ(format_ui_text("en_US", "unknown_{0}", {"x"}), "unknown_x");
}

// A small table with one key only in the default language and one only in English shows the
// two-step fallback, which the built-in table (same keys everywhere) cannot.
constexpr std::string_view kSmallTable = R"({
  "defaultLanguage": "zh_CN",
  "extra": [1, {"ignored": true}],
  "languages": {
    "zh_CN": {"locale": "zh-CN", "aliases": ["zh"], "nativeMessages": {"both": "两者", "zh_only": "仅中文", "dup": "先", "dup": "后"}},
    "en_US": {"nativeName": 7, "direction": null, "locale": "en-US", "aliases": ["en", "eng"],
              "nativeMessages": {"both": "Both", "en_only": "English only"}},
    "xx_YY": {"locale": "zh-cn-x", "aliases": ["en-us"], "nativeMessages": {}}
  }
}
 )";

// The table also carries members that the parser has to skip, whatever their type: "extra", a
// numeric nativeName and a null direction. The repeated "dup" is legal because it is a message
// key.
TEST(UiTextRegistry, LookupFallsBackToTheDefaultLanguageThenTheKey) {
  auto parsed = parse_ui_language_registry(kSmallTable);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Lookups return views into this object, so parsed has to outlive them.
  const UiLanguageRegistry& r = *parsed;
  EXPECT_EQ(lookup_ui_text_in(r, "en", "both"), "Both");
  // English lacks zh_only, so the default language zh_CN supplies it. The fallback does not work
  // the other way: en_only asked for in Chinese returns the key, since no language besides the
  // resolved one and the default is tried.
  EXPECT_EQ(lookup_ui_text_in(r, "en", "zh_only"), "仅中文");
  EXPECT_EQ(lookup_ui_text_in(r, "zh", "en_only"), "en_only");
  EXPECT_EQ(lookup_ui_text_in(r, "en", "en_only"), "English only");
  EXPECT_EQ(lookup_ui_text_in(r, "zh", "dup"), "后");  // a repeated message key keeps the later text
  EXPECT_EQ(lookup_ui_text_in(r, "eng", "both"), "Both");
  // A locale match in any language wins over an alias match: "en-us" is en_US's locale and only
  // xx_YY's alias.
  EXPECT_EQ(resolve_ui_language_in(r, "EN_us"), "en_US");
  // xx_YY can be reached by its key or by its locale zh-cn-x, although the two differ. Its message
  // table is empty, so "both" comes from zh_CN.
  EXPECT_EQ(resolve_ui_language_in(r, "xx-yy"), "xx_YY");
  EXPECT_EQ(resolve_ui_language_in(r, "zh-cn-x"), "xx_YY");
  EXPECT_EQ(lookup_ui_text_in(r, "xx_YY", "both"), "两者");
}

// Parsing does not require the default to be one of the languages. An unknown tag then resolves to
// de_DE, which has no texts, so the lookup passes both steps without a hit and returns the key.
TEST(UiTextRegistry, DefaultOutsideTheLanguagesStillAnswers) {
  auto parsed = parse_ui_language_registry(
      R"({"defaultLanguage": "de_DE", "languages": {"en_US": {"locale": "en-US", "aliases": [], "nativeMessages": {"k": "v"}}}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(resolve_ui_language_in(*parsed, "fr"), "de_DE");
  EXPECT_EQ(lookup_ui_text_in(*parsed, "fr", "k"), "k");
  EXPECT_EQ(lookup_ui_text_in(*parsed, "en", "k"), "k");  // no alias: "en" is unknown here
  EXPECT_EQ(lookup_ui_text_in(*parsed, "EN-us", "k"), "v");
}

// defaultLanguage and languages are required, as are locale, aliases and nativeMessages in each
// language, all with the right type. Unlike message keys, defaultLanguage and locale may not be
// repeated. Anything but white space after the document, or a byte-order mark before it, refuses
// the whole table.
TEST(UiTextRegistry, RefusesMalformedTables) {
  const char* cases[] = {
      "",
      "[]",
      R"({"languages": {}})",
      R"({"defaultLanguage": "zh_CN"})",
      R"({"defaultLanguage": "zh_CN", "defaultLanguage": "en_US", "languages": {}})",
      R"({"defaultLanguage": 1, "languages": {}})",
      R"({"defaultLanguage": "zh_CN", "languages": []})",
      R"({"defaultLanguage": "zh_CN", "languages": {"a": {"aliases": [], "nativeMessages": {}}}})",
      R"({"defaultLanguage": "zh_CN", "languages": {"a": {"locale": "a", "nativeMessages": {}}}})",
      R"({"defaultLanguage": "zh_CN", "languages": {"a": {"locale": "a", "aliases": []}}})",
      R"({"defaultLanguage": "zh_CN", "languages": {"a": {"locale": "a", "locale": "b", "aliases": [], "nativeMessages": {}}}})",
      R"({"defaultLanguage": "zh_CN", "languages": {"a": {"locale": "a", "aliases": [1], "nativeMessages": {}}}})",
      R"({"defaultLanguage": "zh_CN", "languages": {"a": {"locale": "a", "aliases": [], "nativeMessages": {"k": null}}}})",
      R"({"defaultLanguage": "zh_CN", "languages": {}} x)",
      R"({"defaultLanguage": "zh_CN", "languages": {}}{})",
      "\xEF\xBB\xBF{\"defaultLanguage\": \"zh_CN\", \"languages\": {}}",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_ui_language_registry(text).ok()) << text;
  }
  // The counterpart to the refusals: the same minimal document is accepted with white space around
  // it and with no languages at all, so an empty "languages" is not what makes the cases above
  // fail.
  EXPECT_TRUE(parse_ui_language_registry("\n {\"defaultLanguage\": \"zh_CN\", \"languages\": {}} \n\t").ok());
}

}  // namespace
}  // namespace tova
