// fill_text and send_text end to end over a scripted LAN session: the result and the editor input
// for each tool, realtime switch and update outcome; repeated and reused request ids; the default
// target from the saved targets; and the refusals that must leave everything as it was.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/audit/audit.h"
#include "automation/codes.h"
#include "automation/config/files.h"
#include "automation/config/load.h"
#include "automation/config/model.h"
#include "automation/state/lock.h"
#include "automation/tools/device_call.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/device_twin.h"
#include "automation/tools/ledger.h"
#include "automation/tools/permission.h"
#include "automation/tools/transfer_input.h"
#include "automation/tools/text_settings.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

constexpr std::string_view kTextToolBlank = "Provide non-empty text up to 4 MiB; AI cannot clear the transfer editor";
constexpr std::string_view kTextToolSubmitted = "Submitted to the connection; recipient read/delivery is not confirmed";
constexpr std::string_view kTextToolFailed =
    "Submission failed or is unconfirmed; check the receiving device before creating a new request";
constexpr std::string_view kTextToolFilled = "Text is in the editor and has not been sent";
constexpr std::int64_t kTextToolNow = 1'790'000'000'000;

json::Value text_tool_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

class TextToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tova::set_clock(clock_);
    set_config_dir_override(config_.path());
    save(text_call_settings(false));
    states_.manage(automation_);
    // Loaded once here, so the call's load finds the same folder and keeps what a test seeds.
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked.ok());
    ASSERT_TRUE(load_automation_settings(locked.value()).ok());
    locked.value().release();
    twin_->host("self", {"pa"});
    listener_ = tova::events().add_listener([this](std::string_view name, const json::Value& payload,
                                                   std::string_view target) {
      if (name != kDeviceTransferInputEvent) return;
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::string(target) + " " + json::to_compact(payload));
    });
  }
  void TearDown() override {
    tova::events().remove_listener(listener_);
    set_config_dir_override(std::nullopt);
    tova::set_clock(nullptr);
  }

  // Saves the settings and drops the cached copy, as a save from the settings window does.
  void save(const Config& config) {
    ASSERT_TRUE(write_automation_config(config, config_.path()).ok());
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked.ok());
    if (locked.value().fields().settings) locked.value().fields().settings = config;
  }

  Result<json::Value> call(std::string_view tool, std::string_view arguments) {
    const json::Value args = text_tool_json(arguments);
    const DeviceToolCall device_call{AppHandle{&states_, nullptr}, automation_, nullptr, twin_,
                                     request_fingerprint(tool, args)};
    return run_text_tool(device_call, tool, args);
  }
  std::string call_text(std::string_view tool, std::string_view arguments) {
    auto r = call(tool, arguments);
    return r.ok() ? json::to_compact(r.value()) : "error: " + r.error();
  }

  std::vector<std::string> input_events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::optional<DeviceTransferInput> pending_input() {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked.ok());
    return locked.ok() ? locked.value().fields().device_input : std::nullopt;
  }
  std::optional<DeviceTargets> saved_targets() {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked.ok());
    return locked.ok() ? locked.value().fields().device_targets : std::nullopt;
  }
  void save_targets(std::optional<DeviceTargets> targets) {
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked.ok());
    locked.value().fields().device_targets = std::move(targets);
  }
  std::size_t recorded_requests() {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked.ok());
    return locked.ok() ? request_tables_of(locked.value().fields()).transfers.requests.size() : 0;
  }

  tova::testing::ScratchDir config_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kTextToolNow);
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  StateRegistry states_;
  std::shared_ptr<tova::testing::DeviceTwin> twin_ = std::make_shared<tova::testing::DeviceTwin>();
  int listener_ = 0;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(TextToolFixture, ResultAndInputFollowToolRealtimeAndUpdateOutcome) {
  using Answer = std::optional<Result<std::optional<std::uint64_t>>>;
  struct Case {
    const char* tool;
    bool realtime;
    Answer answer;  // none: the twin echoes the version
    bool updates;
    std::string status;
    std::string_view message;
    std::string error;          // JSON
    std::string submitted;  // the input's "submitted","submittedAt","liveVersion","error"; {live}: the version sent
  };
  const std::string now = std::to_string(kTextToolNow);
  const std::vector<Case> cases = {
      {"fill_text", false, std::nullopt, false, "filled", kTextToolFilled, "null",
       R"("submitted":false,"submittedAt":null,"liveVersion":null,"error":null)"},
      {"fill_text", false, Answer(err(std::string("SYNC_NOT_RUNNING"))), false, "filled", kTextToolFilled, "null",
       R"("submitted":false,"submittedAt":null,"liveVersion":null,"error":null)"},
      {"fill_text", true, Answer(std::optional<std::uint64_t>(77)), true, "submitted", kTextToolSubmitted, "null",
       R"("submitted":true,"submittedAt":)" + now + R"(,"liveVersion":77,"error":null)"},
      {"fill_text", true, Answer(err(std::string("SYNC_STOPPED"))), true, "failed", kTextToolFailed,
       R"("SYNC_STOPPED")", R"("submitted":false,"submittedAt":null,"liveVersion":null,"error":"SYNC_STOPPED")"},
      {"send_text", false, Answer(std::optional<std::uint64_t>()), true, "submitted", kTextToolSubmitted, "null",
       R"("submitted":true,"submittedAt":)" + now + R"(,"liveVersion":null,"error":null)"},
      {"send_text", false, Answer(err(std::string("SYNC_INVALID_RESPONSE"))), true, "failed", kTextToolFailed,
       R"("SYNC_INVALID_RESPONSE")",
       R"("submitted":false,"submittedAt":null,"liveVersion":null,"error":"SYNC_INVALID_RESPONSE")"},
      {"send_text", true, std::nullopt, true, "submitted", kTextToolSubmitted, "null",
       R"("submitted":true,"submittedAt":)" + now + R"(,"liveVersion":{live},"error":null)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.realtime ? " realtime on " : " realtime off ") + c.status);
    save(text_call_settings(c.realtime));
    if (c.answer) twin_->queue_live_text_answer(*c.answer);
    const std::size_t live_before = twin_->live_text_calls().size();
    const std::size_t events_before = input_events().size();
    const std::uint64_t version_before = automation_->automation_version;
    const std::uint64_t live_version_before = automation_->last_timestamp_ms;
    const std::string id = "case-" + std::to_string(++n);

    const std::string result = call_text(c.tool, R"({"requestId":")" + id + R"(","text":" hi\n"})");
    EXPECT_EQ(result, R"({"requestId":")" + id + R"(","status":")" + c.status + R"(","targets":["pa"],)" +
                          R"("realtimeTextEnabled":)" + (c.realtime ? "true" : "false") + R"(,"error":)" + c.error +
                          R"(,"message":")" + std::string(c.message) + R"("})");

    // Versions rise whether or not an update is made; the update carries the new live version.
    const std::uint64_t live_version = automation_->last_timestamp_ms;
    EXPECT_GT(live_version, live_version_before);
    EXPECT_EQ(automation_->automation_version, version_before + 1);
    const auto live = twin_->live_text_calls();
    ASSERT_EQ(live.size(), live_before + (c.updates ? 1 : 0));
    if (c.updates) {
      EXPECT_EQ(live.back().text, " hi\n");  // never trimmed
      EXPECT_EQ(live.back().device_ids, std::vector<std::string>{"pa"});
      EXPECT_EQ(live.back().version, live_version);
    } else {
      // An unused answer would leak into the next case.
      if (c.answer) (void)twin_->apply_live_text("self", "drain", {}, 1);
    }

    std::string submitted = c.submitted;
    if (const auto at = submitted.find("{live}"); at != std::string::npos)
      submitted.replace(at, 6, std::to_string(live_version));
    const std::string input = R"({"version":)" + std::to_string(version_before + 1) +
                              R"(,"localPeerId":"self","targets":["pa"],"target":{"mode":"all"},"text":" hi\n",)" +
                              submitted + "}";
    const auto events = input_events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back(), "main " + input);
    ASSERT_TRUE(pending_input().has_value());
    EXPECT_EQ(json::to_compact(serialize_device_transfer_input(*pending_input())), input);
  }
}

TEST_F(TextToolFixture, SecondFillReplacesTheFirstWithHigherVersions) {
  ASSERT_EQ(call_text("fill_text", R"({"requestId":"one","text":"first"})").substr(0, 5), "{\"req");
  const DeviceTransferInput first = *pending_input();
  const std::uint64_t first_live = automation_->last_timestamp_ms;
  // The clock stands still: the live version still rises by one.
  ASSERT_EQ(call_text("fill_text", R"({"requestId":"two","text":"second"})").substr(0, 5), "{\"req");
  const DeviceTransferInput second = *pending_input();
  EXPECT_EQ(second.version, first.version + 1);
  EXPECT_EQ(second.text, "second");
  EXPECT_EQ(automation_->last_timestamp_ms, first_live + 1);
  const auto events = input_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("\"text\":\"first\""), std::string::npos);
  EXPECT_NE(events[1].find("\"text\":\"second\""), std::string::npos);
}

TEST_F(TextToolFixture, RepeatedRequestReplaysWithoutAnotherUpdate) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
  };
  for (const Case& c : {Case{"succeeded", std::nullopt}, Case{"failed", std::string("SYNC_NOT_RUNNING")}}) {
    SCOPED_TRACE(c.name);
    if (c.failure) twin_->queue_live_text_answer(err(*c.failure));
    const std::string args = std::string(R"({"requestId":"again-)") + c.name + R"(","text":"x"})";
    const std::size_t live_before = twin_->live_text_calls().size();
    const std::size_t events_before = input_events().size();
    const std::string first = call_text("send_text", args);
    EXPECT_EQ(first.find("error: "), std::string::npos) << first;
    const std::uint64_t version = automation_->automation_version;
    EXPECT_EQ(call_text("send_text", args), first);
    EXPECT_EQ(twin_->live_text_calls().size(), live_before + 1);
    EXPECT_EQ(input_events().size(), events_before + 1);
    EXPECT_EQ(automation_->automation_version, version);
  }
  // The same id with other arguments, or from the other tool, is refused and sends nothing.
  const std::size_t live_before = twin_->live_text_calls().size();
  EXPECT_EQ(call_text("send_text", R"({"requestId":"again-succeeded","text":"y"})"),
            "error: requestId was already used with different arguments");
  EXPECT_EQ(call_text("fill_text", R"({"requestId":"again-succeeded","text":"x"})"),
            "error: requestId was already used with different arguments");
  EXPECT_EQ(twin_->live_text_calls().size(), live_before);
}

TEST_F(TextToolFixture, DefaultTargetComesFromTheSavedTargets) {
  const Target only_pb{Target::Selected{{"pb"}}};
  const Target gone{Target::Selected{{"gone"}}};
  struct Case {
    const char* name;
    std::vector<std::string> peers;
    std::optional<DeviceTargets> saved;
    std::string target;  // the call's target member, or empty
    std::string answer_targets;  // the result's "targets", or the error
    std::string input_target;
  };
  const std::vector<Case> cases = {
      {"one other device overrides a saved selection", {"pa"}, DeviceTargets{"self", only_pb, 4}, "", R"(["pa"])",
       R"({"mode":"all"})"},
      {"saved selection of this session", {"pa", "pb"}, DeviceTargets{"self", only_pb, 4}, "", R"(["pb"])",
       R"({"mode":"selected","deviceIds":["pb"]})"},
      {"selection of another session", {"pa", "pb"}, DeviceTargets{"old", only_pb, 4}, "", R"(["pa","pb"])",
       R"({"mode":"all"})"},
      {"nothing saved", {"pa", "pb"}, std::nullopt, "", R"(["pa","pb"])", R"({"mode":"all"})"},
      {"null target", {"pa", "pb"}, DeviceTargets{"self", only_pb, 4}, R"(,"target":null)", R"(["pb"])",
       R"({"mode":"selected","deviceIds":["pb"]})"},
      {"explicit target wins", {"pa", "pb"}, DeviceTargets{"self", only_pb, 4}, R"(,"target":{"mode":"all"})",
       R"(["pa","pb"])", R"({"mode":"all"})"},
      {"saved devices all gone", {"pa", "pb"}, DeviceTargets{"self", gone, 4}, "",
       "error: Select at least one currently connected device ID; never fall back to all devices", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    twin_->host("self", c.peers);
    save_targets(c.saved);
    const std::string result =
        call_text("send_text", R"({"requestId":"t)" + std::to_string(++n) + R"(","text":"x")" + c.target + "}");
    if (c.input_target.empty()) {
      EXPECT_EQ(result, c.answer_targets);
      EXPECT_EQ(saved_targets(), c.saved);  // a refusal changes nothing
      continue;
    }
    EXPECT_NE(result.find(R"("targets":)" + c.answer_targets), std::string::npos) << result;
    EXPECT_EQ(json::to_compact(json::encode(pending_input()->target)), c.input_target);
    ASSERT_TRUE(saved_targets().has_value());
    EXPECT_EQ(json::to_compact(json::encode(saved_targets()->target)), c.input_target);
    EXPECT_EQ(saved_targets()->revision, c.saved ? 4u : 0u);
    EXPECT_EQ(saved_targets()->local_peer_id, "self");
  }
}

TEST_F(TextToolFixture, RefusalsSendWriteAndEmitNothing) {
  std::string big(4'194'304, 'a');
  struct Case {
    const char* name;
    std::string tool;
    std::string arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty text", "send_text", R"({"requestId":"a","text":""})", std::string(kTextToolBlank)},
      {"spaces and line breaks", "fill_text", R"({"requestId":"a","text":" \n\t\r\n "})", std::string(kTextToolBlank)},
      {"unicode white space", "send_text", "{\"requestId\":\"a\",\"text\":\"\\u3000\\u2028\\u00a0\\u2003\\u0085\"}",
       std::string(kTextToolBlank)},
      {"one byte over 4 MiB", "send_text", R"({"requestId":"a","text":")" + big + R"(b"})", std::string(kTextToolBlank)},
      {"bad request id", "send_text", R"({"requestId":"a_b","text":"x"})", "SYNC_INVALID_DATA"},
      {"too long request id", "send_text", R"({"requestId":")" + std::string(49, 'r') + R"(","text":"x"})",
       "requestId must be at most 48 ASCII letters, digits or hyphens"},
      {"unknown device", "send_text", R"({"requestId":"a","text":"x","target":{"mode":"selected","deviceIds":["zz"]}})",
       "Select at least one currently connected device ID; never fall back to all devices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t version = automation_->automation_version;
    EXPECT_EQ(call_text(c.tool, c.arguments), "error: " + c.error);
    EXPECT_EQ(automation_->automation_version, version);
  }

  twin_->stop();
  EXPECT_EQ(call_text("send_text", R"({"requestId":"a","text":"x"})"),
            "error: No active device connection; connect devices in Tovaline first");
  twin_->host("self", {"pa"});

  Config denied = text_call_settings(true);
  denied.permissions.transfer = false;
  save(denied);
  EXPECT_EQ(call_text("fill_text", R"({"requestId":"a","text":"x"})"), "error: " + std::string(kToolPermissionDenied));
  save(text_call_settings(false));

  automation_->send_lock.mark_poisoned();
  EXPECT_EQ(call_text("fill_text", R"({"requestId":"a","text":"x"})"), "error: TRANSFER_STATE_UNAVAILABLE");

  EXPECT_TRUE(twin_->live_text_calls().empty());
  EXPECT_TRUE(input_events().empty());
  EXPECT_FALSE(pending_input().has_value());
  EXPECT_FALSE(saved_targets().has_value());
  EXPECT_EQ(recorded_requests(), 0u);
}

TEST_F(TextToolFixture, TextOfExactlyFourMebibytesIsSentWhole) {
  const std::string big(4'194'304, 'z');
  EXPECT_NE(call_text("send_text", R"({"requestId":"big","text":")" + big + R"("})").find(R"("status":"submitted")"),
            std::string::npos);
  ASSERT_EQ(twin_->live_text_calls().size(), 1u);
  EXPECT_EQ(twin_->live_text_calls().front().text.size(), big.size());
}

}  // namespace
}  // namespace tova::automation
