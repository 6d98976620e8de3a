/*
 * Runs the live-text commands against a fake session, first as plain functions and at the end
 * through the command dispatcher with JSON arguments. The fixture installs a test clock and a
 * scratch config folder; a test then calls host_room or join_as_member to place a session in the
 * LAN state, and until it does the commands answer kSyncNotRunning. Hosting sends an update into
 * an in-memory room, while joining hands it to a callback that records the request and returns a
 * scripted answer. Results are read back from the live-text slot, the room's inboxes and version
 * counter, and the returned error codes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/runtime.h"
#include "lan_sync/commands.h"
#include "lan_sync/codes.h"
#include "lan_sync/data/live/commands.h"
#include "lan_sync/hub/live_text.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/status/lan_status.h"
#include "storage/config_dir.h"
#include "support/dispatch.h"
#include "support/scratch.h"
#include "../../session/session_fixture.h"

namespace tova::lan_sync::live_command_tests {
namespace {

using session_testing::FakeSessionHandle;

const std::string kHost = "h0000000000000000000000000000000";
const std::string kA = "a0000000000000000000000000000000";
const std::string kB = "b0000000000000000000000000000000";

// The automation's side as a test sets it: the defaults until `settings` is given.
struct TestSendState : LiveTextSendState {
  // Gets the state itself, so that a test can change the automation generation in the middle of a
  // load.
  std::function<Result<AutomationTransferSettings>(LiveTextSendState& state)> settings;
  Result<AutomationTransferSettings> load_transfer_settings() override {
    // An empty function means the base class defaults, so assigning nullptr to `settings` later in
    // a test brings them back.
    return settings ? settings(*this) : LiveTextSendState::load_transfer_settings();
  }
};

class LiveTextCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and the config folder override are global, so TearDown has to withdraw both or
    // they would leak into the next test.
    set_clock(clock_);
    set_config_dir_override(config_.path());
    lan_ = new_lan_sync_state(config_.path(), "Desk", test_session_steps());
  }
  void TearDown() override {
    // Only tests that use call() have a runtime. It is shut down first, before the clock and the
    // folder that its commands work with are withdrawn.
    if (runtime_) runtime_->shutdown();
    set_config_dir_override(std::nullopt);
    set_clock(nullptr);
  }

  // A running session of `peer` whose live text goes through `endpoint`.
  std::shared_ptr<FakeSessionHandle> run_session(const std::string& peer, LiveTextEndpoint endpoint) {
    auto handle = std::make_shared<FakeSessionHandle>();
    // Each call replaces both the live state and the handle, so a test gets a fresh session with
    // an empty slot and clear stop flags by calling again. The fixture and the handle share live_,
    // which lets a test set flags that the commands then see.
    live_ = new_live_text_state(nullptr, std::move(endpoint));
    handle->shared()->live_text = live_;
    lan_->session->handle = handle;
    // This is the only place where the peer id is recorded, so it is what a command's local peer
    // id is matched against: asking for kA while the session runs as kHost gives
    // kSyncSessionExpired.
    lan_->status->status.local_peer_id = peer;
    lan_->status->status.state = std::string(kLanStateHosting);
    return handle;
  }
  // This device hosts a room with the members A and B.
  void host_room() {
    room_ = std::make_shared<SharedHubRoom>();
    room_->room = new_hub_room(kHost, "Host", 5);
    insert_room_member(room_->room, kA, "Laptop A");
    insert_room_member(room_->room, kB, "Laptop B");
    // A room with an empty sender makes this device the host; join_as_member does the reverse,
    // with no room and a sender.
    run_session(kHost, LiveTextEndpoint{room_, {}});
  }
  // This device is member A of a host that answers with `answer`.
  void join_as_member(std::function<Result<Response>(const Request&)> answer) {
    run_session(kA, LiveTextEndpoint{nullptr, [this, answer](const Request& request) {
                                       // Requests pile up over the whole test, also across
                                       // repeated joins, since nothing clears sent_.
                                       sent_.push_back(request);
                                       return answer(request);
                                     }});
  }
  // An empty result stands for an empty slot; a read that fails also returns empty, but records a
  // test failure.
  std::optional<LiveTextSnapshot> slot() {
    auto read = read_live_text(*live_);
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }
  // The sender is fixed to kHost, so this helper fits tests that called host_room. The default
  // revision is 9 because 0 is refused.
  Status<> update(const std::string& text, std::uint64_t revision = 9, bool manual = false,
                  std::optional<std::uint64_t> automation_version = std::nullopt,
                  std::vector<std::string> targets = {kA}) {
    return update_lan_live_text(*lan_, automation_,
                                LiveTextUpdate{kHost, text, std::move(targets), revision, manual, automation_version});
  }

  CommandResult call(const std::string& name, const std::string& args) {
    // Built at the first call only, so tests that call the functions directly start no runtime.
    // The registries hold shared pointers, which is why a session started after the first call is
    // still seen by later ones.
    if (!dispatcher_) {
      states_.manage<LanSyncState>(lan_);
      // Registered under the base type, the one the commands ask for, while the object behind it
      // is the test's subclass.
      states_.manage<LiveTextSendState>(automation_ptr_);
      register_lan_live_text_commands(commands_);
      runtime_ = std::make_unique<Runtime>(2);
      dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
    }
    auto body = json::parse(args);
    // Arguments that don't parse fail the test but don't end it; the command then runs with a
    // default JSON value.
    EXPECT_TRUE(body) << args;
    return testing::call_and_wait(*dispatcher_, name, body ? std::move(body).value() : json::Value());
  }

  // The start time shows up in expected values, such as the revision 1'000'001 and the receivedAt
  // of 1000000.
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(1'000'000);
  tova::testing::ScratchDir config_;
  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<LiveTextState> live_;
  std::shared_ptr<SharedHubRoom> room_;
  std::vector<Request> sent_;
  std::shared_ptr<TestSendState> automation_ptr_ = std::make_shared<TestSendState>();
  // Must stay below automation_ptr_: members are initialised in declaration order, and this one
  // dereferences the pointer.
  TestSendState& automation_ = *automation_ptr_;
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  // Declared last so that it is destroyed first, before the runtime and the two registries it was
  // built on.
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(LiveTextCommandTest, OnlyTheRunningSessionsOwnPeerIdReachesIt) {
  auto none = current_sync_session_for_peer(*lan_, kHost);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kSyncNotRunning);

  // An empty endpoint is enough here, because looking up a session sends nothing.
  auto handle = run_session(kHost, {});
  auto found = current_sync_session_for_peer(*lan_, kHost);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, live_);
  auto earlier = current_sync_session_for_peer(*lan_, kA);
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error(), kSyncSessionExpired);

  // A session has two stop flags, this one on the handle and `stop` on the live state. Either one
  // alone makes the lookup answer kSyncNotRunning, so each is tried on a session of its own.
  handle->set_stop_flag();
  auto stopping = current_sync_session_for_peer(*lan_, kHost);
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error(), kSyncNotRunning);

  run_session(kHost, {});
  live_->stop->store(true);
  EXPECT_EQ(current_sync_session_for_peer(*lan_, kHost).error(), kSyncNotRunning);

  run_session(kHost, {});
  // The session is running and the peer matches, so the error can come only from the poisoned
  // mutex.
  lan_->session->mutex.mark_poisoned();
  EXPECT_EQ(current_sync_session_for_peer(*lan_, kHost).error(), kSyncStateUnavailable);
}

TEST_F(LiveTextCommandTest, TheHostPublishesIntoItsRoomAndShowsItsOwnText) {
  host_room();
  auto sent = apply_lan_live_text(*lan_, kHost, "typed", {kA}, 100);
  ASSERT_TRUE(sent) << sent.error();
  // The result is the room's version, not the revision that was passed in: revision 100 is the
  // first text of a new room and gets version 1.
  EXPECT_EQ(*sent, 1u);
  auto shown = slot();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "typed");
  EXPECT_EQ(shown->source_peer_id, kHost);
  EXPECT_FALSE(shown->history_saved);
  ASSERT_TRUE(room_->room.live_inboxes.contains(kA));
  EXPECT_EQ(room_->room.live_inboxes[kA][kHost]->text, "typed");

  // An update not above the last accepted one delivers nothing new and still succeeds.
  auto stale = apply_lan_live_text(*lan_, kHost, "older", {kA}, 50);
  ASSERT_TRUE(stale);
  // Revision 50 is below the accepted 100, so the answer repeats version 1, the one "typed"
  // received.
  EXPECT_EQ(*stale, 1u);
  EXPECT_EQ(slot()->text, "typed");

  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"no target", {}, std::string(kSyncTransferInvalidTarget)},
      {"repeated target", {kA, kA}, std::string(kSyncTransferInvalidTarget)},
      {"the sender itself", {kHost}, std::string(kSyncTransferInvalidTarget)},
      {"a device that left", {"c0000000000000000000000000000000"}, std::string(kSyncTransferTargetLeft)},
  };
  for (const Case& c : refused) {
    // Revision 200 is above the accepted 100, so a refusal here comes from the targets and not
    // from a stale revision.
    auto answer = apply_lan_live_text(*lan_, kHost, "new", c.targets, 200);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_EQ(slot()->text, "typed") << c.name;
  }
}

TEST_F(LiveTextCommandTest, TheTextSizeLimitHoldsAtItsEdge) {
  host_room();
  EXPECT_TRUE(apply_lan_live_text(*lan_, kHost, std::string(kMaxLiveTextBytes, 'x'), {kA}, 1));
  // The revision goes up to 2 so that only the extra byte can be the reason for the refusal.
  auto over = apply_lan_live_text(*lan_, kHost, std::string(kMaxLiveTextBytes + 1, 'x'), {kA}, 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kSyncInvalidData);
  auto zero = apply_lan_live_text(*lan_, kHost, "x", {kA}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), kSyncInvalidData);
  // Of the three updates only the one of exactly kMaxLiveTextBytes reached the room, which
  // therefore stands at version 1.
  EXPECT_EQ(room_->room.live_text_version, 1u);
}

TEST_F(LiveTextCommandTest, AMemberSendsTheUpdateAndNeedsTheHostsEcho) {
  // A valid echo is addressed to the asking member and holds a text whose source is that member.
  // Its version, 17, becomes both the result of the call and the version in the slot.
  Response echo;
  echo.peer_id = kA;
  echo.live_texts = {LiveText{17, "hello", kA, "Laptop A"}};
  join_as_member([&](const Request&) -> Result<Response> { return echo; });
  auto sent = apply_lan_live_text(*lan_, kA, "hello", {kB}, 1234);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 17u);
  ASSERT_EQ(sent_.size(), 1u);
  const auto* update = std::get_if<Request::LiveTextUpdate>(&sent_[0].message);
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, (Request::LiveTextUpdate{kA, 1234, {kB}, "hello"}));
  EXPECT_EQ(slot()->version, 17u);

  struct Case {
    const char* name;
    Result<Response> answer;
    std::string error;
  };
  // Each bad answer below differs from the good one in one respect: an error, a missing text, the
  // wrong source or the wrong addressee. A refusal by the hub and a transport error come back
  // unchanged, while the other three become kSyncInvalidResponse.
  Response refused;
  refused.peer_id = kA;
  refused.error = std::string(kSyncTransferTargetLeft);
  Response no_echo;
  no_echo.peer_id = kA;
  Response foreign_echo = echo;
  foreign_echo.live_texts[0].source_peer_id = kB;
  Response other_peer = echo;
  other_peer.peer_id = kB;
  const std::vector<Case> cases = {
      {"hub refusal", refused, std::string(kSyncTransferTargetLeft)},
      {"transport", err(std::string("SYNC_CONNECTION_CLOSED")), "SYNC_CONNECTION_CLOSED"},
      {"no echo", no_echo, std::string(kSyncInvalidResponse)},
      {"echo of another device", foreign_echo, std::string(kSyncInvalidResponse)},
      {"answer for another device", other_peer, std::string(kSyncInvalidResponse)},
  };
  for (const Case& c : cases) {
    // Joining again for each case gives it an empty slot, so a text found there afterwards would
    // have come from the bad answer.
    join_as_member([&](const Request&) { return c.answer; });
    auto answer = apply_lan_live_text(*lan_, kA, "x", {kB}, 5);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_FALSE(slot()) << c.name;
  }

  // A session stopped while its update travelled answers that it stopped.
  join_as_member([&](const Request&) -> Result<Response> {
    // Set inside the sender, after the request has gone out and before its answer is handled. The
    // echo is valid, so the stop alone decides the result.
    live_->stop->store(true);
    return echo;
  });
  EXPECT_EQ(apply_lan_live_text(*lan_, kA, "x", {kB}, 6).error(), kSyncStopped);
}

TEST_F(LiveTextCommandTest, UpdatesCarryIssuedVersionsThatAlwaysGrow) {
  host_room();
  ASSERT_TRUE(update("one"));
  ASSERT_TRUE(update("two"));  // same millisecond
  // The room sees an issued number, not the caller's revision 9. It is the clock's time, or one
  // more than the last number if that is higher: 1'000'000 for "one", then 1'000'001 for "two" in
  // the same millisecond.
  EXPECT_EQ(room_->room.live_sources[kHost].revision, 1'000'001u);
  EXPECT_EQ(automation_.last_timestamp_ms, 1'000'001u);
  clock_->set_now_ms(500);  // the clock went back
  ASSERT_TRUE(update("three"));
  // With the clock at 500 the last number still leads: 1'000'001 + 1. Taking the time alone would
  // make "three" look stale to the room, and it would be dropped.
  EXPECT_EQ(room_->room.live_sources[kHost].revision, 1'000'002u);
  EXPECT_EQ(slot()->text, "three");
}

TEST_F(LiveTextCommandTest, UpdateRefusalsComeBeforeAnythingIsSent) {
  host_room();
  struct Case {
    const char* name;
    std::function<Status<>()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"revision 0", [&] { return update("x", 0); }, std::string(kSyncInvalidData)},
      {"another generation", [&] { return update("x", 9, false, 1); }, std::string(kTransferInputChanged)},
  };
  for (const Case& c : cases) {
    auto answer = c.run();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  // Neither counter moved, so both refusals came before a number was issued and before the room
  // was touched.
  EXPECT_EQ(room_->room.live_text_version, 0u);
  EXPECT_EQ(automation_.last_timestamp_ms, 0u);

  // The generation is the one the settings load leaves.
  automation_.settings = [](LiveTextSendState& state) -> Result<AutomationTransferSettings> {
    state.automation_version = 1;
    return AutomationTransferSettings{false};
  };
  EXPECT_EQ(update("x", 9, false, 0).error(), kTransferInputChanged);
  EXPECT_EQ(update("x", 9, false, 1).error(), kTransferRealtimeDisabled);
  EXPECT_TRUE(update("x", 9, true, 1));
  EXPECT_EQ(room_->room.live_text_version, 1u);

  automation_.settings = [](LiveTextSendState&) -> Result<AutomationTransferSettings> {
    return err(std::string("automation settings unreadable"));
  };
  // A manual update skips the realtime check but still needs the settings to load, and the load's
  // error reaches the caller unchanged.
  EXPECT_EQ(update("x", 9, true, 1).error(), "automation settings unreadable");

  // Back to the default settings and the first generation, so that the poisoned locks are the only
  // thing left to refuse the update.
  automation_.settings = nullptr;
  automation_.automation_version = 0;
  automation_.mutex.mark_poisoned();
  EXPECT_EQ(update("x").error(), kTransferStateUnavailable);
  automation_.send_lock.mark_poisoned();
  EXPECT_EQ(update("x").error(), kTransferStateUnavailable);
  EXPECT_EQ(room_->room.live_text_version, 1u);
}

TEST_F(LiveTextCommandTest, TheCommandsAnswerAsTheWindowExpects) {
  auto no_session = call("get_lan_live_text", R"({"localPeerId":"x"})");
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().text(), kSyncNotRunning);

  host_room();
  // A session that has shown no text yet is not an error: the command succeeds with a JSON null.
  auto empty = call("get_lan_live_text", R"({"localPeerId":")" + kHost + R"("})");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->is_null());

  auto sent = call("update_lan_live_text", R"({"localPeerId":")" + kHost + R"(","text":"hi","targets":[")" + kA +
                                               R"("],"revision":3,"manual":false,"automationVersion":null})");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(sent->is_null());

  auto shown = call("get_lan_live_text", R"({"localPeerId":")" + kHost + R"("})");
  ASSERT_TRUE(shown);
  // Compared as a whole string, so a changed key name or key order fails too. The version is the
  // room's first, and receivedAt is the test clock's time.
  EXPECT_EQ(json::to_compact(*shown), R"({"version":1,"text":"hi","sourcePeerId":")" + kHost +
                                          R"(","sourceName":"Host","historySaved":false,"receivedAt":1000000})");

  // Leaves out manual and automationVersion, which the earlier call spelled out.
  auto zero = call("update_lan_live_text", R"({"localPeerId":")" + kHost + R"(","text":"hi","targets":[")" + kA +
                                               R"("],"revision":0})");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), kSyncInvalidData);

  // The session runs as kHost, so an id from another session counts as expired.
  auto expired = call("get_lan_live_text", R"({"localPeerId":")" + kA + R"("})");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), kSyncSessionExpired);
}

}  // namespace
}  // namespace tova::lan_sync::live_command_tests
