// The detection-rule commands through the dispatcher: the built-in list, the rule test's results
// and refusals, the one-test-at-a-time flag, and the retry of model checks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "privacy_management/rules/config_hash.h"
#include "privacy_management/rules/rule_commands.h"
#include "settings/settings.h"
#include "support/dispatch.h"

namespace tova::privacy {
namespace {

// Runs the commands by name, as a caller would, and compares the answers as compact JSON text, so
// the order of keys in an answer is part of what is tested.
class RuleCommandsTest : public ::testing::Test {
 protected:
  // The busy flag outlives a single test, so it is cleared before the commands are registered; a
  // leftover true would make the first rule test answer "busy".
  void SetUp() override {
    regex_test_running.store(false);
    register_privacy_rule_commands(registry_);
  }
  // The runtime is shut down first, so that no job is still using the replaced runner or about to
  // change the flag when both are reset.
  void TearDown() override {
    runtime_.shutdown();
    rule_commands_internal::set_regex_test_runner(nullptr);
    regex_test_running.store(false);
  }

  // Runs one command to its end and turns the outcome into a string: compact JSON on success,
  // "error: " and the error's text otherwise. The arguments must be valid JSON, since they are
  // parsed here before the dispatcher sees them.
  std::string call(const std::string& name, const std::string& args = "{}") {
    Dispatcher dispatcher(registry_, states_, runtime_);
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    auto r = tova::testing::call_and_wait(dispatcher, name, CallBody(*parsed));
    return r ? json::to_compact(r.value()) : "error: " + r.error().text();
  }
  // The rules and overrides are inserted as raw JSON, so a test can pass malformed shapes; only
  // the sample is quoted. Without overrides the key is left out entirely, while "null" sends an
  // explicit null, and the cases below cover both.
  std::string test_rules(const std::string& rules, const std::string& sample, const std::string& overrides = "") {
    std::string args = R"({"rules":)" + rules + R"(,"sample":)" + json::quoted(sample);
    if (!overrides.empty()) args += R"(,"builtinOverrides":)" + overrides;
    return call("privacy_management_test_regex_rules", args + "}");
  }

  StateRegistry states_;
  CommandRegistry registry_;
  Runtime runtime_{2};
};

TEST_F(RuleCommandsTest, BuiltInListHasFiveEnabledRowsInTableOrder) {
  auto answer = json::parse(call("privacy_management_builtin_regex_rules"));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->is_array());
  const auto& rows = answer->as_array();
  ASSERT_EQ(rows.size(), 5u);
  const char* names[] = {"private_email", "private_phone", "identity_number", "account_number", "secret"};
  for (std::size_t i = 0; i < 5; ++i) {
    // The pattern comes from the built-in table and the names from the list above, so a pattern
    // may change without touching this test, but reordering or renaming a row fails it.
    const auto& row = builtin_privacy_rules()[i];
    std::string expected = R"({"id":"builtin:)" + std::string(names[i]) + R"(","name":")" + names[i] +
                           R"(","pattern":)" + json::quoted(row.pattern) + R"(,"enabled":true})";
    EXPECT_EQ(json::to_compact(rows[i]), expected);
  }
}

TEST_F(RuleCommandsTest, RuleTestResults) {
  struct Case {
    const char* what;
    std::string rules, sample, overrides, expected;
  };
  // One error anywhere leaves matched_rule_ids empty, even for good rules that would match. A rule
  // without "enabled" counts as off: "off" has the matching pattern PRJ and is not listed. Being
  // off does not exempt a rule from checking, as the "(" of builtin:x shows. With too many
  // overrides or too large a sample, that single error is reported under an empty rule id, in
  // place of errors for the rules themselves.
  const std::vector<Case> cases = {
      {"no rules, an address", "[]", "mail alice@example.com", "",
       R"({"valid":true,"errors":[],"matched_rule_ids":["builtin:private_email"]})"},
      {"built-ins first, then custom rules in order", R"([{"id":"b","name":"B","pattern":"PRJ","enabled":true},)"
       R"({"id":"a","name":"A","pattern":"alice","enabled":true},{"id":"off","name":"Off","pattern":"PRJ"}])",
       "PRJ alice@example.com", "null",
       R"({"valid":true,"errors":[],"matched_rule_ids":["builtin:private_email","b","a"]})"},
      {"an empty pattern stops every rule", R"([{"id":"e","name":"E","pattern":"","enabled":true},)"
       R"({"id":"ok","name":"Ok","pattern":"alice","enabled":true}])",
       "alice@example.com", "",
       R"({"valid":false,"errors":[{"rule_id":"e","code":"pattern_empty"}],"matched_rule_ids":[]})"},
      {"a repeated id", R"([{"id":"d","name":"D1","pattern":"x","enabled":true},{"id":"d","name":"D2","pattern":"y"}])",
       "x", "",
       R"({"valid":false,"errors":[{"rule_id":"d","code":"duplicate_id"},{"rule_id":"d","code":"duplicate_id"}],"matched_rule_ids":[]})"},
      {"six overrides", "[]", "x",
       R"([{"id":"builtin:secret","pattern":"a"},{"id":"builtin:private_email","pattern":"b"},)"
       R"({"id":"builtin:private_phone","pattern":"c"},{"id":"builtin:identity_number","pattern":"d"},)"
       R"({"id":"builtin:account_number","pattern":"e"},{"id":"builtin:nothing","pattern":"f"}])",
       R"({"valid":false,"errors":[{"rule_id":"","code":"too_many_builtin_overrides"}],"matched_rule_ids":[]})"},
      {"a disabled e-mail override", "[]", "alice@example.com",
       R"([{"id":"builtin:private_email","name":"","pattern":"zz","enabled":false}])",
       R"({"valid":true,"errors":[],"matched_rule_ids":[]})"},
      {"errors of custom rules come before those of overrides", R"([{"id":"builtin:x","name":"N","pattern":"("}])", "",
       R"([{"id":"nope","pattern":"q"}])",
       R"({"valid":false,"errors":[{"rule_id":"builtin:x","code":"invalid_id"},{"rule_id":"builtin:x","code":"pattern_invalid"},)"
       R"({"rule_id":"nope","code":"unknown_builtin_id"}],"matched_rule_ids":[]})"},
      {"a sample of exactly the limit", "[]", std::string(kRegexTestSampleLimit - 17, 'z') + " a@example.com", "",
       R"({"valid":true,"errors":[],"matched_rule_ids":["builtin:private_email"]})"},
      {"one byte more", R"([{"id":"e","name":"E","pattern":""}])", std::string(kRegexTestSampleLimit + 1, 'z'), "",
       R"({"valid":false,"errors":[{"rule_id":"","code":"sample_too_large"}],"matched_rule_ids":[]})"},
  };
  // The cases share one flag, so each depends on the call before it having released the flag, also
  // after an answer with errors; otherwise its answer would be "busy".
  for (const Case& c : cases) EXPECT_EQ(test_rules(c.rules, c.sample, c.overrides), c.expected) << c.what;
  ASSERT_EQ(std::string(kRegexTestSampleLimit - 17, 'z').size() + 17, kRegexTestSampleLimit);
  EXPECT_FALSE(regex_test_running.load());
}

TEST_F(RuleCommandsTest, ArgumentsTheBridgeRefuses) {
  // The JSON parser accepts the repeated key, as call() checks, so the refusal comes from reading
  // the arguments into a rule.
  EXPECT_NE(call("privacy_management_test_regex_rules", R"({"rules":[{"id":"a","id":"b"}],"sample":"x"})")
                .find("duplicate field `id`"),
            std::string::npos);
  // In order: no rules, no sample, rules as an object, "enabled" as a string, and overrides as a
  // number. Null overrides are accepted in the results test, so it is the wrong type that is
  // refused here.
  for (const char* args : {R"({"sample":"x"})", R"({"rules":[]})", R"({"rules":{},"sample":"x"})",
                           R"({"rules":[{"enabled":"yes"}],"sample":"x"})", R"({"rules":[],"sample":"x","builtinOverrides":3})"}) {
    std::string answer = call("privacy_management_test_regex_rules", args);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(answer.rfind("error: invalid args", 0), 0u) << args << " -> " << answer;
  }
  // Arguments that cannot be read must not leave the flag taken, or later tests of rules would
  // find it busy.
  EXPECT_FALSE(regex_test_running.load());
}

TEST_F(RuleCommandsTest, OneTestAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  // The replacement runner holds the first job in place until the test lets it go, then does the
  // real work. It uses this test's locals by reference, so the first call has to finish before
  // they go out of scope.
  rule_commands_internal::set_regex_test_runner(
      [&](const std::vector<PrivacyRegexRule>& rules, std::string_view sample,
          const std::vector<PrivacyRegexRule>& overrides) {
        std::unique_lock lock(m);
        started = true;
        cv.notify_all();
        // Waiting gives up the mutex, which lets the test thread see "started" and later set
        // "release". The condition is a stored flag, so a notification sent before the wait begins
        // is not lost.
        cv.wait(lock, [&] { return release; });
        return run_regex_rule_test(rules, sample, overrides);
      });
  Dispatcher dispatcher(registry_, states_, runtime_);
  tova::testing::PendingCall first(dispatcher, "privacy_management_test_regex_rules",
                                   CallBody(*json::parse(R"({"rules":[],"sample":"alice@example.com"})")));
  {
    std::unique_lock lock(m);
    // The second call may be made only once the first job is known to be running; without this
    // wait either call could take the flag first.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
  }
  // This answer arrives while "release" is still false. Had the second call reached the runner, it
  // would be blocked as well, so "busy" is decided before any rule runs.
  EXPECT_EQ(test_rules("[]", "alice@example.com"),
            R"({"valid":false,"errors":[{"rule_id":"","code":"busy"}],"matched_rule_ids":[]})");
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  auto answer = first.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::to_compact(answer.value()),
            R"({"valid":true,"errors":[],"matched_rule_ids":["builtin:private_email"]})");
  // Back to the real runner; the next call then shows that finishing the first job freed the flag.
  rule_commands_internal::set_regex_test_runner(nullptr);
  EXPECT_EQ(test_rules("[]", "bob@example.com"),
            R"({"valid":true,"errors":[],"matched_rule_ids":["builtin:private_email"]})");
  EXPECT_FALSE(regex_test_running.load());
}

TEST_F(RuleCommandsTest, AJobThatEndsAbnormallyFailsAndFreesTheFlag) {
  // The exception must not escape from the job. It becomes a command error rather than a result
  // with "valid":false, and the flag is released on this path too, which the following normal call
  // confirms.
  rule_commands_internal::set_regex_test_runner(
      [](const std::vector<PrivacyRegexRule>&, std::string_view,
         const std::vector<PrivacyRegexRule>&) -> RegexRuleTestResult { throw std::runtime_error("boom"); });
  EXPECT_EQ(test_rules("[]", "alice@example.com"), "error: privacy_regex_test_failed");
  EXPECT_FALSE(regex_test_running.load());
  rule_commands_internal::set_regex_test_runner(nullptr);
  EXPECT_EQ(test_rules("[]", "x"), R"({"valid":true,"errors":[],"matched_rule_ids":[]})");
}

class RetryCommandTest : public RuleCommandsTest {
 protected:
  // Starts from default settings and replaces the whole cache, so a call also returns the other
  // settings to their defaults.
  void set_model_enabled(bool on) {
    AppSettings settings;
    settings.privacy_management.model_enabled = on;
    update_settings_cache(settings);
  }
  // The settings cache is shared beyond this test, so the model is switched off again before the
  // base class tears down the rest.
  void TearDown() override {
    set_model_enabled(false);
    RuleCommandsTest::TearDown();
  }
};

TEST_F(RetryCommandTest, RaisesTheGenerationOnlyWhileTheModelIsOn) {
  set_model_enabled(false);
  // The counter is never set back between tests, so the test compares with its value at the start
  // instead of a fixed number.
  const std::uint64_t before = model_check_generation();
  const std::string hash = privacy_config_hash(current_privacy_settings().settings);
  EXPECT_EQ(call("privacy_management_retry_model_checks"), "error: privacy_model_disabled");
  EXPECT_EQ(model_check_generation(), before);
  // The refused retry must leave the configuration hash alone as well; a changed hash would bring
  // failed records back for checking.
  EXPECT_EQ(privacy_config_hash(current_privacy_settings().settings), hash);

  set_model_enabled(true);
  EXPECT_EQ(call("privacy_management_retry_model_checks"), "null");
  EXPECT_EQ(call("privacy_management_retry_model_checks"), "null");
  // The two accepted calls raise the counter by one each; the refused one added nothing.
  EXPECT_EQ(model_check_generation(), before + 2);
  const std::string later = privacy_config_hash(current_privacy_settings().settings);
  // Without a second argument the hash uses the current generation, so naming before + 2 must give
  // the same value. The earlier hash is no basis for comparison, because the model setting has
  // changed since.
  EXPECT_EQ(later, privacy_config_hash(current_privacy_settings().settings, before + 2));
}

}  // namespace
}  // namespace tova::privacy
