// The access report and the device list as an AI client reads them: the record filter told in
// words and counts only, the query limits, the diagnosis switch of the in-app assistant, and the
// devices of the running session with the target a call without one would use.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/state/lock.h"
#include "automation/tools/access.h"
#include "automation/tools/assistant_services.h"
#include "automation/tools/call_depth.h"
#include "automation/tools/device_call.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/device_road_settings.h"
#include "automation/tools/device_twin.h"
#include "core/json.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

using tova::testing::DeviceTwin;
using tova::testing::ScratchDir;

constexpr std::string_view kAccessDenied =
    "AI permission denied. Enable the corresponding checkbox in Tovaline > AI access; AI cannot change permissions.";

// The expected wording is spelled out here and compared with kPrivateRecordAccessRule below, so a
// change to the rule cannot pass unnoticed.
constexpr std::string_view kAccessRuleText =
    "Redact allows only validated text with [REDACTED] placeholders and requires workspace text permission. "
    "Private images, paths, versions, tags, groups and mutations remain unavailable. Missing or stale detection "
    "stays excluded. Search and pagination use redacted text. Never infer a missing value.";

json::Value access_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// Folds success and failure into one string, so a single comparison covers both; the prefix keeps
// an error from looking like JSON.
std::string access_text(const Result<json::Value>& result) {
  return result ? json::to_compact(*result) : "error: " + result.error();
}

Config access_config_with_no_grants() {
  Config config;
  config.ai_enabled = true;
  config.token = std::string(64, 'a');
  // A default Config grants transfer, so the permissions are replaced as a whole to start from
  // none.
  config.permissions = Permissions{};
  return config;
}

// The filter's fixed members after the rule text, as every description carries them.
std::string access_filter_text(std::string_view head, std::string_view counts, std::string_view window) {
  // The three pieces are spliced between fixed members, so each must end with its own comma. The
  // last raw strings use the delimiter x because the time range ends in a parenthesis followed by
  // a quote, which would close a plain raw string.
  return std::string(head) + R"("privateRecordAccess":")" + std::string(kAccessRuleText) + R"(",)" +
         std::string(counts) +
         R"("referenceFolderScope":"direct-parent; subfolders are separate; references only",)" +
         std::string(window) +
         R"x("timeRange":"[fromMs,toMs)","timeFields":{"ocr":"timestamp_ms","paste":"modified_at_ms",)x"
         R"("path_ref":"created_at_ms"},"editableByAi":false})";
}

TEST(AccessRecordFilter, TellsTheRuleAndOnlyCounts) {
  EXPECT_EQ(kPrivateRecordAccessRule, kAccessRuleText);
  EXPECT_EQ(kPrivateRecordAccessRule.size(), 295u);

  struct Case {
    std::string name;
    RecordFilter filter;
    std::string expected;
  };
  RecordFilter redact;
  redact.private_records = PrivateRecordsMode::Redact;
  redact.exclude_favorites = true;
  redact.exclude_grouped = true;
  redact.exclude_archived = true;
  // One of the two ids is the sync-only marker, which is not counted: excludedTagCount is expected
  // to be 1, while both folders count.
  redact.excluded_tag_ids = {"system:sync-only", "tag-secret-name"};
  redact.excluded_reference_folders = {"/home/u/private/", "/srv/x/"};
  redact.from_ms = -5;
  redact.to_ms = 1700000000000;
  RecordFilter only_marker;
  only_marker.excluded_tag_ids = {"system:sync-only"};
  // Zero is a set bound, not a missing one: it must print as 0 while the unset upper bound prints
  // as null.
  only_marker.from_ms = 0;
  const Case cases[] = {
      {"default", RecordFilter{},
       access_filter_text(R"({"privateRecordsExcluded":true,"privateRecords":"exclude",)",
                          R"("excludeFavorites":false,"excludeGrouped":false,"excludeArchived":false,)"
                          R"("excludedTagCount":0,"excludedReferenceFolderCount":0,)",
                          R"("fromMs":null,"toMs":null,)")},
      {"redact with lists and window", redact,
       access_filter_text(R"({"privateRecordsExcluded":false,"privateRecords":"redact",)",
                          R"("excludeFavorites":true,"excludeGrouped":true,"excludeArchived":true,)"
                          R"("excludedTagCount":1,"excludedReferenceFolderCount":2,)",
                          R"("fromMs":-5,"toMs":1700000000000,)")},
      {"only the sync-only marker, lower bound only", only_marker,
       access_filter_text(R"({"privateRecordsExcluded":true,"privateRecords":"exclude",)",
                          R"("excludeFavorites":false,"excludeGrouped":false,"excludeArchived":false,)"
                          R"("excludedTagCount":0,"excludedReferenceFolderCount":0,)",
                          R"("fromMs":0,"toMs":null,)")},
  };
  for (const Case& c : cases) {
    Config settings;
    settings.record_filter = c.filter;
    const std::string described = json::to_compact(describe_record_filter(settings));
    EXPECT_EQ(described, c.expected) << c.name;
    // Neither the hidden tag ids nor the folders leave the system.
    for (const std::string& tag : c.filter.excluded_tag_ids)
      if (tag != "system:sync-only") EXPECT_EQ(described.find(tag), std::string::npos) << c.name;
    for (const std::string& folder : c.filter.excluded_reference_folders)
      EXPECT_EQ(described.find(folder), std::string::npos) << c.name;
  }
}

TEST(AccessRecordFilter, QueryLimitsAsStored) {
  EXPECT_EQ(json::to_compact(describe_record_query_limits(RecordQueryLimits{1, 57, 100})),
            R"({"images":1,"paste":57,"references":100})");
}

// Runs the two tools against a scratch configuration folder and a device twin. Tests change the
// settings with save, or the session through the twin, and then call access or devices, which give
// back the answer or the error as text.
class AccessFlowTest : public ::testing::Test {
 protected:
  // The folder override and the assistant services outlive a single test object, so TearDown has
  // to put both back or the next test would inherit them.
  void SetUp() override {
    set_config_dir_override(config_.path());
    save(access_config_with_no_grants());
    twin_->host("me", {"pa", "pb"});
    set_assistant_services(tova::testing::assistant_services_twin());
  }
  void TearDown() override {
    set_assistant_services({});
    set_config_dir_override(std::nullopt);
  }

  void save(const Config& config) { save_device_road_settings(*automation_, config, config_.path()); }
  // Each call gets a new context but the same state and twin, so what save_targets or stop changed
  // is still there for the next call.
  DeviceToolCall call() const { return DeviceToolCall{AppHandle{}, automation_, nullptr, twin_, "fp"}; }
  std::string access(std::string_view arguments) { return access_text(get_ai_access(call(), access_json(arguments))); }
  std::string devices(std::string_view arguments) { return access_text(list_devices(call(), access_json(arguments))); }
  // The lock is held by a local and ends with this function, before the next tool call needs the
  // state. A failed ASSERT here leaves only this helper, not the calling test.
  void save_targets(std::optional<DeviceTargets> targets) {
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked.ok());
    locked->fields().device_targets = std::move(targets);
  }

  ScratchDir config_;
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  std::shared_ptr<DeviceTwin> twin_ = std::make_shared<DeviceTwin>();
};

TEST_F(AccessFlowTest, ReportAnswersWithoutAnyGrant) {
  // The permission and filter parts come from the library's own functions, so this test pins how
  // the report is put together; the filter wording is pinned by the tests above.
  Config settings = access_config_with_no_grants();
  settings.record_query_limits = RecordQueryLimits{3, 4, 5};
  const std::string expected = std::string(R"({"integrationVersion":"1.4.0","appVersion":"6.33.0","permissions":)") +
                               json::to_compact(serialize_permissions(Permissions{})) +
                               R"(,"allowSettingsDiagnosis":false,"workspaceWrites":"authorized-with-local-review",)"
                               R"("recordFilter":)" + json::to_compact(describe_record_filter(settings)) +
                               R"(,"recordQueryLimits":{"images":3,"paste":4,"references":5}})";
  save(settings);
  EXPECT_EQ(access("{}"), expected);
}

TEST_F(AccessFlowTest, ReportTakesNoArguments) {
  // A member whose value is null still counts as an argument, and an array or a bare null does not
  // pass for an empty object.
  for (std::string_view arguments : {R"({"x":1})", R"({"requestId":"r-1"})", R"({"extra":null})", "[]", "null"})
    EXPECT_EQ(access(arguments), "error: get_ai_access takes no arguments") << arguments;
}

TEST_F(AccessFlowTest, ReportChecksAccessOnTheSettingsItLoads) {
  Config off = access_config_with_no_grants();
  // This replaces what SetUp stored, and the very next call must already be judged by it.
  off.ai_enabled = false;
  save(off);
  EXPECT_EQ(access("{}"), "error: " + std::string(kAccessDenied));
  // Until the end of the scope calls count as the assistant's, and the same settings that refused
  // the call now let it through.
  AssistantCallGuard assistant;
  EXPECT_NE(access("{}").find(R"("integrationVersion":"1.4.0")"), std::string::npos);
}

TEST_F(AccessFlowTest, DiagnosisSwitchFailsClosed) {
  struct Case {
    std::string name;
    std::function<Result<bool>(const std::filesystem::path&)> read;
    bool expected;
  };
  // Declared before the cases because a lambda writes to it by reference. If that reader is never
  // called it stays empty and the last check fails.
  std::filesystem::path seen_dir;
  const Case cases[] = {
      {"settings cannot be read", [](const std::filesystem::path&) -> Result<bool> {
         // A read failure must come out as a plain false inside a normal report, not as an error
         // of the whole call.
         return err(std::string("AI_ASSISTANT_SETTINGS_READ_FAILED"));
       }, false},
      {"allowed", [&seen_dir](const std::filesystem::path& dir) -> Result<bool> {
         seen_dir = dir;
         return true;
       }, true},
      {"not allowed", [](const std::filesystem::path&) -> Result<bool> { return false; }, false},
  };
  for (const Case& c : cases) {
    AssistantServices services = tova::testing::assistant_services_twin();
    services.allow_settings_diagnosis = c.read;
    set_assistant_services(services);
    const std::string report = access("{}");
    EXPECT_NE(report.find(std::string(R"("allowSettingsDiagnosis":)") + (c.expected ? "true" : "false")),
              std::string::npos)
        << c.name << ": " << report;
  }
  // Read from the configuration folder in force.
  EXPECT_EQ(seen_dir, config_.path());
}

TEST_F(AccessFlowTest, DevicesOfTheSessionWithoutThisDevice) {
  Config settings = access_config_with_no_grants();
  settings.permissions.transfer = true;
  // The default is true, so false in the answer must come from the saved settings.
  settings.realtime_text_enabled = false;
  save(settings);
  // This device appears as localDeviceId and is left out of the list. With no saved selection the
  // default target is all.
  EXPECT_EQ(devices("{}"),
            R"({"connection":"hosting","localDeviceId":"me","devices":[{"id":"pa","name":"Device pa"},)"
            R"({"id":"pb","name":"Device pb"}],"defaultTarget":{"mode":"all"},"realtimeTextEnabled":false})");

  // A selection saved for this session is the default; one saved for another session is not.
  save_targets(DeviceTargets{"me", Target{Target::Selected{{"pb", "gone"}}}, 7});
  // Two ids were saved, but gone is not in the session, so it is dropped and pb remains.
  EXPECT_NE(devices("{}").find(R"("defaultTarget":{"mode":"selected","deviceIds":["pb"]})"), std::string::npos);
  // pb is still present, so it is the session id earlier, which does not match me, that makes the
  // default fall back to all.
  save_targets(DeviceTargets{"earlier", Target{Target::Selected{{"pb"}}}, 7});
  EXPECT_NE(devices("{}").find(R"("defaultTarget":{"mode":"all"})"), std::string::npos);

  twin_->stop();
  // A stopped session is an answer, not an error: the local id is null and the list empty, while
  // the realtime switch still comes from the settings.
  EXPECT_EQ(devices("{}"),
            R"({"connection":"stopped","localDeviceId":null,"devices":[],"defaultTarget":{"mode":"all"},)"
            R"("realtimeTextEnabled":false})");
}

TEST_F(AccessFlowTest, DevicesNeedTheTransferGrantAndNoArguments) {
  EXPECT_EQ(devices("{}"), "error: " + std::string(kAccessDenied));
  Config settings = access_config_with_no_grants();
  settings.permissions.transfer = true;
  save(settings);
  // The transfer grant is saved first; without it the call could end in the denial checked above
  // and never show the argument error.
  for (std::string_view arguments : {R"({"target":{"mode":"all"}})", "[]"})
    EXPECT_EQ(devices(arguments), "error: list_devices takes no arguments") << arguments;
}

}  // namespace
}  // namespace tova::automation
