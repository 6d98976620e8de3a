// The built-in rule table and the stored forms of a detection's parts.
#include "privacy_management/rules/detection.h"

namespace tova::privacy {

const std::array<BuiltinPrivacyRule, 5>& builtin_privacy_rules() {
  // The patterns are what the user is shown; the detectors in detection.cpp do the matching.
  static const std::array<BuiltinPrivacyRule, 5> rules{{
      {"builtin:private_email", "private_email",
       R"re((?i)[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9][a-z0-9.-]*\.[a-z]{2,})re"},
      {"builtin:private_phone", "private_phone",
       R"re((?:\+86[ -]?)?1[3-9][0-9](?:[ -]?[0-9]){8}|\+[1-9][0-9](?:[ -]?[0-9]){6,13})re"},
      {"builtin:identity_number", "identity_number",
       R"re([1-9][0-9]{5}(?:19|20|21)[0-9]{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12][0-9]|3[01])[0-9]{3}[0-9Xx])re"},
      {"builtin:account_number", "account_number", R"re((?:[0-9][ -]?){12,18}[0-9])re"},
      {"builtin:secret", "secret",
       "(?m)(?:-----BEGIN (?:RSA |OPENSSH )?PRIVATE KEY-----"
       R"re(|sk-[A-Za-z0-9_\-]{17,})re"
       R"re(|ghp_[A-Za-z0-9_]{20,})re"
       R"re(|github_pat_[A-Za-z0-9_]{13,})re"
       R"re(|xox[bp]-[A-Za-z0-9\-]{19,})re"
       R"re(|AKIA[0-9A-Z]{16})re"
       "|(?i:password|passwd|pwd|api[_ \\-]?key|access_token|secret|\u5bc6\u7801|\u53e3\u4ee4|\u5bc6\u94a5)"
       R"re(\s*[:=：]\s*[^\s][^\n]{5,}))re"},
  }};
  return rules;
}

const json::Record<Span>& describe(json::Tag<Span>) {
  static const auto& r = json::describe_record<Span>("Span", [](auto& r) {
    r.field("start", &Span::start).required();
    r.field("end", &Span::end).required();
    r.field("category", &Span::category).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

const json::Record<PrivacyRuleMatch>& describe(json::Tag<PrivacyRuleMatch>) {
  static const auto& r = json::describe_record<PrivacyRuleMatch>("PrivacyRuleMatch", [](auto& r) {
    r.field("id", &PrivacyRuleMatch::id).required();
    r.field("name", &PrivacyRuleMatch::name).required();
  });
  return r;
}

const json::Record<PrivacyMatchDetails>& describe(json::Tag<PrivacyMatchDetails>) {
  static const auto& r =
      json::describe_record<PrivacyMatchDetails>("PrivacyMatchDetails", [](auto& r) {
        r.field("rules", &PrivacyMatchDetails::rules);
        r.field("model_categories", &PrivacyMatchDetails::model_categories);
      });
  return r;
}

}  // namespace tova::privacy
