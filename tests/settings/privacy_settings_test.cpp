// Privacy settings: decoding, rule validation with RE2, the rule cache and the load repair.
#include <gtest/gtest.h>

#include "settings/privacy_settings.h"
#include "settings/settings_fixture.h"

namespace tova {
namespace {

using testing::parse_json;

// The enabled flag defaults to true, so a case that leaves it out builds an enabled rule, and any
// issue in that rule must then also set has_enabled_invalid_rule.
PrivacyRegexRule rule(std::string id, std::string name, std::string pattern, bool enabled = true) {
  return PrivacyRegexRule{std::move(id), std::move(name), std::move(pattern), enabled};
}

// Flattens each issue to "id:code" so that a whole list compares at once, order included. An issue
// whose id was blanked starts with the colon, as in ":invalid_id".
std::vector<std::string> codes(const std::vector<PrivacyRuleIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.rule_id + ":" + i.code);
  return out;
}

// Counts copies, not bytes: 80 copies of the three-byte "名" make 240 bytes, so the name cases
// below show that the limit of 80 is in characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PrivacyRules, IssueCodesOfCustomRules) {
  struct Case {
    PrivacyRegexRule rule;
    std::vector<std::string> issues;
  };
  // Several cases sit on a limit: a name of 80 characters passes and one of 81 fails, a pattern of
  // 4096 bytes passes and one of 4097 fails. RE2 has no lookbehind and takes no repeat count above
  // 1000, so "(?<=a)b" and "a{1001}" do not compile. "\\pL{1000}" stays within that count and is
  // refused for its size instead.
  const Case cases[] = {
      {rule("r", "名字", "\\d{4}"), {}},
      {rule("builtin:secret", "n", "x"), {"builtin:secret:invalid_id"}},
      {rule("  ", "n", "x"), {"  :invalid_id"}},
      {rule(std::string(65, 'a'), "n", "x"), {":invalid_id"}},
      {rule("r", repeat("名", 80), "x"), {}},
      {rule("r", repeat("名", 81), "x"), {"r:invalid_name"}},
      {rule("r", " \t", "x"), {"r:invalid_name"}},
      {rule("r", "n", "a*"), {"r:pattern_matches_empty"}},
      {rule("r", "n", "("), {"r:pattern_invalid"}},
      {rule("r", "n", "a{1001}"), {"r:pattern_invalid"}},
      {rule("r", "n", "(?<=a)b"), {"r:pattern_invalid"}},
      {rule("r", "n", "\\pL{1000}"), {"r:pattern_too_complex"}},
      {rule("r", "n", " \n "), {"r:pattern_empty"}},
      {rule("r", "n", ""), {"r:pattern_empty"}},
      // Too long is decided before compiling: this one would not compile either.
      {rule("r", "n", "(" + std::string(4096, 'a')), {"r:pattern_too_long"}},
      {rule("r", "n", std::string(4096, 'a')), {}},
      // Id, name and pattern issues are independent.
      {rule("", "", "("), {":invalid_id", ":invalid_name", ":pattern_invalid"}},
  };
  for (const auto& c : cases) {
    // False checks the list as custom rules. With true, as in the next test, it is checked as
    // overrides, where an empty name passes and the id must be that of a known builtin rule.
    auto v = validate_privacy_rules({c.rule}, false);
    EXPECT_EQ(codes(v.issues), c.issues) << c.rule.id << " / " << c.rule.pattern.substr(0, 20);
    // A rule with any issue is left out of the result, so one input rule gives either one rule or
    // none.
    EXPECT_EQ(v.rules.size(), c.issues.empty() ? 1u : 0u);
    EXPECT_EQ(v.has_enabled_invalid_rule, !c.issues.empty());
  }
}

TEST(PrivacyRules, DuplicatesOverridesAndTheEnabledFlag) {
  // Both holders of a repeated id are reported, not just the later one. Both are disabled, so the
  // issues do not raise the flag for enabled rules.
  auto dup = validate_privacy_rules({rule("a", "n", "x", false), rule("a", "n", "y", false)}, false);
  EXPECT_EQ(codes(dup.issues), (std::vector<std::string>{"a:duplicate_id", "a:duplicate_id"}));
  // Indexes are positions in the input list, which lets a caller find the failing entries even
  // when their ids are equal or blank.
  EXPECT_EQ(dup.failed_indexes, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(dup.has_enabled_invalid_rule);

  // The unknown id fails alone; the valid override beside it still comes through.
  auto unknown = validate_privacy_rules({rule("builtin:foo", "", "x"), rule("builtin:secret", "", "k")}, true);
  EXPECT_EQ(codes(unknown.issues), (std::vector<std::string>{"builtin:foo:unknown_builtin_id"}));
  ASSERT_EQ(unknown.rules.size(), 1u);
  EXPECT_EQ(unknown.rules[0].id, "builtin:secret");

  std::vector<PrivacyRegexRule> six;
  for (int i = 0; i < 6; ++i) six.push_back(rule("builtin:secret", "", "k", false));
  // If the sixth entry were validated, this pattern would add a pattern_invalid issue and the
  // total below would exceed six.
  six[5].pattern = "(";
  auto too_many = validate_privacy_rules(six, true);
  // The sixth rule is not validated, only counted.
  EXPECT_EQ(codes(too_many.issues).front(), ":too_many_builtin_overrides");
  EXPECT_EQ(too_many.issues.size(), 6u);  // plus five duplicate_id
  EXPECT_FALSE(too_many.has_enabled_invalid_rule);
  // An enabled entry past the limit raises the flag even though its pattern is not looked at; the
  // enabled flag is the only difference from the call above.
  six[5].enabled = true;
  EXPECT_TRUE(validate_privacy_rules(six, true).has_enabled_invalid_rule);

  // An id of up to 64 characters is carried in the issue, a longer one is replaced by an empty
  // string. This is why the 65-character id above is reported as ":invalid_id".
  EXPECT_EQ(privacy_rule_issue(std::string(64, 'x'), "c").rule_id, std::string(64, 'x'));
  EXPECT_EQ(privacy_rule_issue(std::string(65, 'x'), "c").rule_id, "");
}

TEST(PrivacyRules, CompiledSetCombinesBothListsAndIsCached) {
  std::vector<PrivacyRegexRule> custom = {rule("c", "n", "("), rule("d", "n", "\\d+")};
  std::vector<PrivacyRegexRule> overrides = {rule("builtin:x", "", "k")};
  auto a = compile_privacy_rules(custom, overrides);
  // Issues of the custom list come before those of the overrides.
  EXPECT_EQ(codes(a->issues),
            (std::vector<std::string>{"c:pattern_invalid", "builtin:x:unknown_builtin_id"}));
  // Each list has its own indexes: both failures are at position 0, one in each list.
  EXPECT_EQ(a->failed_custom_indexes, (std::vector<std::size_t>{0}));
  EXPECT_EQ(a->failed_override_indexes, (std::vector<std::size_t>{0}));
  ASSERT_EQ(a->custom_rules.size(), 1u);
  EXPECT_EQ(a->custom_rules[0].id, "d");
  EXPECT_TRUE(a->has_enabled_invalid_rule);
  // The same lists share the compiled set; a change gives a new one.
  EXPECT_EQ(compile_privacy_rules(custom, overrides).get(), a.get());
  // The flag is part of what the cache compares, so switching a rule off is enough for a new set.
  // The pointer comparison is sound because a still holds the first set, so its address cannot be
  // reused.
  custom[1].enabled = false;
  EXPECT_NE(compile_privacy_rules(custom, overrides).get(), a.get());
  EXPECT_TRUE(compile_privacy_rules({}, {})->issues.empty());
}

// Wrong rule lists are salvaged rather than refused: a value that is no list gives an empty list,
// and an entry that is no rule gives a blank disabled one.
TEST(PrivacyDecode, Values) {
  struct Case {
    const char* json;
    std::function<void(const PrivacyManagementSettings&)> check;
  };
  const Case cases[] = {
      {"{}", [](const auto& p) { EXPECT_EQ(p, default_privacy_settings()); }},
      {R"({"display_mode": "partial", "other": [1]})",
       [](const auto& p) {
         PrivacyManagementSettings d = default_privacy_settings();
         d.display_mode = "partial";
         EXPECT_EQ(p, d);
       }},
      {R"({"display_mode": "weird"})", [](const auto& p) { EXPECT_EQ(p.display_mode, "weird"); }},
      {R"({"model_categories": {}})",
       [](const auto& p) {
         // A missing category list gives the default categories, while a list written as []
         // further down stays empty.
         EXPECT_EQ(p.model_categories.morwenda_guard, default_privacy_model_categories());
       }},
      {R"({"model_categories": {"other": ["x"]}})",
       [](const auto& p) {
         EXPECT_EQ(p.model_categories.morwenda_guard, default_privacy_model_categories());
       }},
      {R"({"model_categories": {"morwenda_guard": []}})",
       [](const auto& p) { EXPECT_TRUE(p.model_categories.morwenda_guard.empty()); }},
      {R"({"model_categories": []})",
       [](const auto& p) {
         EXPECT_EQ(p.model_categories.morwenda_guard, default_privacy_model_categories());
       }},
      {R"({"model_categories": [["url"]]})",
       [](const auto& p) {
         EXPECT_EQ(p.model_categories.morwenda_guard, std::vector<std::string>{"url"});
       }},
      {R"(["partial", "detect"])",
       [](const auto& p) {
         // An array fills the members in order, and those past its end keep their defaults.
         EXPECT_EQ(p.display_mode, "partial");
         EXPECT_EQ(p.screenshot_mode, "detect");
         EXPECT_EQ(p.clipboard_mode, "off");
       }},
      {R"({"custom_regex_rules": null, "builtin_regex_overrides": {}})",
       [](const auto& p) {
         EXPECT_TRUE(p.custom_regex_rules.empty());
         EXPECT_TRUE(p.builtin_regex_overrides.empty());
       }},
      {R"({"custom_regex_rules": "x"})", [](const auto& p) { EXPECT_TRUE(p.custom_regex_rules.empty()); }},
      {R"({"custom_regex_rules": [5]})",
       [](const auto& p) { EXPECT_EQ(p.custom_regex_rules, (std::vector<PrivacyRegexRule>{{}})); }},
      {R"({"custom_regex_rules": [{"id": "i", "name": "n", "pattern": "p", "enabled": "yes"}]})",
       [](const auto& p) {
         EXPECT_EQ(p.custom_regex_rules, (std::vector<PrivacyRegexRule>{rule("i", "n", "p", false)}));
       }},
      {R"({"custom_regex_rules": [{"id": 7, "name": "n", "enabled": true}]})",
       [](const auto& p) {
         // The id is of the wrong type and the pattern is missing, so the rule is salvaged:
         // readable texts are kept, the others become empty, and it ends disabled although the
         // input says true.
         EXPECT_EQ(p.custom_regex_rules, (std::vector<PrivacyRegexRule>{rule("", "n", "", false)}));
       }},
      {R"({"custom_regex_rules": [{"id": "i", "pattern": "p"}, ["a", "b", "c", true]]})",
       [](const auto& p) {
         // The first entry lacks its name and flag and is salvaged; the second is a complete rule
         // in positional form and stays enabled.
         EXPECT_EQ(p.custom_regex_rules, (std::vector<PrivacyRegexRule>{rule("i", "", "p", false),
                                                                         rule("a", "b", "c", true)}));
       }},
      {R"({"custom_regex_rules": [["a", "b", "c", true, 1]]})",
       [](const auto& p) { EXPECT_EQ(p.custom_regex_rules, (std::vector<PrivacyRegexRule>{{}})); }},
  };
  for (const auto& c : cases) {
    auto p = deserialize_privacy_management_settings(parse_json(c.json));
    // ASSERT leaves the test here on an error, so value() is read only from a successful result.
    ASSERT_TRUE(p.ok()) << c.json << ": " << p.error();
    SCOPED_TRACE(c.json);
    c.check(p.value());
  }
  // Decoding a single rule is strict, unlike the list above, which turns the number 5 into a blank
  // rule.
  EXPECT_EQ(deserialize_privacy_regex_rule(parse_json("3")).error(),
            "invalid type: integer `3`, expected struct PrivacyRegexRule");
}

TEST(PrivacyLoadRepair, CategoriesModesAndProvider) {
  PrivacyManagementSettings p = default_privacy_settings();
  // The return value says whether anything was changed; the default settings need no repair.
  EXPECT_FALSE(normalize_privacy_settings_on_load(p));

  // The old name account_number becomes account and payment_card, and the unknown foo is dropped.
  p.model_categories.morwenda_guard = {"account_number", "secret", "foo"};
  EXPECT_TRUE(normalize_privacy_settings_on_load(p));
  EXPECT_EQ(p.model_categories.morwenda_guard,
            (std::vector<std::string>{"account", "payment_card", "secret"}));

  // private_url stands for ip_address and url; the url that is also listed by itself is not
  // doubled.
  p.model_categories.morwenda_guard = {"private_url", "url"};
  normalize_privacy_settings_on_load(p);
  EXPECT_EQ(p.model_categories.morwenda_guard, (std::vector<std::string>{"ip_address", "url"}));

  // When no known category is left, the default list is restored instead of an empty one.
  p.model_categories.morwenda_guard = {"nothing"};
  normalize_privacy_settings_on_load(p);
  EXPECT_EQ(p.model_categories.morwenda_guard, default_privacy_model_categories());

  // Replacing an unknown provider also switches off model_enabled and combine_rules. The two
  // unaccepted mode words end at their defaults, while detect is accepted and stays.
  p.model_provider = "other";
  p.model_enabled = true;
  p.combine_rules = true;
  p.display_mode = "Full";
  p.screenshot_mode = "on";
  p.clipboard_mode = "detect";
  EXPECT_TRUE(normalize_privacy_settings_on_load(p));
  EXPECT_EQ(p.model_provider, "morwenda_guard");
  EXPECT_FALSE(p.model_enabled);
  EXPECT_FALSE(p.combine_rules);
  EXPECT_EQ(p.display_mode, "full");
  EXPECT_EQ(p.screenshot_mode, "off");
  EXPECT_EQ(p.clipboard_mode, "detect");

  // With a known provider the same two flags survive, so it was the provider that cleared them
  // above.
  p.model_enabled = true;
  p.combine_rules = true;
  EXPECT_FALSE(normalize_privacy_settings_on_load(p));
  EXPECT_TRUE(p.combine_rules);
}

TEST(PrivacyLoadRepair, RulesAreDisabledAndGivenFreshIds) {
  struct Case {
    std::vector<PrivacyRegexRule> custom;
    std::vector<PrivacyRegexRule> expected;
  };
  // A fresh id is built from the rule's index. In the second case the blank id at index 1 would
  // become recovered-regex-1, which the first rule already holds, so a further -1 is appended. Of
  // two equal ids the first is kept, but both rules are disabled. A bad pattern disables its rule
  // and leaves the id alone.
  const Case cases[] = {
      {{rule("a", "n", "x"), rule("a", "n", "y")},
       {rule("a", "n", "x", false), rule("recovered-regex-1", "n", "y", false)}},
      {{rule("recovered-regex-1", "n", "x"), rule("", "n", "y")},
       {rule("recovered-regex-1", "n", "x"), rule("recovered-regex-1-1", "n", "y", false)}},
      {{rule("builtin:secret", "n", "x"), rule("ok", "n", "(")},
       {rule("recovered-regex-0", "n", "x", false), rule("ok", "n", "(", false)}},
      {{rule("ok", "n", "x")}, {rule("ok", "n", "x")}},
  };
  for (const auto& c : cases) {
    PrivacyManagementSettings p = default_privacy_settings();
    p.custom_regex_rules = c.custom;
    // The result must be true exactly when the list changed, so the last case, already valid, has
    // to give false.
    EXPECT_EQ(normalize_privacy_settings_on_load(p), c.custom != c.expected);
    EXPECT_EQ(p.custom_regex_rules, c.expected) << c.custom[0].id;
    // After the repair no enabled rule fails.
    EXPECT_FALSE(compile_privacy_rules(p.custom_regex_rules, {})->has_enabled_invalid_rule);
  }

  PrivacyManagementSettings p = default_privacy_settings();
  // Overrides are repaired differently: a repeated or unknown id removes the entry, since a fresh
  // id would name no builtin rule, and only a bad pattern disables it in place.
  p.builtin_regex_overrides = {rule("builtin:secret", "", "k"), rule("builtin:secret", "", "j"),
                               rule("x", "", "k"), rule("builtin:account_number", "", "a*")};
  EXPECT_TRUE(normalize_privacy_settings_on_load(p));
  EXPECT_EQ(p.builtin_regex_overrides,
            (std::vector<PrivacyRegexRule>{rule("builtin:secret", "", "k"),
                                           rule("builtin:account_number", "", "a*", false)}));
}

}  // namespace
}  // namespace tova
