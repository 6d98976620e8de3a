// The detection-rule commands: the built-in rule list, the rule test on a sample, and the retry of
// model checks (a new generation of the configuration stamp).
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "privacy_management/rules/detection.h"
#include "settings/privacy_settings.h"

namespace tova {
class CommandRegistry;
}

namespace tova::privacy {

inline constexpr std::string_view kPrivacyModelDisabled = "privacy_model_disabled";
inline constexpr std::string_view kPrivacyRegexTestFailed = "privacy_regex_test_failed";
inline constexpr std::size_t kRegexTestSampleLimit = 131072;

// Binds privacy_management_builtin_regex_rules, privacy_management_test_regex_rules and
// privacy_management_retry_model_checks.
void register_privacy_rule_commands(CommandRegistry& registry);

// Set while a rule test runs; one test at a time in the process.
extern std::atomic<bool> regex_test_running;

struct RegexRuleTestResult {
  bool valid = false;
  std::vector<PrivacyRuleIssue> errors;
  std::vector<std::string> matched_rule_ids;
};
// Written as {"valid","errors":[{"rule_id","code"}],"matched_rule_ids"}.
std::string regex_rule_test_json(const RegexRuleTestResult& result);

// The test itself (the command runs it on the blocking pool).
RegexRuleTestResult run_regex_rule_test(const std::vector<PrivacyRegexRule>& rules, std::string_view sample,
                                        const std::vector<PrivacyRegexRule>& overrides);

namespace rule_commands_internal {
using RegexTestRunner = std::function<RegexRuleTestResult(
    const std::vector<PrivacyRegexRule>&, std::string_view, const std::vector<PrivacyRegexRule>&)>;
// Tests replace the job's body (to hold it or make it fail); null restores run_regex_rule_test.
void set_regex_test_runner(RegexTestRunner runner);
}  // namespace rule_commands_internal

}  // namespace tova::privacy
