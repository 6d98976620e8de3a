// Live text between a host and a member, each with its own record store: the member's requests
// go through the hub's request handler and the wire's JSON form, as the network would carry them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/json_record.h"
#include "lan_sync/commands.h"
#include "lan_sync/codes.h"
#include "lan_sync/data/live/commands.h"
#include "lan_sync/data/live/snapshot.h"
#include "lan_sync/data/live/sync_thread.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/lan_status.h"
#include "live_store.h"
#include "storage/config_dir.h"
#include "support/scratch.h"
#include "../../session/session_fixture.h"

namespace tova::lan_sync::live_pair_tests {
namespace {

// Two fixed ids of equal length that differ in their first letter, so a mixed-up sender or
// recipient shows at once in a failed comparison.
const std::string kHost = "h0000000000000000000000000000000";
const std::string kMember = "m0000000000000000000000000000000";

// One device: its LAN state with a running session, its store and its live-text thread's state.
struct Device {
  // The endpoint decides which role the device plays: the host is given the room itself, the
  // member only a function that sends a request and returns the answer.
  Device(const std::filesystem::path& config, const std::string& peer, LiveTextEndpoint endpoint)
      : lan(new_lan_sync_state(config, "Desk", lan_session_steps(nullptr))), poll(clock().monotonic()) {
    auto handle = std::make_shared<session_testing::FakeSessionHandle>();
    live = new_live_text_state(nullptr, std::move(endpoint));
    // The session handle and the thread context below share this one object, so a text sent
    // through lan and a text brought in by a poll end up in the same state that shown() reads.
    handle->shared()->live_text = live;
    lan->session->handle = handle;
    lan->status->status.local_peer_id = peer;
    // No connection procedure runs here, so the id and the connected state are written by hand.
    lan->status->status.state = std::string(kLanStateConnected);
    context.local_peer_id = peer;
    context.database_path = store.database_path();
    context.live = live;
    context.storage = store.state();
    // This is the same status object as in lan, which is why a poll that ends the session is
    // visible to later sends and status snapshots.
    context.status = lan->status;
  }
  LivePollOutcome poll_once() { return poll_live_text_once(context, poll); }
  // A failed read and an empty live text both come back as nullopt, so a test that needs a text
  // has to check for a value before it uses the fields.
  std::optional<LiveTextSnapshot> shown() {
    auto read = read_live_text(*live);
    return read ? *read : std::nullopt;
  }

  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<LiveTextState> live;
  live_testing::LiveStore store;
  LiveTextThreadContext context;
  LiveTextPollState poll;
  LiveTextSendState automation;
};

class LiveTextPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override outlives the fixture object unless it is taken back, so TearDown resets it
    // along with the live text environment.
    set_config_dir_override(config_.path());
    LiveTextSettings save;
    save.save_received_text = true;
    // The settings come from this function, with saving of received text switched on; the
    // history_saved and paste_count checks depend on it.
    set_live_text_environment(LiveTextEnvironment{[save]() -> Result<LiveTextSettings> { return save; }, {}});

    room_ = std::make_shared<SharedHubRoom>();
    room_->room = new_hub_room(kHost, "Host desk", 5);
    // The member is put into the room directly instead of joining. Its name here is the one the
    // host later shows as the source of the text.
    insert_room_member(room_->room, kMember, "Member laptop");
    hub_.room = room_;
    hub_.stop = std::make_shared<std::atomic<bool>>(false);

    host_ = std::make_unique<Device>(config_.path() / "host", kHost, LiveTextEndpoint{room_, {}});
    // The function captures the fixture and uses hub_, which is declared before member_ and
    // therefore outlives it. Each request is answered within the call, so no test has to wait for
    // a network or a second thread.
    member_ = std::make_unique<Device>(config_.path() / "member", kMember,
                                       LiveTextEndpoint{nullptr, [this](const Request& request) -> Result<Response> {
                                         // Through the JSON form both ways, as the wire carries it.
                                         auto sent = json::decode_text<Request>(json::encode_text(request));
                                         if (!sent) return err(std::string(kSyncInvalidData));
                                         // The handler sees only the decoded copy, so a field lost
                                         // by the JSON form would be missing here too.
                                         const Response answer = answer_member_request(hub_, std::move(sent).value());
                                         auto received = json::decode_text<Response>(json::encode_text(answer));
                                         if (!received) return err(std::string(kSyncInvalidResponse));
                                         return std::move(received).value();
                                       }});
  }
  void TearDown() override {
    set_live_text_environment({});
    set_config_dir_override(std::nullopt);
  }
  // The sender's id is taken from its own context and the recipient list holds exactly one peer,
  // so the direction of a text depends only on the two arguments.
  Status<> send(Device& from, const std::string& text, const std::string& to) {
    return update_lan_live_text(*from.lan, from.automation,
                                LiveTextUpdate{from.context.local_peer_id, text, {to}, 1, true, std::nullopt});
  }

  tova::testing::ScratchDir config_;
  std::shared_ptr<SharedHubRoom> room_;
  HubHandlerContext hub_;
  std::unique_ptr<Device> host_;
  std::unique_ptr<Device> member_;
};

// The steps build on each other: the member's text must reach the host before the counts are
// compared, and the host's answer goes out only after that.
TEST_F(LiveTextPairTest, TextsCrossBothWaysAndLandInEachHistoryOnce) {
  ASSERT_TRUE(send(*member_, "from the laptop", kHost));
  ASSERT_EQ(member_->shown()->text, "from the laptop");
  ASSERT_EQ(member_->poll_once(), LivePollOutcome::Polled);
  EXPECT_EQ(member_->shown()->text, "from the laptop");  // its own text is never polled back

  ASSERT_EQ(host_->poll_once(), LivePollOutcome::Polled);
  auto at_host = host_->shown();
  ASSERT_TRUE(at_host);
  EXPECT_EQ(at_host->text, "from the laptop");
  // Both devices are constructed with the name Desk, so this name can only come from the member's
  // entry in the room.
  EXPECT_EQ(at_host->source_name, "Member laptop");
  EXPECT_TRUE(at_host->history_saved);
  EXPECT_EQ(host_->store.paste_count(), 1);
  // The sender's history stays empty: the text was saved by the device that received it and not by
  // the one that wrote it.
  EXPECT_EQ(member_->store.paste_count(), 0);

  ASSERT_TRUE(send(*host_, "answer from the desk", kMember));
  ASSERT_EQ(member_->poll_once(), LivePollOutcome::Polled);
  auto at_member = member_->shown();
  ASSERT_TRUE(at_member);
  EXPECT_EQ(at_member->text, "answer from the desk");
  EXPECT_EQ(at_member->source_peer_id, kHost);
  EXPECT_TRUE(at_member->history_saved);
  EXPECT_EQ(member_->store.paste_count(), 1);

  // The same words again: a new version, the same history item.
  ASSERT_TRUE(send(*host_, "answer from the desk ", kMember));
  ASSERT_EQ(member_->poll_once(), LivePollOutcome::Polled);
  // The trailing space makes this text differ from the previous one, so seeing it proves that the
  // second version arrived, while the count of 1 below proves that no second item was added.
  EXPECT_EQ(member_->shown()->text, "answer from the desk ");
  EXPECT_EQ(member_->store.paste_count(), 1);
  // The cursor has caught up with the newest version in the room, which is the starting point for
  // the empty poll below.
  EXPECT_EQ(member_->poll.live_cursor, room_->room.live_text_version);

  // Nothing new: the member's poll brings nothing and changes nothing.
  const auto before = member_->shown();
  // The outcome is Polled with or without a new text, so only comparing the whole snapshot shows
  // that nothing changed.
  ASSERT_EQ(member_->poll_once(), LivePollOutcome::Polled);
  EXPECT_EQ(member_->shown(), before);
  EXPECT_FALSE(member_->live->stopped());
  EXPECT_FALSE(host_->live->stopped());
}

TEST_F(LiveTextPairTest, AMemberTheHostForgotEndsItsSession) {
  // The member is not told about the removal; it learns of it from the answer to its next request.
  room_->room.members.erase(kMember);
  ASSERT_EQ(member_->poll_once(), LivePollOutcome::SessionEnded);
  const LanSyncStatus status = lan_sync_status_snapshot(*member_->lan->status);
  EXPECT_EQ(status.state, "disconnected");
  EXPECT_EQ(status.error, std::string(kSyncSessionExpired));
  // After the poll has marked the session as ended, a send fails with the not-running code and not
  // with the expiry code that the status holds.
  EXPECT_EQ(send(*member_, "late", kHost).error(), kSyncNotRunning);
}

}  // namespace
}  // namespace tova::lan_sync::live_pair_tests
