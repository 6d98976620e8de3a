// The rule engine over texts with and without hits: the built-in detectors' edges, overrides,
// custom rules, the order of categories and rule ids, and the span cap.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "privacy_management/rules/detection.h"
#include "settings/privacy_settings.h"

namespace tova::privacy {
namespace {

using Hit = std::pair<std::string, std::string>;  // category, covered text

std::vector<Hit> hits(std::string_view text, const CompiledPrivacyRules& rules = {}) {
  std::vector<Hit> out;
  for (const Span& s : run_detection_rules(text, rules).spans) {
    EXPECT_LE(s.start, s.end);
    EXPECT_LE(s.end, text.size());
    out.emplace_back(s.category, std::string(text.substr(s.start, s.end - s.start)));
  }
  return out;
}

std::shared_ptr<const CompiledPrivacyRules> compiled(std::vector<PrivacyRegexRule> custom,
                                                     std::vector<PrivacyRegexRule> overrides = {}) {
  auto rules = compile_privacy_rules(custom, overrides);
  EXPECT_TRUE(rules->issues.empty());
  return rules;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct Case {
  const char* what;
  std::string text;
  std::vector<Hit> expected;
};

TEST(PrivacyDetectors, BuiltInEdgeCases) {
  const std::string local64(64, 'a');
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"no hit", "just a plain sentence, nothing here.", {}},
      // secret lines
      {"password key, space before the colon", "Password : hunter22", {{"secret", "hunter22"}}},
      {"quoted key in any case", "\"PassWord\" = 'abcdefgh';", {{"secret", "abcdefgh"}}},
      {"key trimmed of Unicode white space", "\u3000api key\u00A0=\u2003s3cr3tvalue\u205F",
       {{"secret", "s3cr3tvalue"}}},
      {"value of five bytes", "pwd=abcde", {}},
      {"placeholder value", "password: example", {}},
      {"placeholder differs in case and digit", "password: Example1", {{"secret", "Example1"}}},
      {"full-width colon", "\u5bc6\u7801\uff1aabcdef", {{"secret", "abcdef"}}},
      {"only the first separator counts", "link: see password=abcdefgh", {}},
      {"carriage return before the line feed", "secret=abcdefgh\r\nnext", {{"secret", "abcdefgh"}}},
      {"unknown key", "token: abcdefgh", {}},
      // e-mail addresses
      {"address in parentheses before a full stop", "(alice@example.com).",
       {{"private_email", "alice@example.com"}}},
      {"address between Chinese characters", "\u8054\u7cfb\u6211alice@example.com\u3002",
       {{"private_email", "alice@example.com"}}},
      {"64-byte local part", local64 + "@example.com", {{"private_email", local64 + "@example.com"}}},
      {"65-byte local part", local64 + "a@example.com", {}},
      {"empty local part", "@example.com", {}},
      {"domain without a dot", "bob@localhost", {}},
      {"one-character last label", "bob@example.c", {}},
      {"digit in the last label", "bob@example.c0m", {}},
      {"empty label", "bob@example..com", {}},
      {"label of hyphens", "bob@---.com", {{"private_email", "bob@---.com"}}},
      // token shapes
      {"23-byte key", "sk-" + std::string(20, 'a'), {}},
      {"24-byte key", "sk-" + std::string(21, 'a'), {{"secret", "sk-" + std::string(21, 'a')}}},
      {"AWS id of 20 with lower case", "AKIAabcdefghijklmnop", {{"secret", "AKIAabcdefghijklmnop"}}},
      {"AWS id of 21", "AKIAabcdefghijklmnopq", {}},
      {"GitHub token", "[ghp_" + std::string(20, 'Q') + "]", {{"secret", "ghp_" + std::string(20, 'Q')}}},
      // private-key blocks
      {"BEGIN without END", "k\n-----BEGIN PRIVATE KEY-----\nMIIE",
       {{"secret", "-----BEGIN PRIVATE KEY-----\nMIIE"}}},
      {"RSA block once",
       "-----BEGIN RSA PRIVATE KEY-----\nab\n-----END RSA PRIVATE KEY-----\nafter",
       {{"secret", "-----BEGIN RSA PRIVATE KEY-----\nab\n-----END RSA PRIVATE KEY-----"}}},
      {"two blocks",
       "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY-----\n"
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb\n-----END OPENSSH PRIVATE KEY-----",
       {{"secret", "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY-----"},
        {"secret", "-----BEGIN OPENSSH PRIVATE KEY-----\nb\n-----END OPENSSH PRIVATE KEY-----"}}},
      {"EC keys are not detected", "-----BEGIN EC PRIVATE KEY-----\nabc", {}},
      // numeric runs
      {"mobile number in groups", "call 138 1234 5678 now", {{"private_phone", "138 1234 5678"}}},
      {"+86 mobile number: two equal spans", "tel:+86 138-1234-5678.",
       {{"private_phone", "+86 138-1234-5678"}, {"private_phone", "+86 138-1234-5678"}}},
      {"two mobile numbers make a 22-digit run", "13812345678 13812345678", {}},
      {"international number", "+44 20 7946 0958", {{"private_phone", "+44 20 7946 0958"}}},
      {"short + run stops the other checks", "+1234567", {}},
      {"identity number ending in x", "id 11010519900101007x", {{"identity_number", "11010519900101007x"}}},
      {"identity number on a leap day", "110105200002291235", {{"identity_number", "110105200002291235"}}},
      {"February 30", "110105199002300010", {}},
      {"year 1899", "110105189901010010", {}},
      {"year 2101", "110105210101010010", {}},
      {"leading zero", "010105199001010070", {}},
      {"wrong check character", "110105199001010071", {}},
      {"Luhn number", "card 4111 1111 1111 1111", {{"account_number", "4111 1111 1111 1111"}}},
      {"sixteen zeros", "0000000000000000", {}},
      {"twelve digits", "411111111113", {}},
      {"twenty digits", "41111111111111111112", {}},
      {"identity and Luhn at once", "110105199003070068",
       {{"identity_number", "110105199003070068"}, {"account_number", "110105199003070068"}}},
  };
  const CompiledPrivacyRules none;
  for (const Case& c : cases) {
    EXPECT_EQ(hits(c.text, none), c.expected) << c.what;
  }
}

TEST(PrivacyDetectors, ResultOrderAndEmptyText) {
  const CompiledPrivacyRules none;
  auto empty = run_detection_rules("", none);
  EXPECT_TRUE(empty.categories.empty());
  EXPECT_TRUE(empty.spans.empty());
  EXPECT_TRUE(empty.matched_rule_ids.empty());

  // Found in step order (secret lines, tokens, blocks, runs), reported in table order.
  auto r = run_detection_rules("4111111111111111 bob@example.com\npassword=abcdefgh", none);
  EXPECT_EQ(r.categories, (std::vector<std::string>{"account_number", "private_email", "secret"}));
  EXPECT_EQ(r.matched_rule_ids, (std::vector<std::string>{"builtin:private_email",
                                                          "builtin:account_number", "builtin:secret"}));
  ASSERT_EQ(r.spans.size(), 3u);
  EXPECT_EQ(r.spans[0].category, "secret");
  EXPECT_EQ(r.spans[1].category, "private_email");
  EXPECT_EQ(r.spans[2].category, "account_number");
}

TEST(PrivacyDetectors, OverridesReplaceOrSwitchOffABuiltInDetector) {
  const std::string text = "alice@example.com and bob@corp.test, 4111111111111111";
  auto off = compiled({}, {{"builtin:private_email", "mail", "[a-z]+@nowhere\\.x", false}});
  auto r = run_detection_rules(text, *off);
  EXPECT_EQ(r.matched_rule_ids, std::vector<std::string>{"builtin:account_number"});
  EXPECT_EQ(r.categories, std::vector<std::string>{"account_number"});

  auto own = compiled({}, {{"builtin:private_email", "mail", "[a-z]+@corp\\.test", true}});
  EXPECT_EQ(hits(text, *own), (std::vector<Hit>{{"account_number", "4111111111111111"},
                                                 {"private_email", "bob@corp.test"}}));
  EXPECT_EQ(run_detection_rules(text, *own).matched_rule_ids,
            (std::vector<std::string>{"builtin:private_email", "builtin:account_number"}));

  // An override that finds nothing leaves its category out.
  auto miss = compiled({}, {{"builtin:account_number", "", "9{30}", true}});
  EXPECT_EQ(run_detection_rules(text, *miss).categories, std::vector<std::string>{"private_email"});
}

TEST(PrivacyDetectors, CustomRulesComeAfterBuiltInsAndCarryTheirNames) {
  auto rules = compiled({{"r-off", "Off", "alice", false},
                         {"r-proj", "Project", "PRJ-[0-9]+", true},
                         {"r-none", "None", "zzz", true}});
  const std::string text = "PRJ-12 for alice@example.com, PRJ-13";
  PrivacyDetection d = detect_text_privacy(*rules, text);
  EXPECT_EQ(d.categories, (std::vector<std::string>{"custom_regex", "private_email"}));
  EXPECT_EQ(d.matches.rules,
            (std::vector<PrivacyRuleMatch>{{"builtin:private_email", ""}, {"r-proj", "Project"}}));
  EXPECT_TRUE(d.matches.model_categories.empty());
  ASSERT_EQ(d.spans.size(), 3u);
  EXPECT_EQ(d.spans[1], (Span{0, 6, "custom_regex"}));
  EXPECT_EQ(d.spans[2], (Span{30, 36, "custom_regex"}));

  // A rule that only ever matches empty text is listed but adds neither category nor span.
  auto empty_only = compiled({{"r-edge", "Edge", "\\b", true}});
  auto r = run_detection_rules("word", *empty_only);
  EXPECT_EQ(r.matched_rule_ids, std::vector<std::string>{"r-edge"});
  EXPECT_TRUE(r.categories.empty());
  EXPECT_TRUE(r.spans.empty());
}

TEST(PrivacyDetectors, SpanCapKeepsCategoriesAndRulesOfEveryHit) {
  // 1500 addresses come before 500 phone numbers in step order, so the cap cuts every phone span.
  std::string text = repeat("a@b.cd ", 1500) + repeat("13812345678;q ", 500);
  auto custom = compiled({{"r-q", "Q", "q", true}});
  auto r = run_detection_rules(text, *custom);
  ASSERT_EQ(r.spans.size(), kMaxDetectionSpans);
  for (const Span& s : r.spans) ASSERT_EQ(s.category, "private_email");
  EXPECT_EQ(r.categories, (std::vector<std::string>{"custom_regex", "private_email", "private_phone"}));
  EXPECT_EQ(r.matched_rule_ids, (std::vector<std::string>{"builtin:private_email",
                                                          "builtin:private_phone", "r-q"}));

  // A rule or an override reads at most 1025 matches.
  auto many = compiled({{"r-a", "A", "a", true}});
  EXPECT_EQ(run_detection_rules(std::string(2000, 'a'), *many).spans.size(), kMaxDetectionSpans);
  auto over = compiled({}, {{"builtin:secret", "", "q", true}});
  EXPECT_EQ(run_detection_rules(std::string(2000, 'q'), *over).spans.size(), kMaxDetectionSpans);
}

TEST(PrivacyDetectors, IdentityChecksumWeights) {
  EXPECT_EQ(identity_checksum("00000000000000000"), 0);
  EXPECT_EQ(identity_checksum("10000000000000000"), 7);
  EXPECT_EQ(identity_checksum("00000000000000001"), 2);
  EXPECT_EQ(identity_checksum("11111111111111111"), 100);
}

TEST(PrivacyDetectors, WhiteSpaceList) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000})
    EXPECT_TRUE(is_privacy_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {0x08, 0x0E, 0x200B, 0x180E, 0xFEFF, 0x41})
    EXPECT_FALSE(is_privacy_white_space(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(trim_privacy_white_space("\u3000 a b\u00A0\n"), "a b");
  EXPECT_TRUE(is_blank_privacy_text("\u2028\t "));
  EXPECT_FALSE(is_blank_privacy_text("\u200B"));
}

TEST(BuiltinPrivacyRuleTable, FiveRowsWithTheirPatterns) {
  const auto& rows = builtin_privacy_rules();
  const char* categories[] = {"private_email", "private_phone", "identity_number", "account_number",
                              "secret"};
  const std::size_t lengths[] = {64, 75, 91, 26, 264};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].category, categories[i]);
    EXPECT_EQ(rows[i].id, "builtin:" + std::string(categories[i]));
    // Lengths in characters: the secret pattern holds three Chinese keywords.
    std::size_t chars = 0;
    for (unsigned char b : rows[i].pattern)
      if ((b & 0xC0) != 0x80) ++chars;
    EXPECT_EQ(chars, lengths[i]) << rows[i].id;
    re2::RE2 re(re2::StringPiece(rows[i].pattern.data(), rows[i].pattern.size()));
    EXPECT_TRUE(re.ok()) << rows[i].id << ": " << re.error();
  }
  re2::RE2 secret(re2::StringPiece(rows[4].pattern.data(), rows[4].pattern.size()));
  for (const char* yes : {"-----BEGIN OPENSSH PRIVATE KEY-----", "sk-abcdefghijklmnopq",
                          "ghp_abcdefghijklmnopqrst", "github_pat_abcdefghijklm",
                          "xoxb-abcdefghijklmnopqrs", "AKIAABCDEFGHIJKLMNOP", "API-KEY = abcdef",
                          "\u5bc6\u94a5\uff1a x12345"})
    EXPECT_TRUE(re2::RE2::PartialMatch(yes, secret)) << yes;
  for (const char* no : {"-----BEGIN EC PRIVATE KEY-----", "sk-short", "AKIAabcdefghijklmnop",
                         "password: abcde", "password = abc\nde"})
    EXPECT_FALSE(re2::RE2::PartialMatch(no, secret)) << no;
}

}  // namespace
}  // namespace tova::privacy
