// `search_app_guide`: ranks the built-in guide entries by plain substring matches of the query's
// terms. A pure function of its arguments and the static table; nothing is read or changed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_assistant/app_guide/entries.h"
#include "ai_assistant/app_guide/guide.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "records/text_case.h"

namespace tova::ai_assistant {
namespace guide_search {

// Absent and empty differ: without a category the whole guide is searched, while an empty one must
// still pass the category check.
struct SearchAppGuideArgs {
  std::optional<std::string> query;
  std::optional<std::string> category;
  std::optional<std::string> lang;
};

const json::Record<SearchAppGuideArgs>& describe(json::Tag<SearchAppGuideArgs>) {
  static const auto& r = json::describe_record<SearchAppGuideArgs>("SearchAppGuideArgs", [](auto& r) {
    // A misspelt or doubled key fails the decoding, so the caller gets a refusal instead of a
    // search that silently ignored an argument.
    r.unknown_keys(json::UnknownKeys::Refuse).repeated_keys(json::RepeatedKeys::Refuse).positional(false);
    r.field("query", &SearchAppGuideArgs::query);
    r.field("category", &SearchAppGuideArgs::category);
    r.field("lang", &SearchAppGuideArgs::lang);
  });
  return r;
}

struct NavigationTarget {
  std::string kind;
  std::optional<std::string> tab;
  std::optional<std::string> subtab;
  std::string label;
};

const json::Record<NavigationTarget>& describe(json::Tag<NavigationTarget>) {
  static const auto& r = json::describe_record<NavigationTarget>("NavigationTarget", [](auto& r) {
    r.field("kind", &NavigationTarget::kind);
    r.field("tab", &NavigationTarget::tab);
    r.field("subtab", &NavigationTarget::subtab);
    r.field("label", &NavigationTarget::label);
  });
  return r;
}

struct GuideItem {
  std::string id;
  std::string category;
  std::string title;
  std::string navigation_path;
  std::string summary;
  std::string prerequisites;
  NavigationTarget navigation_target;
};

const json::Record<GuideItem>& describe(json::Tag<GuideItem>) {
  static const auto& r = json::describe_record<GuideItem>("GuideItem", [](auto& r) {
    r.field("id", &GuideItem::id);
    r.field("category", &GuideItem::category);
    r.field("title", &GuideItem::title);
    r.field("navigationPath", &GuideItem::navigation_path);
    r.field("summary", &GuideItem::summary);
    r.field("prerequisites", &GuideItem::prerequisites);
    r.field("navigationTarget", &GuideItem::navigation_target);
  });
  return r;
}

struct GuideSearchResult {
  std::string status;
  // Tells the client that nothing matched and that the items are an overview, since the status is
  // "ok" in both cases.
  bool fallback_overview = false;
  std::vector<std::string> categories;
  std::string safety_note;
  std::vector<GuideItem> items;
};

const json::Record<GuideSearchResult>& describe(json::Tag<GuideSearchResult>) {
  static const auto& r = json::describe_record<GuideSearchResult>("GuideSearchResult", [](auto& r) {
    r.field("status", &GuideSearchResult::status);
    r.field("fallbackOverview", &GuideSearchResult::fallback_overview);
    r.field("categories", &GuideSearchResult::categories);
    r.field("safetyNote", &GuideSearchResult::safety_note);
    r.field("items", &GuideSearchResult::items);
  });
  return r;
}

// Counted in Unicode scalar values, not bytes: 300 Chinese characters of three bytes each, 900
// bytes in all, still pass.
constexpr std::size_t kMaxQueryChars = 300;
constexpr std::size_t kMaxRankedItems = 6;
constexpr std::size_t kMaxOverviewItems = 8;

enum class Lang { Zh, En };

std::string_view in_lang(const GuideText& text, Lang lang) { return lang == Lang::En ? text.en : text.zh; }

// One UTF-8 character at `at`: its scalar value and byte length; a malformed byte counts as one
// character that is neither white space nor a separator nor an ideograph.
struct Utf8Char {
  char32_t value;
  std::size_t length;
};

// Needs `at` below the size of `s`. The lead byte gives the length and the top bits, and each
// following byte adds six more: E8 AE BE starts with 8, then takes in 2E and 3E, giving U+8BBE in
// three bytes.
Utf8Char utf8_char_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    value = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // Must come before the loop, which would otherwise read past the end on a cut-off sequence. The
  // length of 1 lets callers step over the bad byte and try again at the next one.
  if (at + length > s.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return {value, length};
}

// The White_Space property of Unicode.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The ASCII full stop and hyphen are not separators, so a dotted entry id typed as a query stays
// one term and can match as a whole.
bool is_term_separator(char32_t c) {
  switch (c) {
    case U'!':
    case U',':
    case U'/':
    case U':':
    case U';':
    case U'?':
    case U'\uFF01':  // ！
    case U'\uFF0C':  // ，
    case U'\uFF1A':  // ：
    case U'\uFF1B':  // ；
    case U'\uFF1F':  // ？
    case U'\u3001':  // 、
    case U'\u3002':  // 。
      return true;
    default:
      return is_unicode_white_space(c);
  }
}

bool is_cjk_unified_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Pairs so common in questions that they would match nearly every entry.
constexpr std::array<std::string_view, 14> kStopPairs = {"怎么", "如何", "什么", "哪里", "在哪", "能不", "可以",
                                                         "一下", "帮我", "请问", "设置", "软件", "这个", "需要"};

// Bounds the work of a search, because each term is tested against the texts of each candidate
// entry.
constexpr std::size_t kMaxTerms = 32;

// The result is a view into `s` and lives no longer than its buffer; input of white space alone
// gives an empty view.
std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Char c = utf8_char_at(s, begin);
    if (!is_unicode_white_space(c.value)) break;
    begin += c.length;
  }
  // The end of the last character that is not white space.
  std::size_t end = begin;
  // Scans forward because a character is decoded from its lead byte. For " a b " the end moves to
  // 2 after "a", stays there over the inner space, and reaches 4 after "b", which leaves "a b".
  for (std::size_t at = begin; at < s.size();) {
    const Utf8Char c = utf8_char_at(s, at);
    at += c.length;
    if (!is_unicode_white_space(c.value)) end = at;
  }
  return s.substr(begin, end - begin);
}

// An empty term would be found in any text; guide_query_terms never produces one.
bool contains(std::string_view text, std::string_view term) { return text.find(term) != std::string_view::npos; }

// The searched texts of one entry, lower-cased once per call.
struct LoweredEntry {
  // The id and category have no copy here: they are stored in lower case already and are compared
  // directly.
  std::string title_zh, title_en, menu_path_zh, summary_zh, summary_en, prerequisites_zh;
  std::vector<std::string> keywords;

  explicit LoweredEntry(const GuideEntry& e)
      : title_zh(unicode_lower_case(e.title.zh)),
        title_en(unicode_lower_case(e.title.en)),
        menu_path_zh(unicode_lower_case(e.menu_path.zh)),
        summary_zh(unicode_lower_case(e.summary.zh)),
        summary_en(unicode_lower_case(e.summary.en)),
        prerequisites_zh(unicode_lower_case(e.prerequisites.zh)) {
    keywords.reserve(e.keywords.size());
    for (std::string_view k : e.keywords) keywords.push_back(unicode_lower_case(k));
  }
};

// Each test adds its weight at most once per term, however often the term occurs, so one term
// yields at most 38. A term found in a keyword, a title and a summary, and nowhere else, yields 10
// + 8 + 3 = 21.
int score_guide_term(const GuideEntry& e, const LoweredEntry& low, std::string_view term) {
  int score = 0;
  if (contains(e.id, term) || e.category == term) score += 12;
  // Tested in both directions: a Chinese question without spaces is one long term, and it still
  // scores when it contains a keyword. This relies on no keyword being empty, as an empty one
  // would match every term.
  if (std::any_of(low.keywords.begin(), low.keywords.end(),
                  [&](const std::string& k) { return contains(k, term) || contains(term, k); }))
    score += 10;
  if (contains(low.title_zh, term) || contains(low.title_en, term)) score += 8;
  if (contains(low.menu_path_zh, term)) score += 5;
  if (contains(low.summary_zh, term) || contains(low.summary_en, term) || contains(low.prerequisites_zh, term))
    score += 3;
  return score;
}

GuideItem item_of(const GuideEntry& e, Lang lang) {
  GuideItem item;
  item.id = std::string(e.id);
  item.category = std::string(e.category);
  item.title = std::string(in_lang(e.title, lang));
  item.navigation_path = std::string(in_lang(e.menu_path, lang));
  item.summary = std::string(in_lang(e.summary, lang));
  item.prerequisites = std::string(in_lang(e.prerequisites, lang));
  item.navigation_target.kind = std::string(e.navigation_kind);
  // Left unset when the entry names no tab, so the target carries only its kind and label.
  if (e.navigation_tab) item.navigation_target.tab = std::string(*e.navigation_tab);
  if (e.navigation_subtab) item.navigation_target.subtab = std::string(*e.navigation_subtab);
  item.navigation_target.label = std::string(in_lang(e.navigation_label, lang));
  return item;
}

}  // namespace guide_search

// Whole terms come first, then pairs of neighbouring ideographs, which let an unspaced question
// match on its parts. "怎么设置同步" gives itself, then "么设", "置同" and "同步"; "怎么" and "设置" are dropped
// as stop pairs.
std::vector<std::string> guide_query_terms(std::string_view query) {
  using namespace guide_search;
  // Has to stay unchanged until the pairs are built, because the collected ideographs are views
  // into it.
  const std::string lowered = unicode_lower_case(trim_unicode_white_space(query));
  std::vector<std::string> terms;
  std::vector<std::string_view> ideographs;
  std::size_t term_start = 0;
  for (std::size_t at = 0; at < lowered.size();) {
    const Utf8Char c = utf8_char_at(lowered, at);
    if (is_term_separator(c.value)) {
      // The comparison skips the empty stretch between adjacent separators: in "a, b" the comma
      // ends "a", and the space right after it adds nothing.
      if (at > term_start) terms.emplace_back(lowered, term_start, at - term_start);
      term_start = at + c.length;
    } else if (is_cjk_unified_ideograph(c.value)) {
      // One list serves the whole query, so a pair can span a separator: "标签 管理" also yields "签管".
      ideographs.push_back(std::string_view(lowered).substr(at, c.length));
    }
    at += c.length;
  }
  // The last term has no separator behind it to close it.
  if (lowered.size() > term_start) terms.emplace_back(lowered, term_start, lowered.size() - term_start);

  // Written as i + 1 < size because size - 1 would wrap around for a query without ideographs.
  for (std::size_t i = 0; i + 1 < ideographs.size(); ++i) {
    std::string pair = std::string(ideographs[i]) + std::string(ideographs[i + 1]);
    if (std::find(kStopPairs.begin(), kStopPairs.end(), pair) != kStopPairs.end()) continue;
    // Also compares with the whole terms, so a query of just two ideographs is not scored twice
    // for the same text.
    if (std::find(terms.begin(), terms.end(), pair) != terms.end()) continue;
    terms.push_back(std::move(pair));
  }
  // Cuts from the back, so pairs are given up before whole terms.
  if (terms.size() > kMaxTerms) terms.resize(kMaxTerms);
  return terms;
}

int score_guide_entry(const GuideEntry& entry, std::span<const std::string> terms) {
  using namespace guide_search;
  // The score of 1 keeps each entry in the result for an empty query, so such a search lists
  // entries in id order and is not reported as a fallback.
  if (terms.empty()) return 1;
  const LoweredEntry low(entry);
  int score = 0;
  for (const std::string& term : terms) score += score_guide_term(entry, low, term);
  return score;
}

Result<json::Value> search_app_guide(const json::Value& arguments) {
  using namespace guide_search;
  // Decoding, length and category are checked before any scoring, and the first failure is the one
  // reported.
  auto decoded = json::decode<SearchAppGuideArgs>(arguments);
  if (!decoded) return err("Invalid arguments: " + std::move(decoded).error());
  const SearchAppGuideArgs& args = *decoded;
  if (args.query && utf8_scalar_count(*args.query) > kMaxQueryChars)
    return err(std::string("query must be at most 300 characters"));
  if (args.category && !is_guide_category(*args.category)) return err(invalid_category_text(*args.category));
  // The match is exact and case-sensitive; an absent or different language value is not refused
  // but answered in Chinese.
  const Lang lang = args.lang && (*args.lang == "en" || *args.lang == "en-US" || *args.lang == "en-GB") ? Lang::En : Lang::Zh;

  const std::vector<std::string> terms = guide_query_terms(args.query.value_or(std::string()));

  // Keeps the guide's own order, which the fallback below depends on; the pointers refer to the
  // static table, so they stay valid.
  std::vector<const GuideEntry*> candidates;
  for (const GuideEntry& e : guide_entries())
    if (!args.category || e.category == *args.category) candidates.push_back(&e);

  struct Scored {
    const GuideEntry* entry;
    int score;
  };
  std::vector<Scored> scored;
  // Entries scoring 0 are left out, so an empty list means that no candidate matched any term.
  for (const GuideEntry* e : candidates)
    if (const int score = score_guide_entry(*e, terms); score > 0) scored.push_back(Scored{e, score});

  GuideSearchResult result;
  result.status = "ok";
  // Lists all categories even when the search was limited to one, so the client can see what else
  // it may ask for.
  result.categories.assign(GUIDE_CATEGORIES.begin(), GUIDE_CATEGORIES.end());
  result.safety_note = std::string(kGuideSafetyNote);
  if (!scored.empty()) {
    // Ties are broken by id because std::sort does not keep the order of equal elements; without
    // this, equal scores could decide unpredictably which entries survive the cut to six.
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.entry->id < b.entry->id;
    });
    if (scored.size() > kMaxRankedItems) scored.resize(kMaxRankedItems);
    for (const Scored& s : scored) result.items.push_back(item_of(*s.entry, lang));
  } else {
    // The overview still respects a requested category: with three entries in it, those three are
    // returned, not eight from the whole guide.
    result.fallback_overview = true;
    for (std::size_t i = 0; i < candidates.size() && i < kMaxOverviewItems; ++i)
      result.items.push_back(item_of(*candidates[i], lang));
  }
  return json::encode(result);
}

}  // namespace tova::ai_assistant
