/*
 * Decodes, repairs and checks the privacy settings and turns the user's expressions into compiled
 * RE2 rule sets. Stored JSON is decoded leniently, so that a broken rule becomes a disabled one;
 * the load repair then brings the record to accepted values, compiling the rules to learn which of
 * them to switch off. Compilation validates the custom list and the override list separately and
 * merges the results into one shared, constant object. A small cache behind a mutex keeps the
 * latest results, keyed by the JSON text of both lists, so the JSON descriptions here also decide
 * when two lists count as the same.
 */
#include "settings/privacy_settings.h"

#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text_util.h"
#include "core/json_record.h"

namespace tova {

namespace {

// The order matters: the load repair rewrites a stored selection in this order, and the default
// selection is the whole list. The length is also the upper limit on a saved selection.
constexpr std::string_view kCategories[] = {
    "private_person", "private_phone", "private_email", "private_address", "private_date",
    "account",        "payment_card",  "ip_address",    "url",             "secret"};

constexpr std::string_view kBuiltinRuleIds[] = {
    "builtin:private_email", "builtin:private_phone", "builtin:identity_number",
    "builtin:account_number", "builtin:secret"};

constexpr std::size_t kMaxBuiltinOverrides = 5;
// Lists whose texts stay within these bounds may be answered from the rule cache.
constexpr std::size_t kCacheableNameBytes = 320;
constexpr std::size_t kRuleCacheEntries = 2;
// RE2 gives two thirds of max_mem to the compiled program and the rest to the reverse program
// and its automaton: 3 MiB keeps the program within 2 MiB and the automaton within 1 MiB.
constexpr std::int64_t kRegexMaxMem = 3 * 1024 * 1024;

// substr cuts at the end of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<std::string> default_privacy_model_categories() {
  return {std::begin(kCategories), std::end(kCategories)};
}

PrivacyManagementSettings default_privacy_settings() { return PrivacyManagementSettings{}; }

bool is_known_builtin_rule_id(std::string_view id) {
  return std::find(std::begin(kBuiltinRuleIds), std::end(kBuiltinRuleIds), id) !=
         std::end(kBuiltinRuleIds);
}

PrivacyRuleIssue privacy_rule_issue(std::string_view rule_id, std::string_view code) {
  bool keep = !rule_id.empty() && rule_id.size() <= kPrivacyRuleIdMaxBytes;
  return PrivacyRuleIssue{keep ? std::string(rule_id) : std::string(), std::string(code)};
}

// ---------------------------------------------------------------------------------------------
// Validation and compilation

namespace {

struct PatternOutcome {
  std::string_view code;  // empty when the pattern compiled and is usable
  std::shared_ptr<const re2::RE2> regex;
};

// The tests run from cheap to costly, so an oversized or blank pattern never reaches the compiler.
// A null regex always comes with a non-empty code, which is how callers tell failure from success.
PatternOutcome check_pattern(const std::string& pattern) {
  if (pattern.size() > kPrivacyPatternMaxBytes) return {"pattern_too_long", nullptr};
  if (trim_white_space(pattern).empty()) return {"pattern_empty", nullptr};
  re2::RE2::Options options;
  // RE2 logs a pattern it cannot parse by default; this keeps the user's expressions out of the
  // log.
  options.set_log_errors(false);
  options.set_max_mem(kRegexMaxMem);
  auto re = std::make_shared<re2::RE2>(pattern, options);
  if (!re->ok()) {
    // A valid expression whose program outgrows the memory budget gets its own code, so it can be
    // told apart from a syntax error.
    if (re->error_code() == re2::RE2::ErrorPatternTooLarge) return {"pattern_too_complex", nullptr};
    return {"pattern_invalid", nullptr};
  }
  // An expression that matches the empty text is refused: "a*" and "x?" fail here, "a+" passes.
  if (re2::RE2::PartialMatch("", *re)) return {"pattern_matches_empty", nullptr};
  return {{}, std::move(re)};
}

}  // namespace

ValidatedPrivacyRules validate_privacy_rules(const std::vector<PrivacyRegexRule>& rules,
                                             bool is_override) {
  ValidatedPrivacyRules out;
  std::size_t n = rules.size();
  // With seven overrides, one issue without an id is added, the first five are validated as usual,
  // and the last two are only asked whether they are enabled. Those two do not appear in
  // failed_indexes.
  if (is_override && n > kMaxBuiltinOverrides) {
    out.issues.push_back(privacy_rule_issue("", "too_many_builtin_overrides"));
    for (std::size_t i = kMaxBuiltinOverrides; i < n; ++i)
      if (rules[i].enabled) out.has_enabled_invalid_rule = true;
    n = kMaxBuiltinOverrides;
  }

  // Ids are counted before any rule is judged, so every copy of a repeated id fails, the first
  // included: for "a", "b", "a" positions 0 and 2 get duplicate_id. The keys are views into rules,
  // which outlives the map. Oversized ids are not counted, and the later lookup skips them by the
  // same test.
  std::unordered_map<std::string_view, std::size_t> id_counts;
  for (std::size_t i = 0; i < n; ++i)
    if (rules[i].id.size() <= kPrivacyRuleIdMaxBytes) ++id_counts[rules[i].id];

  for (std::size_t i = 0; i < n; ++i) {
    const PrivacyRegexRule& rule = rules[i];
    // One rule may add several issues, so comparing the count before and after tells whether this
    // rule had any.
    std::size_t issues_before = out.issues.size();
    auto add = [&](std::string_view code) {
      out.issues.push_back(privacy_rule_issue(rule.id, code));
    };
    // An override must name a built-in rule, while a custom rule may not use the "builtin:"
    // prefix, so the ids of the two lists cannot collide.
    if (is_override) {
      if (!is_known_builtin_rule_id(rule.id)) add("unknown_builtin_id");
    } else if (rule.id.size() > kPrivacyRuleIdMaxBytes || trim_white_space(rule.id).empty() ||
               starts_with(rule.id, "builtin:")) {
      add("invalid_id");
    }
    if (rule.id.size() <= kPrivacyRuleIdMaxBytes && id_counts[rule.id] > 1) add("duplicate_id");
    // The name limit counts Unicode scalars, not bytes. Names of overrides are not checked.
    if (!is_override && (utf8_scalar_count(rule.name) > kPrivacyRuleNameMaxChars ||
                         trim_white_space(rule.name).empty()))
      add("invalid_name");
    // The pattern is checked even when the id or name has already failed, so all problems of a
    // rule are reported in one pass.
    PatternOutcome pattern = check_pattern(rule.pattern);
    if (!pattern.code.empty()) add(pattern.code);

    // A pattern failure has added an issue by now, so this branch only ever stores a regex that
    // compiled, which keeps CompiledPrivacyRule::regex non-null.
    if (out.issues.size() == issues_before) {
      out.rules.push_back(CompiledPrivacyRule{rule.id, rule.name, rule.enabled, std::move(pattern.regex)});
    } else {
      out.failed_indexes.push_back(i);
      if (rule.enabled) out.has_enabled_invalid_rule = true;
    }
  }
  return out;
}

namespace {

// Limits the size of each text that goes into a cache key. A name of 80 scalars takes at most 80 ×
// 4 = 320 bytes in UTF-8, so no name of valid length is kept out of the cache. The number of
// custom rules is not limited here.
bool is_cacheable(const std::vector<PrivacyRegexRule>& custom,
                  const std::vector<PrivacyRegexRule>& overrides) {
  if (overrides.size() > kMaxBuiltinOverrides) return false;
  auto small = [](const PrivacyRegexRule& r) {
    return r.id.size() <= kPrivacyRuleIdMaxBytes && r.name.size() <= kCacheableNameBytes &&
           r.pattern.size() <= kPrivacyPatternMaxBytes;
  };
  return std::all_of(custom.begin(), custom.end(), small) &&
         std::all_of(overrides.begin(), overrides.end(), small);
}

// The failed indexes stay in two lists because each counts positions in its own input; only the
// issues are joined.
std::shared_ptr<const CompiledPrivacyRules> build_rules(
    const std::vector<PrivacyRegexRule>& custom, const std::vector<PrivacyRegexRule>& overrides) {
  auto c = validate_privacy_rules(custom, false);
  auto o = validate_privacy_rules(overrides, true);
  auto out = std::make_shared<CompiledPrivacyRules>();
  out->custom_rules = std::move(c.rules);
  out->overrides = std::move(o.rules);
  out->issues = std::move(c.issues);
  out->issues.insert(out->issues.end(), o.issues.begin(), o.issues.end());
  out->failed_custom_indexes = std::move(c.failed_indexes);
  out->failed_override_indexes = std::move(o.failed_indexes);
  out->has_enabled_invalid_rule = c.has_enabled_invalid_rule || o.has_enabled_invalid_rule;
  return out;
}

std::mutex g_rule_cache_mutex;
// Oldest entry first. Read and changed only with g_rule_cache_mutex held.
std::deque<std::pair<std::string, std::shared_ptr<const CompiledPrivacyRules>>> g_rule_cache;

}  // namespace

std::shared_ptr<const CompiledPrivacyRules> compile_privacy_rules(
    const std::vector<PrivacyRegexRule>& custom, const std::vector<PrivacyRegexRule>& overrides) {
  // Two empty lists need no compilation, so they are answered without waiting for the lock.
  if (custom.empty() && overrides.empty()) return std::make_shared<CompiledPrivacyRules>();
  // Held for the whole call, compilation included, so concurrent callers compile one at a time.
  std::lock_guard lock(g_rule_cache_mutex);
  // Such a set is compiled again on each call and never stored.
  if (!is_cacheable(custom, overrides)) return build_rules(custom, overrides);
  // The compact text of [custom, overrides].
  std::string key = "[";
  // The key holds every field of every rule, so a change of just a name or an enabled flag misses
  // the cache. JSON quoting keeps neighbouring texts from running together.
  json::encode_into(key, custom);
  key += ',';
  json::encode_into(key, overrides);
  key += ']';
  // A hit does not move its entry, so eviction goes by insertion: after A, B and another hit on A,
  // storing C drops A. Callers that still hold the dropped set keep it alive through their
  // shared_ptr.
  for (const auto& [k, rules] : g_rule_cache)
    if (k == key) return rules;
  auto rules = build_rules(custom, overrides);
  g_rule_cache.emplace_back(std::move(key), rules);
  while (g_rule_cache.size() > kRuleCacheEntries) g_rule_cache.pop_front();
  return rules;
}

// ---------------------------------------------------------------------------------------------
// Load repair

bool normalize_privacy_settings_on_load(PrivacyManagementSettings& s) {
  // The result is found by comparing with this copy at the end, so the repair steps need not
  // report their own changes.
  const PrivacyManagementSettings before = s;

  // Categories: map the retired names, keep known ones in canonical order, never leave none.
  auto& cats = s.model_categories.morwenda_guard;
  auto has = [&](std::string_view c) { return std::find(cats.begin(), cats.end(), c) != cats.end(); };
  // The old name is left in place and disappears below, where only names from kCategories are
  // collected. So {"account_number", "private_email"} ends as private_email, account,
  // payment_card; repeats vanish the same way.
  if (has("account_number")) {
    cats.push_back("account");
    cats.push_back("payment_card");
  }
  if (has("private_url")) {
    cats.push_back("ip_address");
    cats.push_back("url");
  }
  std::vector<std::string> known;
  for (std::string_view c : kCategories)
    if (has(c)) known.emplace_back(c);
  // A list with no known name left, an empty one included, becomes the full default selection, so
  // a save after the repair is not refused for its categories.
  cats = known.empty() ? default_privacy_model_categories() : std::move(known);

  if (s.display_mode != "partial" && s.display_mode != "full") s.display_mode = "full";
  if (s.screenshot_mode != "detect" && s.screenshot_mode != "off") s.screenshot_mode = "off";
  if (s.clipboard_mode != "detect" && s.clipboard_mode != "off") s.clipboard_mode = "off";

  // The enabled flag belonged to another provider, so it is not carried over to this one. This
  // must come before the next step, which clears combine_rules whenever the model is off.
  if (s.model_provider != "morwenda_guard") {
    s.model_provider = "morwenda_guard";
    s.model_enabled = false;
  }
  if (!s.model_enabled) s.combine_rules = false;

  // Overrides: only the built-in ids, each once (the first stays).
  {
    std::vector<PrivacyRegexRule> kept;
    std::unordered_set<std::string> seen;
    for (auto& r : s.builtin_regex_overrides) {
      if (!is_known_builtin_rule_id(r.id) || !seen.insert(r.id).second) continue;
      kept.push_back(std::move(r));
    }
    // Stored before compiling, so the failed positions refer to the filtered list. Five distinct
    // ids at most can remain, which means the limit on overrides cannot be exceeded below.
    s.builtin_regex_overrides = std::move(kept);
  }

  // Compiled before ids are reassigned: a rule that failed only because of its id is disabled
  // too.
  auto compiled = compile_privacy_rules(s.custom_regex_rules, s.builtin_regex_overrides);
  auto failed = [](const std::vector<std::size_t>& list, std::size_t i) {
    return std::find(list.begin(), list.end(), i) != list.end();
  };

  std::unordered_set<std::string> taken;
  // Positions still match those of the compilation, because this loop changes rules in place and
  // neither removes nor reorders any.
  for (std::size_t i = 0; i < s.custom_regex_rules.size(); ++i) {
    auto& rule = s.custom_regex_rules[i];
    if (failed(compiled->failed_custom_indexes, i)) rule.enabled = false;
    if (trim_white_space(rule.id).empty() || rule.id.size() > kPrivacyRuleIdMaxBytes ||
        starts_with(rule.id, "builtin:") || taken.count(rule.id)) {
      // A blank id at position 3 becomes "recovered-regex-3", or "recovered-regex-3-1" if an
      // earlier rule already has that name. Only earlier ids are in taken: the first of two equal
      // ids keeps it, and a later rule that already carries the new name is renamed in its turn.
      std::string base = "recovered-regex-" + std::to_string(i);
      std::string candidate = base;
      for (std::size_t n = 1; taken.count(candidate); ++n) candidate = base + "-" + std::to_string(n);
      rule.id = std::move(candidate);
    }
    taken.insert(rule.id);
  }
  for (std::size_t i = 0; i < s.builtin_regex_overrides.size(); ++i)
    if (failed(compiled->failed_override_indexes, i)) s.builtin_regex_overrides[i].enabled = false;

  return !(s == before);
}

// ---------------------------------------------------------------------------------------------
// JSON

const json::Record<PrivacyRegexRule>& describe(json::Tag<PrivacyRegexRule>) {
  static const auto& r = json::describe_record<PrivacyRegexRule>("PrivacyRegexRule", [](auto& r) {
    r.field("id", &PrivacyRegexRule::id);
    r.field("name", &PrivacyRegexRule::name);
    r.field("pattern", &PrivacyRegexRule::pattern);
    r.field("enabled", &PrivacyRegexRule::enabled);
    r.repeated_keys(json::RepeatedKeys::LaterWins);
  });
  return r;
}

const json::Record<PrivacyModelCategories>& describe(json::Tag<PrivacyModelCategories>) {
  static const auto& r =
      json::describe_record<PrivacyModelCategories>("PrivacyModelCategories", [](auto& r) {
        r.field("morwenda_guard", &PrivacyModelCategories::morwenda_guard);
        r.repeated_keys(json::RepeatedKeys::LaterWins);
        r.start_from([] { return PrivacyModelCategories{default_privacy_model_categories()}; });
      });
  return r;
}

const json::Record<PrivacyManagementSettings>& describe(json::Tag<PrivacyManagementSettings>) {
  using P = PrivacyManagementSettings;
  static const auto& r = json::describe_record<P>("PrivacyManagementSettings", [](auto& r) {
    // Always reports success, so a damaged rule list cannot make the decoding of the whole privacy
    // record fail.
    auto lenient = [](const json::Value& v, std::vector<PrivacyRegexRule>& out) -> Status<> {
      out = deserialize_privacy_rule_list(v);
      return ok_status();
    };
    r.field("display_mode", &P::display_mode);
    r.field("screenshot_mode", &P::screenshot_mode);
    r.field("clipboard_mode", &P::clipboard_mode);
    r.field("model_enabled", &P::model_enabled);
    r.field("combine_rules", &P::combine_rules);
    r.field("model_provider", &P::model_provider);
    r.field("model_categories", &P::model_categories);
    r.field("custom_regex_rules", &P::custom_regex_rules).read_with(lenient);
    r.field("builtin_regex_overrides", &P::builtin_regex_overrides).read_with(lenient);
    r.repeated_keys(json::RepeatedKeys::LaterWins);
    r.start_from(default_privacy_settings);
  });
  return r;
}

json::Value privacy_management_settings_to_json(const PrivacyManagementSettings& s) {
  return json::encode(s);
}

void serialize_privacy_management_settings(const PrivacyManagementSettings& s, std::string& out) {
  json::encode_into(out, s);
}

Result<PrivacyManagementSettings> deserialize_privacy_management_settings(const json::Value& v) {
  return json::decode<PrivacyManagementSettings>(v);
}

Result<PrivacyRegexRule> deserialize_privacy_regex_rule(const json::Value& v) {
  return json::decode<PrivacyRegexRule>(v);
}

// Each array element yields exactly one rule, readable or not, so length and order follow the
// stored array.
std::vector<PrivacyRegexRule> deserialize_privacy_rule_list(const json::Value& v) {
  std::vector<PrivacyRegexRule> out;
  if (!v.is_array()) return out;
  for (const auto& element : v.as_array()) {
    auto rule = json::decode<PrivacyRegexRule>(element);
    if (rule) {
      out.push_back(std::move(rule).value());
      continue;
    }
    // One broken rule must not make the whole settings file unreadable: keep what can be read,
    // switched off.
    PrivacyRegexRule salvaged;
    // An element that is not an object still gives a rule, with all texts empty; the load repair
    // later assigns it an id.
    if (element.is_object()) {
      const auto& o = element.as_object();
      auto text = [&](std::string_view key) {
        // A missing or non-text member reads as empty. If decoding refuses
        // {"id":"a","name":5,"pattern":"x+","enabled":true}, the rule kept has id "a", an empty
        // name, pattern "x+" and enabled false, since the flag is never copied.
        const json::Value* m = o.find(key);
        return m && m->is_string() ? m->as_string() : std::string();
      };
      salvaged.id = text("id");
      salvaged.name = text("name");
      salvaged.pattern = text("pattern");
    }
    out.push_back(std::move(salvaged));
  }
  return out;
}

}  // namespace tova
