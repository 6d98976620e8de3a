// The configuration stamp: the written form's exact bytes and escapes, what changes the digest,
// and the retry generation behind the colon.
#include <gtest/gtest.h>

#include <string>

#include "core/crypto.h"
#include "privacy_management/rules/config_hash.h"
#include "settings/privacy_settings.h"

namespace tova::privacy {
namespace {

TEST(PrivacyConfigHash, WrittenFormOfTheDefaults) {
  std::string out;
  serialize_privacy_management_settings(default_privacy_management_settings(), out);
  EXPECT_EQ(out,
            R"({"display_mode":"full","screenshot_mode":"off","clipboard_mode":"off","model_enabled":false,)"
            R"("combine_rules":false,"model_provider":"morwenda_guard","model_categories":{"morwenda_guard":)"
            R"(["private_person","private_phone","private_email","private_address","private_date","account",)"
            R"("payment_card","ip_address","url","secret"]},"custom_regex_rules":[],"builtin_regex_overrides":[]})");

  auto settings = default_privacy_management_settings();
  settings.model_categories.morwenda_guard.clear();
  out.clear();
  serialize_privacy_management_settings(settings, out);
  EXPECT_NE(out.find(R"("model_categories":{"morwenda_guard":[]})"), std::string::npos) << out;
}

TEST(PrivacyConfigHash, RuleListsAndTheirEscapes) {
  std::string out;
  serialize_privacy_regex_rules({{"r1", "名字/a", "a\"b\\c\td\x1f\n\r\b\f", true},
                                 {"r2", "", "", false}},
                                out);
  EXPECT_EQ(out, "[{\"id\":\"r1\",\"name\":\"名字/a\",\"pattern\":\"a\\\"b\\\\c\\td\\u001f\\n\\r\\b\\f\","
                 "\"enabled\":true},{\"id\":\"r2\",\"name\":\"\",\"pattern\":\"\",\"enabled\":false}]");
  out.clear();
  serialize_privacy_regex_rules({}, out);
  EXPECT_EQ(out, "[]");

  // The settings' form writes both lists the same way.
  auto settings = default_privacy_management_settings();
  settings.custom_regex_rules = {{"c", "C", "x\"y", true}};
  settings.builtin_regex_overrides = {{"builtin:secret", "", "q", false}};
  out.clear();
  serialize_privacy_management_settings(settings, out);
  EXPECT_NE(out.find(R"("custom_regex_rules":[{"id":"c","name":"C","pattern":"x\"y","enabled":true}],)"
                     R"("builtin_regex_overrides":[{"id":"builtin:secret","name":"","pattern":"q","enabled":false}]})"),
            std::string::npos)
      << out;
}

TEST(PrivacyConfigHash, DigestFollowsEveryFieldAndTheGenerationFollowsTheColon) {
  auto base = default_privacy_management_settings();
  base.custom_regex_rules = {{"a", "Alpha", "aa", true}, {"b", "Beta", "bb", true}};
  std::string written;
  serialize_privacy_management_settings(base, written);
  EXPECT_EQ(privacy_config_hash(base, 1), sha256_hex_of(written) + ":1");
  EXPECT_EQ(privacy_config_hash(base, 3), sha256_hex_of(written) + ":3");
  EXPECT_EQ(privacy_config_hash(base), sha256_hex_of(written) + ":" + std::to_string(model_check_generation()));

  auto same = base;
  EXPECT_EQ(privacy_config_hash(same, 1), privacy_config_hash(base, 1));
  auto digest = [](const PrivacyManagementSettings& s) { return privacy_config_hash(s, 1).substr(0, 64); };
  auto renamed = base;
  renamed.custom_regex_rules[0].name = "Alphb";
  auto swapped = base;
  std::swap(swapped.custom_regex_rules[0], swapped.custom_regex_rules[1]);
  auto combined = base;
  combined.combine_rules = true;
  auto shown = base;
  shown.display_mode = "partial";
  for (const auto* changed : {&renamed, &swapped, &combined, &shown}) EXPECT_NE(digest(*changed), digest(base));
}

TEST(PrivacyConfigHash, RaisingTheGenerationKeepsTheDigest) {
  auto settings = default_privacy_management_settings();
  const std::uint64_t before = model_check_generation();
  ASSERT_GE(before, 1u);
  const std::string first = privacy_config_hash(settings);
  EXPECT_EQ(raise_model_check_generation(), before + 1);
  EXPECT_EQ(raise_model_check_generation(), before + 2);
  const std::string later = privacy_config_hash(settings);
  EXPECT_EQ(later.substr(0, 65), first.substr(0, 65));
  EXPECT_EQ(later.substr(65), std::to_string(before + 2));
}

}  // namespace
}  // namespace tova::privacy
