// The model's answer as a detection: categories the settings do not enable are dropped, the rules
// join only when combined, and spans that cannot all be trusted are dropped together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "privacy_management/rules/merge.h"
#include "settings/privacy_settings.h"

namespace tova::privacy {
namespace {

privacy_model::ModelCheckResult model(std::vector<std::string> categories,
                                      std::vector<privacy_model::PrivacySpan> spans) {
  privacy_model::ModelCheckResult r;
  r.categories = std::move(categories);
  r.spans = std::move(spans);
  return r;
}

PrivacyManagementSettings settings(bool combine, std::vector<std::string> enabled) {
  auto s = default_privacy_management_settings();
  s.model_enabled = true;
  s.combine_rules = combine;
  s.model_categories.morwenda_guard = std::move(enabled);
  return s;
}

// Holds no custom rules, yet the built-in rules still run against it when the two are combined:
// the next test gets builtin:private_email from this same object.
const CompiledPrivacyRules kNoRules;

TEST(ModelMerge, WithoutRulesOnlyEnabledCategoriesAndTheirSpansStay) {
  const std::string text = "Ann Lee, alice@example.com";
  // Spans are byte offsets with an exclusive end: "Ann Lee" is 0 to 7, and the address starts at 9
  // after the comma and space and runs 17 bytes to 26. The model reports both, but private_email
  // is not among the enabled categories, so it goes together with its span.
  auto r = merge_model_and_rules(settings(false, {"private_person"}), kNoRules, text,
                                 model({"private_email", "private_person"},
                                       {{0, 7, "private_person"}, {9, 26, "private_email"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->categories, std::vector<std::string>{"private_person"});
  EXPECT_EQ(r->spans, (std::vector<Span>{{0, 7, "private_person"}}));
  EXPECT_TRUE(r->matches.rules.empty());  // the rules did not run although the text has an address
  EXPECT_EQ(r->matches.model_categories, std::vector<std::string>{"private_person"});
  EXPECT_EQ(stored_match_details(*r), r->matches);
}

TEST(ModelMerge, CombinedJoinsTheRulesAndChecksEverySpan) {
  const std::string text = "Ann Lee, alice@example.com";
  auto both = settings(true, {"private_person"});
  auto r = merge_model_and_rules(both, kNoRules, text, model({"private_person"}, {{0, 7, "private_person"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->categories, (std::vector<std::string>{"private_email", "private_person"}));
  // The order is not by position: the e-mail span at 9 stands before the model's span at 0. The
  // comparison is exact, so a change of order in the merge fails here.
  EXPECT_EQ(r->spans, (std::vector<Span>{{9, 26, "private_email"}, {0, 7, "private_person"}}));
  EXPECT_EQ(r->matches.rules, (std::vector<PrivacyRuleMatch>{{"builtin:private_email", ""}}));
  EXPECT_EQ(r->matches.model_categories, std::vector<std::string>{"private_person"});

  struct Drop {
    const char* what;
    privacy_model::ModelCheckResult answer;
  };
  const std::string accented = "Zoë, alice@example.com";  // "ë" is two bytes at 2..4
  // Each answer names an enabled category but has a span problem. The rules find the address in
  // this text on their own, so an empty span list in the result means their good span was given up
  // too, while both categories stay.
  const std::vector<Drop> drops = {
      {"a category without a span", model({"private_person"}, {})},
      {"an empty span", model({"private_person"}, {{3, 3, "private_person"}})},
      {"a span past the text", model({"private_person"}, {{0, 99, "private_person"}})},
      {"a span inside a character", model({"private_person"}, {{0, 3, "private_person"}})},
  };
  for (const Drop& d : drops) {
    auto m = merge_model_and_rules(both, kNoRules, accented, d.answer);
    ASSERT_TRUE(m) << d.what;
    EXPECT_TRUE(m->spans.empty()) << d.what;
    EXPECT_EQ(m->categories, (std::vector<std::string>{"private_email", "private_person"})) << d.what;
  }
  // The control for the cases above: 0 to 4 ends right after the two bytes of "ë", so the model's
  // span is accepted and stands beside the e-mail span, two in all.
  auto fine = merge_model_and_rules(both, kNoRules, accented, model({"private_person"}, {{0, 4, "private_person"}}));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->spans.size(), 2u);
}

TEST(ModelMerge, TooManySpansTogetherLeaveOnlyTheCategories) {
  std::string text;
  // Each copy is 7 bytes and holds one address, so the rules alone give 600 spans.
  for (int i = 0; i < 600; ++i) text += "a@b.cd ";
  std::vector<privacy_model::PrivacySpan> spans;
  // One-byte spans on the first letter of the first 500 addresses: 0 to 1, 7 to 8, 14 to 15. Each
  // is valid by itself, so it is the total of 600 + 500 = 1100 that empties the list.
  for (std::uint64_t i = 0; i < 500; ++i) spans.push_back({i * 7, i * 7 + 1, "private_person"});
  auto r = merge_model_and_rules(settings(true, {"private_person"}), kNoRules, text,
                                 model({"private_person"}, spans));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->spans.empty());
  EXPECT_EQ(r->categories, (std::vector<std::string>{"private_email", "private_person"}));

  // 600 + 400 = 1000 is still accepted. The model's spans lie inside the e-mail spans, so the
  // expected count also shows that overlapping spans are neither merged nor removed.
  spans.resize(400);  // 1000 together fit
  auto fits = merge_model_and_rules(settings(true, {"private_person"}), kNoRules, text, model({"private_person"}, spans));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->spans.size(), 1000u);
}

TEST(ModelMerge, Refusals) {
  // An empty list of enabled categories is an error, not a merge that finds nothing.
  auto empty = merge_model_and_rules(settings(false, {}), kNoRules, "x", model({}, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "privacy_model_invalid_categories");

  // The unclosed group cannot compile, but compiling still returns a rule set, with the failure
  // recorded in a flag. The merge then refuses that set when the rules are combined, even though
  // the model reported nothing.
  auto broken = compile_privacy_rules({{"r1", "Bad", "(", true}}, {});
  ASSERT_TRUE(broken->has_enabled_invalid_rule);
  auto refused = merge_model_and_rules(settings(true, {"secret"}), *broken, "x", model({}, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "privacy_invalid_regex_rules");
  // Without the rules a broken rule does not matter.
  EXPECT_TRUE(merge_model_and_rules(settings(false, {"secret"}), *broken, "x", model({}, {})));
}

}  // namespace
}  // namespace tova::privacy
