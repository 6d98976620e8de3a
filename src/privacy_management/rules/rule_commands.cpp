// The detection-rule commands. The rule test compiles and matches on the blocking pool and allows
// one test at a time; a second one is answered "busy" at once rather than queued.
#include "privacy_management/rules/rule_commands.h"

#include <memory>
#include <mutex>

#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "core/json.h"
#include "core/json_record.h"
#include "privacy_management/rules/config_hash.h"
#include "settings/settings.h"

namespace tova::privacy {

std::atomic<bool> regex_test_running{false};

namespace rule_commands_detail {

// Guards g_runner. The getter hands out a copy, so the lock is not held while a test runs.
std::mutex g_runner_mutex;
rule_commands_internal::RegexTestRunner g_runner;

rule_commands_internal::RegexTestRunner regex_test_runner() {
  std::lock_guard lock(g_runner_mutex);
  if (g_runner) return g_runner;
  return run_regex_rule_test;
}

// A rule as the editor sends it: missing members are empty or false, unknown ones are ignored, and
// a member given twice is refused (the settings' own reading lets the later one win).
struct EditedRule {
  std::string id;
  std::string name;
  std::string pattern;
  bool enabled = false;
};

const json::Record<EditedRule>& describe(json::Tag<EditedRule>) {
  using R = EditedRule;
  static const auto& r = json::describe_record<R>("PrivacyRegexRule", [](auto& r) {
    r.field("id", &R::id);
    r.field("name", &R::name);
    r.field("pattern", &R::pattern);
    r.field("enabled", &R::enabled);
  });
  return r;
}

// Takes the list by value so that the strings can be moved out of it; order is kept, and with it
// the order of custom ids in the result.
std::vector<PrivacyRegexRule> to_rules(std::vector<EditedRule> edited) {
  std::vector<PrivacyRegexRule> out;
  out.reserve(edited.size());
  for (EditedRule& e : edited)
    out.push_back({std::move(e.id), std::move(e.name), std::move(e.pattern), e.enabled});
  return out;
}

// The rule id stays empty because the error concerns the whole test and not one rule.
RegexRuleTestResult single_error(std::string_view code) {
  RegexRuleTestResult r;
  r.valid = false;
  r.errors.push_back(PrivacyRuleIssue{std::string(), std::string(code)});
  return r;
}

// Holds the one-test flag from the claim until the test has run, or until a job the pool dropped
// unrun is destroyed, so the flag can never stay set.
class RegexTestClaim {
 public:
  RegexTestClaim() = default;
  RegexTestClaim(const RegexTestClaim&) = delete;
  RegexTestClaim& operator=(const RegexTestClaim&) = delete;
  ~RegexTestClaim() { release(); }
  // The exchange lets only the first call clear the global flag. The destructor calls this again,
  // possibly after a later test has claimed the flag, and must not clear it for that test.
  void release() {
    if (!released_.exchange(true)) regex_test_running.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> released_{false};
};

// The rows go through the same serializer as regex rules from the settings and are parsed back
// into a value for the reply. Each built-in is listed as enabled, with its category as the name.
CommandResult builtin_rules_command(CallContext&) {
  std::vector<PrivacyRegexRule> rows;
  for (const BuiltinPrivacyRule& row : builtin_privacy_rules())
    rows.push_back({std::string(row.id), std::string(row.category), std::string(row.pattern), true});
  std::string text;
  serialize_privacy_regex_rules(rows, text);
  auto value = json::parse(text);
  if (!value) return err(CommandError(std::move(value).error().message));
  return Reply(std::move(value).value());
}

// Refused while the model is disabled. Otherwise the raised generation also makes a scan already
// under way discard its answer, since its write compares the generation it captured.
CommandResult retry_model_checks_command(CallContext&) {
  if (!current_privacy_settings().settings.model_enabled)
    return err(CommandError(std::string(kPrivacyModelDisabled)));
  raise_model_check_generation();
  return Reply(json::Value(nullptr));
}

CommandResult test_rules_command(CallContext& ctx) {
  // Arguments are read before the flag is claimed, so a malformed call returns without having to
  // give anything back.
  TOVA_TRY(auto rules, ctx.arg<std::vector<EditedRule>>("rules"));
  TOVA_TRY(auto sample, ctx.arg<std::string>("sample"));
  TOVA_TRY(auto overrides, ctx.opt_arg<std::vector<EditedRule>>("builtinOverrides"));
  bool idle = false;
  // Only a change from false to true wins the claim. The loser gets a normal reply with valid
  // false and the code "busy", not a command error.
  if (!regex_test_running.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
    return Reply(*json::parse(regex_rule_test_json(single_error("busy"))));
  // Shared between this call and the job's closure, so the flag is also given back when the
  // closure is destroyed without having run.
  auto claim = std::make_shared<RegexTestClaim>();
  auto runner = regex_test_runner();
  return run_blocking_or_fail(
      ctx,
      [claim, runner = std::move(runner), custom = to_rules(std::move(rules)), sample = std::move(sample),
       builtin = to_rules(overrides ? std::move(*overrides) : std::vector<EditedRule>{})]() -> CommandResult {
        // Frees the flag when the job's body ends, also when the runner throws, without waiting
        // for the closure to be destroyed. It is declared before the result, so the reply is built
        // while the flag is still held.
        struct ReleaseAtEnd {
          RegexTestClaim& claim;
          ~ReleaseAtEnd() { claim.release(); }
        } release_at_end{*claim};
        auto written = json::parse(regex_rule_test_json(runner(custom, sample, builtin)));
        if (!written) return err(CommandError(std::string(kPrivacyRegexTestFailed)));
        return Reply(std::move(written).value());
      },
      std::string(kPrivacyRegexTestFailed));
}

}  // namespace rule_commands_detail

RegexRuleTestResult run_regex_rule_test(const std::vector<PrivacyRegexRule>& rules, std::string_view sample,
                                        const std::vector<PrivacyRegexRule>& overrides) {
  // A sample of exactly 131072 bytes is accepted. The size is tested before compiling, so an
  // oversized sample reports only this error and no rule issues.
  if (sample.size() > kRegexTestSampleLimit) return rule_commands_detail::single_error("sample_too_large");
  auto compiled = compile_privacy_rules(rules, overrides);
  RegexRuleTestResult out;
  // One issue in any rule or override makes the whole test invalid, and then nothing is matched:
  // the caller gets either errors or matched ids, never both.
  out.errors = compiled->issues;
  out.valid = out.errors.empty();
  if (out.valid) out.matched_rule_ids = run_detection_rules(sample, *compiled).matched_rule_ids;
  return out;
}

// The text is written by hand in a fixed member order; ids and codes go through append_quoted,
// which adds the quotes. Empty lists come out as [].
std::string regex_rule_test_json(const RegexRuleTestResult& result) {
  std::string out = "{\"valid\":";
  out += result.valid ? "true" : "false";
  out += ",\"errors\":[";
  for (std::size_t i = 0; i < result.errors.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"rule_id\":";
    json::append_quoted(out, result.errors[i].rule_id);
    out += ",\"code\":";
    json::append_quoted(out, result.errors[i].code);
    out.push_back('}');
  }
  out += "],\"matched_rule_ids\":[";
  for (std::size_t i = 0; i < result.matched_rule_ids.size(); ++i) {
    if (i) out.push_back(',');
    json::append_quoted(out, result.matched_rule_ids[i]);
  }
  out += "]}";
  return out;
}

namespace rule_commands_internal {
void set_regex_test_runner(RegexTestRunner runner) {
  // A test that has already started keeps the copy it took; the new runner applies from the next
  // one.
  std::lock_guard lock(rule_commands_detail::g_runner_mutex);
  rule_commands_detail::g_runner = std::move(runner);
}
}  // namespace rule_commands_internal

void register_privacy_rule_commands(CommandRegistry& registry) {
  registry.bind("privacy_management_builtin_regex_rules", rule_commands_detail::builtin_rules_command);
  registry.bind("privacy_management_test_regex_rules", rule_commands_detail::test_rules_command);
  registry.bind("privacy_management_retry_model_checks", rule_commands_detail::retry_model_checks_command);
}

}  // namespace tova::privacy
