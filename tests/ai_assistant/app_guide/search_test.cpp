/*
 * Drives the guide search from JSON arguments to JSON answer, and tests its two inner steps,
 * guide_query_terms() and score_guide_entry(), on their own. The arguments are read and checked
 * first, then the query becomes a list of terms, and the entries of the chosen category are scored
 * against them. The answer holds at most six ranked items, or an overview in table order when
 * there are terms but none of them matches. The scoring test builds its own entry, while the
 * rankings and item texts come from the real table, so rewording an entry can change expected
 * results here. The tests share only helpers and constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/app_guide/entries.h"
#include "ai_assistant/app_guide/guide.h"
#include "core/json.h"

namespace tova::ai_assistant {
namespace {

// The fixed tail of the category refusal. The cases put the refused value in front of it, as in
// "Invalid category 'OCR'. " and then this text. The list is spelled out in the order the message
// uses, so a new category has to be added here as well.
constexpr std::string_view kCategoryError =
    "Expected one of: general, screenshot, ocr, collection, lan_sync, privacy, ai_access, shortcuts, data, pdf, "
    "tags_and_rules, notifications";

// Text that does not parse is recorded as a failure and a default value is returned, so the test
// carries on. ASSERT_TRUE could not be used here, because the fatal macros work only in functions
// returning void.
json::Value parse_args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : json::Value();
}

// Takes the arguments as JSON text, which keeps the short cases readable. Errors from the search
// itself come back in the Result for the test to inspect.
Result<json::Value> search(std::string_view args_text) { return search_app_guide(parse_args(args_text)); }

// Builds the arguments directly for queries that are awkward to write as JSON text, such as 301
// repeated characters or strings with outer spaces.
json::Value args_with(std::initializer_list<json::Object::Member> members) { return json::Value(json::Object(members)); }

// Keeps the order of the items, so comparing the vector checks the ranking and not just which
// entries were found. It reads "items" and "id" without testing for them, so it must be given a
// successful answer.
std::vector<std::string> item_ids(const json::Value& result) {
  std::vector<std::string> ids;
  for (const json::Value& item : result.get("items")->as_array()) ids.push_back(item.get("id")->as_string());
  return ids;
}

// The names come out in the object's own iteration order, so comparing the vector also checks the
// order of the members. The argument must be an object.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.as_object()) keys.push_back(key);
  return keys;
}

// Repeats bytes, not characters: a three-byte ideograph repeated 300 times gives 300 characters in
// 900 bytes, which is the difference the length test needs.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(SearchAppGuideTest, RefusalsNameTheFirstFault) {
  // The error is the complete message and is compared for equality, so changed punctuation fails
  // too.
  struct Case {
    const char* name;
    json::Value arguments;
    std::string error;
  };
  // One character over the limit of 300, used to combine a length fault with other faults.
  const std::string long_query = repeat("a", 301);
  // Several cases carry more than one fault to fix the order of the checks. The one with a long
  // query, the category "OCR" and a member "limit" has three, and only the unknown member is
  // reported. The last three cases show that a category is matched exactly, with no lower-casing
  // and no trimming, and that an empty one is refused and not taken as absent.
  const std::vector<Case> cases = {
      {"an array", parse_args("[]"), "Invalid arguments: invalid type: sequence, expected struct SearchAppGuideArgs"},
      {"a string", parse_args(R"("ocr")"),
       "Invalid arguments: invalid type: string \"ocr\", expected struct SearchAppGuideArgs"},
      {"null", parse_args("null"), "Invalid arguments: invalid type: null, expected struct SearchAppGuideArgs"},
      {"a number query", parse_args(R"({"query":1})"),
       "Invalid arguments: invalid type: integer `1`, expected a string"},
      {"a boolean lang", parse_args(R"({"lang":true})"),
       "Invalid arguments: invalid type: boolean `true`, expected a string"},
      {"a list category", parse_args(R"({"category":["ocr"]})"),
       "Invalid arguments: invalid type: sequence, expected a string"},
      {"a repeated member", parse_args(R"({"query":"ocr","query":"pdf"})"), "Invalid arguments: duplicate field `query`"},
      {"another member beside valid ones", parse_args(R"({"query":"ocr","lang":"en","limit":3})"),
       "Invalid arguments: unknown field `limit`, expected one of `query`, `category`, `lang`"},
      // The reader's faults come before the length and the category.
      {"unknown member and long query",
       args_with({{"query", long_query}, {"category", "OCR"}, {"limit", 1}}),
       "Invalid arguments: unknown field `limit`, expected one of `query`, `category`, `lang`"},
      {"wrong lang type and bad category", args_with({{"category", "OCR"}, {"lang", 5}}),
       "Invalid arguments: invalid type: integer `5`, expected a string"},
      // The length comes before the category.
      {"long query and bad category", args_with({{"query", long_query}, {"category", "OCR"}}),
       "query must be at most 300 characters"},
      {"upper-case category", args_with({{"category", "OCR"}}), "Invalid category 'OCR'. " + std::string(kCategoryError)},
      {"empty category", args_with({{"category", ""}}), "Invalid category ''. " + std::string(kCategoryError)},
      {"padded category", args_with({{"category", " ocr"}}), "Invalid category ' ocr'. " + std::string(kCategoryError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = search_app_guide(c.arguments);
    // Fatal, since error() is only meaningful on a refused call.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SearchAppGuideTest, QueryLengthCountsCharactersAsReceived) {
  struct Case {
    const char* name;
    std::string query;
    bool accepted;
  };
  // The limit applies to characters before trimming. One space, 298 letters and one space make 300
  // and pass; with 299 letters the total is 301 and the query is refused, although trimming would
  // leave 299. The four-byte case is 1200 bytes long and still counts as 300.
  const std::vector<Case> cases = {
      {"300 ASCII", repeat("a", 300), true},
      {"301 ASCII", repeat("a", 301), false},
      {"300 ideographs (900 bytes)", repeat("图", 300), true},
      {"301 ideographs", repeat("图", 301), false},
      {"300 four-byte characters", repeat("\xF0\x9F\x98\x80", 300), true},
      {"300 with the outer spaces", " " + repeat("a", 298) + " ", true},
      {"301 with the outer spaces", " " + repeat("a", 299) + " ", false},
      {"301 of mostly white space", repeat(" ", 300) + "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = search_app_guide(args_with({{"query", c.query}}));
    EXPECT_EQ(r.ok(), c.accepted);
    // Accepted queries have no error to read, so the message is compared only after a refusal.
    if (!r.ok()) EXPECT_EQ(r.error(), "query must be at most 300 characters");
  }
}

// Whole answers are compared, so a null member may not change the items, the language or the flag.
// This holds for members only: null in place of the arguments object is refused.
TEST(SearchAppGuideTest, NullMembersCountAsAbsent) {
  auto plain = search("{}");
  auto nulls = search(R"({"query":null,"category":null,"lang":null})");
  ASSERT_TRUE(plain.ok() && nulls.ok());
  EXPECT_EQ(*plain, *nulls);
}

// ---------------------------------------------------------------------------------------------
// Search terms

TEST(GuideQueryTermsTest, TrimLowerSplitAndPairs) {
  // The expected terms are in order: first the pieces the query splits into, then the added pairs
  // of neighbouring ideographs.
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  };
  // For 截图怎么复制文字 the neighbouring pairs are 截图, 图怎, 怎么, 么复, 复制, 制文 and 文字; 怎么 is a stop pair and
  // drops out, which leaves six after the whole piece. Split pieces may repeat, as "ocr ocr"
  // shows. The dot, hyphen, underscore and arrow do not split, so a whole entry id survives as one
  // term.
  const std::vector<Case> cases = {
      {"", {}},
      {"!!!", {}},
      {"   ", {}},
      {"\xE3\x80\x80\t\n\xC2\xA0", {}},  // ideographic space, tab, line feed, no-break space
      {"  OCR  ", {"ocr"}},
      {"\xE3\x80\x80OCR\xE3\x80\x80", {"ocr"}},
      {"ÉCRAN Ωmega", {"écran", "ωmega"}},  // full Unicode lower case, not ASCII only
      {"a!b,c/d:e;f?g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"a\xEF\xBC\x81" "b\xEF\xBC\x8C" "c\xEF\xBC\x9A" "d\xEF\xBC\x9B" "e\xEF\xBC\x9F" "f\xE3\x80\x81" "g\xE3\x80\x82" "h",
       {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"general.onboarding x-y_z a→b", {"general.onboarding", "x-y_z", "a→b"}},
      {",,ocr,,,pdf,,", {"ocr", "pdf"}},
      {"ocr ocr", {"ocr", "ocr"}},
      {"快捷键", {"快捷键", "快捷", "捷键"}},
      {"截图怎么复制文字", {"截图怎么复制文字", "截图", "图怎", "么复", "复制", "制文", "文字"}},
      // Ideographs separated by anything else become neighbours; pairs equal to a term are left out.
      {"截图，复制。文字、识别！", {"截图", "复制", "文字", "识别", "图复", "制文", "字识"}},
      {"ocr 截图 abc 复制", {"ocr", "截图", "abc", "复制", "图复"}},
      {"截a图", {"截a图", "截图"}},
      // Only U+4E00–U+9FFF pair up: kana, Hangul and extension A do not.
      {"カメラ 한국 㐀㐁", {"カメラ", "한국", "㐀㐁"}},
      {"请问怎么设置", {"请问怎么设置", "问怎", "么设"}},
      // A stop pair that is a split term stays a term.
      {"怎么", {"怎么"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(guide_query_terms(c.query), c.terms);
  }
}

TEST(GuideQueryTermsTest, StopPairsAreNeverAdded) {
  // The size has to match the list: with fewer strings than 14 the rest would be empty views, and
  // substr(3, 3) on an empty view throws.
  const std::array<std::string_view, 14> stop_pairs = {"怎么", "如何", "什么", "哪里", "在哪", "能不", "可以",
                                                       "一下", "帮我", "请问", "设置", "软件", "这个", "需要"};
  for (std::string_view pair : stop_pairs) {
    SCOPED_TRACE(std::string(pair));
    // Each of these ideographs takes three bytes in UTF-8, so bytes 0 to 2 are the first character
    // and bytes 3 to 5 the second.
    const std::string first(pair.substr(0, 3));
    const std::string second(pair.substr(3, 3));
    // The space matters: it makes two one-character terms, so the pair could come only from the
    // pairing step. Written together, the pair would be a split term and would stay.
    EXPECT_EQ(guide_query_terms(first + " " + second), (std::vector<std::string>{first, second}));
  }
  // The same shape with an ordinary pair does add it.
  EXPECT_EQ(guide_query_terms("截 图"), (std::vector<std::string>{"截", "图", "截图"}));
}

TEST(GuideQueryTermsTest, CutAtThirtyTwoAfterThePairs) {
  std::vector<std::string> words;
  std::string query;
  // Thirty ASCII words contain no ideographs, so they fill up places without adding pairs. Each is
  // followed by a space, which keeps the Chinese text put after them a term of its own.
  for (int i = 0; i < 30; ++i) {
    words.push_back("t" + std::to_string(i));
    query += words.back() + " ";
  }
  // 31 split terms, then the pairs 截图, 图复, 复制: only the first pair fits.
  std::vector<std::string> expected = words;
  // This is split term 31 and the pair after it is number 32, so 图复 and 复制 no longer fit.
  expected.push_back("截图复制");
  expected.push_back("截图");
  EXPECT_EQ(guide_query_terms(query + "截图复制"), expected);

  // 32 split terms or more keep no pair, and terms after the 32nd are gone.
  std::string many;
  std::vector<std::string> first32;
  // Forty words and the Chinese text give 41 split terms. The first 32, w0 to w31, are kept, so
  // the Chinese term is cut as well and none of its pairs gets in.
  for (int i = 0; i < 40; ++i) {
    const std::string word = "w" + std::to_string(i);
    if (i < 32) first32.push_back(word);
    many += word + " ";
  }
  EXPECT_EQ(guide_query_terms(many + "截图复制"), first32);
}

// ---------------------------------------------------------------------------------------------
// Scoring

TEST(ScoreGuideEntryTest, EachRuleAddsItsWeightOncePerTerm) {
  // One keyword has a capital letter, so the match for the term "alpha" shows that keywords are
  // lowered before comparing.
  static constexpr std::array<std::string_view, 2> keywords = {"Alpha", "betagamma"};
  // Made up for this test so that the scores do not depend on the wording of the real table. Most
  // texts have a word of their own, which lets a case trigger one rule at a time.
  const GuideEntry entry{
      .id = "data.sample_topic",
      .category = "data",
      .title = {"标题Title", "Heading Words"},
      .menu_path = {"菜单 → Menu", "Only English Path"},
      .keywords = keywords,
      .summary = {"摘要 Sum", "English Summary"},
      .prerequisites = {"条件 Cond", "English Prereq"},
      .navigation_kind = "settings",
      .navigation_label = {"标签", "Label"},
      .navigation_tab = "data",
      .navigation_subtab = std::nullopt,
  };
  struct Case {
    std::vector<std::string> terms;
    int score;
  };
  // A rule adds its weight once per term however many of its texts match, and the terms are
  // summed. The term "a" is in the id (12), in a keyword (10), in "Heading" (8) and in "Summary"
  // (3), which makes 33. The terms "sample", "menu" and "zzz" give 12 + 5 + 0 = 17. With no terms
  // the score is 1 and not 0, so an empty query still ranks every entry.
  const std::vector<Case> cases = {
      {{}, 1},
      {{"sample"}, 12},           // the id contains it
      {{"data"}, 12},             // id and category: one rule, counted once
      {{"alpha"}, 10},            // a keyword, lower-cased, contains it
      {{"gam"}, 10},              //
      {{"betagammadelta"}, 10},   // a keyword is contained in the term
      {{"title"}, 8},             // the Chinese title, lower-cased
      {{"heading"}, 8},           // the English title
      {{"menu"}, 5},              // the Chinese menu path
      {{"only"}, 0},              // the English menu path takes no part
      {{"sum"}, 3},               // the Chinese summary
      {{"summary"}, 3},           // the English summary
      {{"cond"}, 3},              // the Chinese prerequisites
      {{"prereq"}, 0},            // the English prerequisites take no part
      {{"english"}, 3},           // in both English texts: only the summary counts
      {{"Alpha"}, 0},             // terms arrive lower-cased; the texts are lowered, not the term
      {{"a"}, 12 + 10 + 8 + 3},   // id, keyword, English title ("Heading"), English summary
      {{"alpha", "alpha"}, 20},   // equal terms each count
      {{"sample", "menu", "zzz"}, 17},
      {{"zzz"}, 0},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the printed terms identify the one that failed.
    SCOPED_TRACE(::testing::PrintToString(c.terms));
    EXPECT_EQ(score_guide_entry(entry, c.terms), c.score);
  }
}

// ---------------------------------------------------------------------------------------------
// Rankings. Expected orders are worked out from the weights (id 12, keyword 10, title 8, Chinese
// menu path 5, summaries and Chinese prerequisites 3) over the entry texts, ties by id.

TEST(SearchAppGuideTest, Rankings) {
  // The last member is the expected fallbackOverview flag, which tells a ranked answer from an
  // overview even where the same entries could appear in both.
  struct Case {
    const char* name;
    json::Value arguments;
    std::vector<std::string> ids;
    bool overview;
  };
  // Without terms every entry scores 1, so the tie is settled by id alone and the six smallest ids
  // remain.
  const std::vector<std::string> smallest_ids = {"ai_access.builtin_model",        "ai_access.content_groups",
                                                 "ai_access.permissions_and_mcp",  "collection.clipboard_and_paste",
                                                 "collection.search_and_relations", "data.markdown_mirror"};
  // The overview follows the table, not the ids, so moving an entry into or out of the first eight
  // places changes this list.
  const std::vector<std::string> first_eight = {
      "general.onboarding",          "data.markdown_mirror",       "collection.search_and_relations",
      "ocr.engine_and_enable",       "screenshot.copy_and_capture", "screenshot.recording_merge",
      "shortcuts.global_and_inapp",  "shortcuts.output_profiles"};
  // ocr: engine 33 (id, keyword, title, summary), pdf 11 (English title, summary), clipboard 10
  // (keyword 图片转ocr), then four at 3 by id.
  const std::vector<std::string> ocr = {"ocr.engine_and_enable",          "pdf.batch_workspace",
                                        "collection.clipboard_and_paste", "collection.search_and_relations",
                                        "notifications.system_and_sound", "screenshot.copy_and_capture"};
  // A query of separators gives no terms and is ranked, while "zzzz" is a term without a match and
  // leads to the overview. The category narrows both kinds of answer: "ocr" within "privacy" finds
  // nothing and falls back to that category's single entry, although it matches elsewhere. For 快捷键
  // the score 78 comes from three terms, 快捷键, 快捷 and 捷键, each matching a keyword, the title, the
  // Chinese menu path and a summary: 3 × (10 + 8 + 5 + 3).
  const std::vector<Case> cases = {
      {"no arguments", parse_args("{}"), smallest_ids, false},
      {"separators only", parse_args(R"({"query":"!!!"})"), smallest_ids, false},
      {"spaces only", parse_args(R"({"query":"    "})"), smallest_ids, false},
      {"no match", parse_args(R"({"query":"zzzz"})"), first_eight, true},
      {"no match in a category", parse_args(R"({"query":"zzzz","category":"ai_access"})"),
       {"ai_access.permissions_and_mcp", "ai_access.content_groups", "ai_access.builtin_model"}, true},
      {"no match in a one-entry category", parse_args(R"({"query":"ocr","category":"privacy"})"),
       {"privacy.rules_and_guard"}, true},
      {"no terms in a category: every entry 1, by id", parse_args(R"({"category":"general"})"),
       {"general.appearance_startup_workspace", "general.onboarding"}, false},
      {"ocr", parse_args(R"({"query":"ocr"})"), ocr, false},
      {"OCR lowered", parse_args(R"({"query":"OCR"})"), ocr, false},
      {"ocr twice: doubled scores, same order", parse_args(R"({"query":"ocr ocr"})"), ocr, false},
      {"ocr in the pdf category", parse_args(R"({"query":"ocr","category":"pdf"})"), {"pdf.batch_workspace"}, false},
      // 78 each for the two shortcut entries; 9 for the two that name 快捷键 in a summary; 3 for 快捷粘贴.
      {"快捷键", parse_args(R"({"query":"快捷键"})"),
       {"shortcuts.global_and_inapp", "shortcuts.output_profiles", "collection.clipboard_and_paste",
        "screenshot.recording_merge", "notifications.system_and_sound"},
       false},
      // 60, 42, 39, 29, 14, then content groups and global shortcuts tie at 13.
      {"截图怎么复制文字", parse_args(R"({"query":"截图怎么复制文字"})"),
       {"screenshot.copy_and_capture", "shortcuts.output_profiles", "ocr.engine_and_enable",
        "screenshot.recording_merge", "pdf.batch_workspace", "ai_access.content_groups"},
       false},
      // Mixed: ocr + 截图 gives 46, 29, 29, 26, 13, 11.
      {"OCR 截图", parse_args(R"({"query":"OCR 截图","lang":"en"})"),
       {"ocr.engine_and_enable", "screenshot.copy_and_capture", "shortcuts.output_profiles",
        "screenshot.recording_merge", "shortcuts.global_and_inapp", "pdf.batch_workspace"},
       false},
      // lan_sync 55; appearance 21 through "language"; the mirror 11 through "sync".
      {"lan sync", parse_args(R"({"query":"lan sync","lang":"en"})"),
       {"lan_sync.pairing_and_rules", "general.appearance_startup_workspace", "data.markdown_mirror"}, false},
      {"隐私", parse_args(R"({"query":"隐私"})"),
       {"privacy.rules_and_guard", "collection.clipboard_and_paste", "collection.search_and_relations",
        "data.markdown_mirror"},
       false},
      {"Morwenda", parse_args(R"({"query":"Morwenda"})"), {"privacy.rules_and_guard"}, false},
      {"morwenda", parse_args(R"({"query":"morwenda"})"), {"privacy.rules_and_guard"}, false},
      {"backup", parse_args(R"({"query":"backup"})"),
       {"data.retention_archive_backup_location", "collection.clipboard_and_paste"}, false},
      {"backup in collection", parse_args(R"({"query":"backup","category":"collection"})"),
       {"collection.clipboard_and_paste"}, false},
      {"a whole id", parse_args(R"({"query":"general.onboarding"})"), {"general.onboarding"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = search_app_guide(c.arguments);
    // Stops before the answer is read and prints the refusal message, which says more than a
    // failed item comparison.
    ASSERT_TRUE(r.ok()) << r.error();
    // Compares ids in order and in number, so entries that score 0 must be absent and not merely
    // placed last.
    EXPECT_EQ(item_ids(*r), c.ids);
    EXPECT_EQ(r->get("fallbackOverview")->as_bool(), c.overview);
  }
}

TEST(SearchAppGuideTest, NeverMoreThanSixRankedItems) {
  // "a" occurs in nearly every entry.
  auto r = search(R"({"query":"a"})");
  ASSERT_TRUE(r.ok());
  // The limit of six is for ranked answers; the overview has its own limit of eight, which is why
  // the flag is checked as well.
  EXPECT_EQ(r->get("items")->as_array().size(), 6u);
  EXPECT_FALSE(r->get("fallbackOverview")->as_bool());
}

// ---------------------------------------------------------------------------------------------
// The answer

TEST(SearchAppGuideTest, ResultMembersInOrder) {
  // One query gives a ranked answer and the other an overview, so both kinds must have the same
  // members in the same order.
  for (const char* args : {R"({"query":"pdf"})", R"({"query":"zzzz","category":"data"})"}) {
    SCOPED_TRACE(args);
    auto r = search(args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(keys_of(*r),
              (std::vector<std::string>{"status", "fallbackOverview", "categories", "safetyNote", "items"}));
    EXPECT_EQ(r->get("status")->as_string(), "ok");
    std::vector<std::string> categories;
    for (const json::Value& c : r->get("categories")->as_array()) categories.push_back(c.as_string());
    // The full category list is returned even when the search was limited to one category, as in
    // the second query.
    EXPECT_EQ(categories, (std::vector<std::string>(GUIDE_CATEGORIES.begin(), GUIDE_CATEGORIES.end())));
    EXPECT_EQ(r->get("safetyNote")->as_string(),
              "Settings and permissions are user-controlled. Guide the user with exact menu paths and "
              "navigationTarget links; never claim to have modified application settings directly.");
    // Pins the length separately from the wording. The note is plain ASCII, so this counts
    // characters as well as bytes.
    EXPECT_EQ(r->get("safetyNote")->as_string().size(), 170u);
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(r->get("items")->as_array().empty());
    for (const json::Value& item : r->get("items")->as_array()) {
      EXPECT_EQ(keys_of(item), (std::vector<std::string>{"id", "category", "title", "navigationPath", "summary",
                                                         "prerequisites", "navigationTarget"}));
      // "tab" and "subtab" must be present even when they hold no value, so a reader of the answer
      // always finds the same four members.
      EXPECT_EQ(keys_of(*item.get("navigationTarget")), (std::vector<std::string>{"kind", "tab", "subtab", "label"}));
    }
  }
}

TEST(SearchAppGuideTest, ItemOnTheWireInEitherLanguage) {
  auto en = search(R"({"query":"pdf","lang":"en"})");
  ASSERT_TRUE(en.ok());
  // Checks the serialized form of the first item: member order, null for the absent tab and
  // subtab, and the arrow written as it is and not as an escape. The raw strings need the extra
  // delimiter j because the text contains (Alt+1) followed by a quotation mark, which would end a
  // plain raw string.
  EXPECT_EQ(json::to_compact(en->get("items")->as_array().at(0)),
            R"j({"id":"pdf.batch_workspace","category":"pdf","title":"PDF batch OCR, preprocessing, and searchable PDF / )j"
            R"j(Markdown export","navigationPath":"Topbar 'PDF Batch OCR' switch (Alt+1)","summary":"Dedicated )j"
            R"j(batch PDF OCR workspace supporting page selection, image preprocessing, per-page editing, and exporting )j"
            R"j(to Markdown, TXT, text PDF, or searchable PDF with bookmarks.","prerequisites":"Batch recognition uses )j"
            R"j(the currently configured OCR engine in Settings → Text recognition.","navigationTarget":{"kind":"pdf",)j"
            R"j("tab":null,"subtab":null,"label":"Open PDF Batch OCR"}})j");

  auto zh = search(R"({"query":"隐私"})");
  ASSERT_TRUE(zh.ok());
  // No language is given here, so the texts are Chinese. The parentheses in them are full-width,
  // so plain raw strings are enough.
  EXPECT_EQ(json::to_compact(zh->get("items")->as_array().at(0)),
            R"({"id":"privacy.rules_and_guard","category":"privacy","title":"隐私自动检测、本地隐私模型（Morwenda Guard）)"
            R"(与 AI 脱敏屏蔽","navigationPath":"顶栏齿轮「设置」→ 功能设置 → 隐私管理","summary":"自动扫描新增或已有)"
            R"(记录中的密钥、证件号、手机号、邮箱、银行卡等敏感内容并打上「隐私」系统标签；可选下载运行纯本地离线隐私识别)"
            R"(模型（Morwenda Guard）。对于命中隐私的记录，可设置向 AI（含内置 AI 助手与外部 MCP）完全隐藏整条记录，)"
            R"(或按敏感类别替换为脱敏占位符后再提供。","prerequisites":"隐私记录默认对 AI 完全隐藏，确保密钥与个人敏感)"
            R"(信息不会外发给云端大模型。","navigationTarget":{"kind":"settings","tab":"privacy_management",)"
            R"("subtab":null,"label":"设置 → 隐私管理"}})");
}

TEST(SearchAppGuideTest, LanguageChoice) {
  struct Case {
    const char* lang;  // nullptr: absent
    bool english;
  };
  // Only the three exact spellings "en", "en-US" and "en-GB" choose English. Anything else,
  // including "EN", "en-us" and the empty string, gives Chinese and is not refused, unlike an
  // unknown category.
  for (const Case& c : {Case{"en", true}, Case{"en-US", true}, Case{"en-GB", true}, Case{"EN", false},
                        Case{"en-us", false}, Case{"zh", false}, Case{"fr", false}, Case{"", false},
                        Case{nullptr, false}}) {
    SCOPED_TRACE(c.lang ? c.lang : "(absent)");
    json::Object args{{"query", "ocr"}};
    // For the nullptr case the member is left out entirely, which tests a truly absent "lang" and
    // not a null one.
    if (c.lang) args.append("lang", c.lang);
    auto r = search_app_guide(json::Value(std::move(args)));
    ASSERT_TRUE(r.ok()) << r.error();
    const json::Value& first = r->get("items")->as_array().at(0);
    // Taken by position, so the check that follows makes sure the expected entry is still in
    // fourth place before its texts are used.
    const GuideEntry& ocr = guide_entries()[3];
    ASSERT_EQ(ocr.id, "ocr.engine_and_enable");
    // Returns the text for the language the case expects, so the same comparisons serve both
    // languages.
    const auto pick = [&](const GuideText& t) { return std::string(c.english ? t.en : t.zh); };
    EXPECT_EQ(first.get("title")->as_string(), pick(ocr.title));
    EXPECT_EQ(first.get("navigationPath")->as_string(), pick(ocr.menu_path));
    EXPECT_EQ(first.get("summary")->as_string(), pick(ocr.summary));
    EXPECT_EQ(first.get("prerequisites")->as_string(), pick(ocr.prerequisites));
    EXPECT_EQ(first.get("navigationTarget")->get("label")->as_string(), pick(ocr.navigation_label));
    // The safety note is English in both languages.
    EXPECT_EQ(r->get("safetyNote")->as_string(), std::string(kGuideSafetyNote));
  }
}

// The overview holds the first eight entries in table order, in the chosen language.
TEST(SearchAppGuideTest, OverviewItemsCarryTheChosenLanguage) {
  // The term matches nothing, which forces the overview, and the language tag is one of the longer
  // accepted ones.
  auto r = search(R"({"query":"zzzz","lang":"en-GB"})");
  ASSERT_TRUE(r.ok());
  const auto& items = r->get("items")->as_array();
  // Fatal because the loop pairs items with table entries by index, and a different count would
  // mean the overview limit itself had changed.
  ASSERT_EQ(items.size(), 8u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Item i must be table entry i, so this checks the order as well as the English title.
    EXPECT_EQ(items[i].get("title")->as_string(), std::string(guide_entries()[i].title.en));
    EXPECT_EQ(items[i].get("category")->as_string(), std::string(guide_entries()[i].category));
  }
}

}  // namespace
}  // namespace tova::ai_assistant
