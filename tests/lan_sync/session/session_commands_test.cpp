/*
 * Checks the start, join, stop and settings commands as the UI calls them, with JSON arguments
 * through the dispatcher. A fake host step records each start request and puts a fake running
 * session in place. Arguments are read first, then values and session state are checked, and each
 * stage refuses with its own text, which tells the tests how far a call got.
 */
#include "lan_sync/session/session_commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lan_sync/session/session_fixture.h"
#include "lan_sync/session/start_join.h"

namespace tova::lan_sync::session_testing {
namespace {

class SessionCommandsTest : public LanCommandTest {
 protected:
  // The base SetUp must come first: it creates the LAN and discovery states that start_runtime
  // fills and start_commands hands to the dispatcher.
  void SetUp() override {
    LanCommandTest::SetUp();
    start_runtime();
    start_commands(register_lan_session_commands);
    session_steps_->on_host = [this](const StartSyncHostRequest& request) -> Result<LanSyncStatus> {
      hub_requests_.push_back(request);
      run_session(kLanStateHosting);
      return status();
    };
  }
  // Stays empty as long as no start has reached the host step, which is how the tests prove that a
  // refusal came earlier.
  std::vector<StartSyncHostRequest> hub_requests_;
};

// The outgoing invitation serves as a witness: it must still be "sending" after each call. Among
// the intervals, 4294967296 is one more than an unsigned 32-bit number can hold. A start needs a
// complete scope, so one with just "images" is unreadable.
TEST_F(SessionCommandsTest, UnreadableArgumentsChangeNothing) {
  add_invitation("out", kInvitationOutgoing, kInvitationSending);
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"start_lan_sync", R"({"deviceName":"Desk","intervalSeconds":-1})"},
      {"start_lan_sync", R"({"deviceName":"Desk","intervalSeconds":2.5})"},
      {"start_lan_sync", R"({"deviceName":"Desk","intervalSeconds":"5"})"},
      {"start_lan_sync", R"({"deviceName":"Desk","intervalSeconds":4294967296})"},
      {"start_lan_sync", R"({"intervalSeconds":5})"},
      {"start_lan_sync", R"({"deviceName":"Desk","intervalSeconds":5,"scope":{"images":true}})"},
      {"join_lan_sync", R"({"deviceName":"Desk"})"},
      {"join_lan_sync", R"({"deviceName":7,"invitation":"x"})"},
      {"stop_lan_sync", R"({"member":{"localPeerId":"x","fileSession":1,"confirmed":true,"reason":"done"}})"},
      {"stop_lan_sync", R"({"member":"x"})"},
      {"set_lan_sync_interval", R"({"intervalSeconds":7.5})"},
      {"set_lan_sync_interval", R"({"intervalSeconds":-3})"},
      {"set_lan_sync_interval", "{}"},
      {"set_lan_sync_scope", "{}"},
      {"set_lan_sync_scope", R"({"scope":{"images":1}})"},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name + " " + args);
    const std::string refused = refusal(name, args);
    EXPECT_NE(refused.find("invalid args"), std::string::npos) << refused;
    EXPECT_EQ(phase_of("out"), "sending");
    EXPECT_TRUE(hub_requests_.empty());
    EXPECT_TRUE(sent_events().empty());
  }
  // The text also names the type that was expected, so a caller can see which argument was wrong.
  EXPECT_NE(refusal("stop_lan_sync", R"({"member":"x"})").find("struct MemberDisconnect"), std::string::npos);
}

TEST_F(SessionCommandsTest, StartAnswersTheStatusObjectAndStopEndsIt) {
  auto started = call("start_lan_sync", R"({"deviceName":" Desk ","intervalSeconds":10,"scope":null})");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->get("state")->as_string(), "hosting");
  ASSERT_EQ(hub_requests_.size(), 1u);
  EXPECT_EQ(hub_requests_[0].device_name, "Desk");
  // A null scope counts as not given, and the start falls back to the default.
  EXPECT_EQ(hub_requests_[0].scope, default_start_scope());

  // A whole number like 4 is readable, so this refusal comes from the check of allowed intervals
  // and not from reading the arguments.
  EXPECT_EQ(refusal("set_lan_sync_interval", R"({"intervalSeconds":4})"), "SYNC_INVALID_INTERVAL");

  auto stopped = call("stop_lan_sync", R"({"member":null})");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->get("state")->as_string(), "stopped");
  // The stopped status keeps the peer id that the session had.
  EXPECT_EQ(stopped->get("localPeerId")->as_string(), kLocalPeer);
  EXPECT_EQ(refusal("set_lan_sync_interval", R"({"intervalSeconds":5})"), "SYNC_NOT_RUNNING");
  // Unlike a start, a scope change may be partial: even an empty object is readable, and what
  // refuses the call is that no session runs.
  EXPECT_EQ(refusal("set_lan_sync_scope", R"({"scope":{}})"), "SYNC_NOT_RUNNING");
}

// A member can also be written as an array with its fields in order: peer id, file session,
// confirmed. The expired-session code shows that the array was read and got as far as the session
// check, and the refusal leaves the host running.
TEST_F(SessionCommandsTest, MemberArrayFormReachesTheCheck) {
  run_session(kLanStateHosting);
  EXPECT_EQ(refusal("stop_lan_sync", R"({"member":[")" + kLocalPeer + R"(",1,true]})"), "SYNC_SESSION_EXPIRED");
  EXPECT_EQ(status().state, "hosting");
}

TEST_F(SessionCommandsTest, AFailedTaskAnswersTaskFailed) {
  // Replaces the host step from SetUp with one that throws; the exception must come back as an
  // answer to the caller. If the second call reached this step again, it would answer
  // SYNC_TASK_FAILED once more.
  session_steps_->on_host = [](const StartSyncHostRequest&) -> Result<LanSyncStatus> {
    throw std::runtime_error("hub broke");
  };
  EXPECT_EQ(refusal("start_lan_sync", R"({"deviceName":"Desk","intervalSeconds":5})"), "SYNC_TASK_FAILED");
  // The locks it held are poisoned: later session changes refuse.
  EXPECT_EQ(refusal("start_lan_sync", R"({"deviceName":"Desk","intervalSeconds":5})"), "SYNC_STATE_UNAVAILABLE");
}

}  // namespace
}  // namespace tova::lan_sync::session_testing
