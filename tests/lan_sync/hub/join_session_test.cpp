/*
 * Tests a member's side of a LAN session from the join to the goodbye, against a host that lives
 * in memory. A join checks its inputs, sends the join request, checks the answer, sends the
 * sending rule and then starts a worker that exchanges with the host. The tests read the outcome
 * from the returned status, the session slot, the storage session cache and the list of requests
 * the host recorded. Session threads call the host while the test thread reads it, so its record
 * is guarded by a mutex. The last test runs the heartbeat loop alone on a test clock.
 */
#include "lan_sync/hub/join_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <thread>
#include <mutex>

#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/hub/member_worker.h"
#include "lan_sync/session/collecting_parts.h"
#include "lan_sync/session/session_fixture.h"
#include "lan_sync/session/session_runner.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/trust/invitation.h"
#include "storage/store.h"

namespace tova::lan_sync::session_testing {
namespace {

using namespace std::chrono_literals;

// Used for both the invitation and the hex key of a resume, which have to agree for the room to be
// recognised.
constexpr std::uint8_t kJoinSeed = 7;

// Spells out the 32 key bytes as 64 lower-case hex digits. A resume built with the invitation's
// seed is accepted and one built with the next seed is refused.
std::string join_group_key_hex(std::uint8_t seed) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < 32; ++i) {
    // The cast keeps the low eight bits. Seed 7 starts at 91, so the text begins "5b5c" and ends
    // with 122, "7a"; seed 8 starts at 104, "68".
    const auto byte = static_cast<std::uint8_t>(seed * 13 + i);
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// The invitation's host: answers the join kinds, the sending rule and a member's exchanges the
// way a room does, with faults a test sets.
class JoinTwinHost {
 public:
  Result<Response> handle(const Request& request) {
    // Held for the whole answer, so requests from different session threads are recorded and
    // answered one at a time.
    std::lock_guard lock(mutex_);
    // Recorded before any fault applies, so a request that fails on the way still shows up in
    // seen().
    kinds.emplace_back(sync_request_kind(request));
    requests.push_back(request);
    cv_.notify_all();
    // A transport error fails the call itself, whereas join_error travels inside an answer the
    // host did give. The join treats the two differently.
    if (transport_error) return err(*transport_error);
    const std::string_view kind = sync_request_kind(request);
    Response answer = room(kind == "set_sending_rule" ? sending_rule_cursor : 7);
    if (const auto* rule = std::get_if<Request::SetSendingRule>(&request.message)) {
      // Echoes the selection it was sent, which the member checks. tamper_rule runs after this and
      // can therefore spoil the echo.
      answer.scope.selection = rule->selection;
      if (tamper_rule) tamper_rule(answer);
      return answer;
    }
    if (kind == "join" || kind == "resume_join" || kind == "join_approved") {
      if (join_error) answer.error = *join_error;
      // Runs last, so a test can change any field of the finished answer, the error included.
      if (tamper_join) tamper_join(answer);
      return answer;
    }
    // The other kinds, such as exchange, heartbeat and leave, get the plain room answer with
    // cursor 7 and no error.
    return answer;
  }
  // Looks through all kinds recorded so far, so it returns at once if the request came before the
  // call. It gives false after 20 seconds.
  bool wait_for_kind(std::string_view kind) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); });
  }
  // Returns a copy made under the lock, since a running worker may add requests while the test
  // looks at the list.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return kinds;
  }
  std::vector<Request> sent() {
    std::lock_guard lock(mutex_);
    return requests;
  }

  // The settings from here on are written by tests without the lock, so they must be in place
  // before a join starts using this host.
  std::string member_peer = kLocalPeer;
  std::vector<PeerInfo> peers = {{kHostPeer, "Laptop"}, {kLocalPeer, "Desk"}};
  std::optional<std::string> transport_error;
  std::optional<std::string> join_error;
  std::function<void(Response&)> tamper_join;
  std::function<void(Response&)> tamper_rule;
  // Equals the join answer's cursor by default; any other value makes the member refuse the answer
  // to the sending rule.
  std::uint64_t sending_rule_cursor = 7;

 private:
  // Called from handle with the mutex already held, so it must not lock again.
  Response room(std::uint64_t cursor) {
    Response answer;
    answer.peer_id = member_peer;
    answer.coordinator_peer_id = kHostPeer;
    answer.cursor = cursor;
    answer.interval_seconds = 5;
    answer.scope = initial_lan_sync_scope(default_selection_rule());
    answer.peers = peers;
    return answer;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> kinds;
  std::vector<Request> requests;
};

class JoinSessionTest : public LanSessionTest {
 protected:
  void SetUp() override {
    LanSessionTest::SetUp();
    auto opened = open_storage(data_.path() / "data");
    ASSERT_TRUE(opened) << storage_error_display(opened.error());
    // Read before the storage is moved into the shared state on the next line, because opened no
    // longer owns it afterwards.
    database_path_ = *(*opened)->database_path();
    storage_ = std::make_shared<StorageState>(std::move(opened).value());
  }
  // A session left running is stopped before the base fixture goes. The result is ignored because
  // many tests have already stopped theirs or never started one.
  void TearDown() override {
    (void)stop_lan_session(*lan_);
    LanSessionTest::TearDown();
  }

  LanJoinInputs inputs() {
    LanJoinInputs in;
    in.lan = lan_;
    in.storage = storage_;
    in.device_name = "Desk";
    in.invitation = session_test_invitation(kJoinSeed);
    // Copies the current host pointer, so a test that puts a new host in host_ has to call
    // inputs() again to reach it. The address and key are ignored and nothing goes over a network.
    in.connect = [host = host_](const SyncPeerAddress&, const SyncKey&) -> HostRequestSender {
      return [host](const Request& r) { return host->handle(r); };
    };
    return in;
  }
  bool slot_empty() {
    PoisonLock lock(lan_->session->mutex);
    return !lan_->session->handle;
  }

  testing::ScratchDir data_;
  std::filesystem::path database_path_;
  std::shared_ptr<StorageState> storage_;
  std::shared_ptr<JoinTwinHost> host_ = std::make_shared<JoinTwinHost>();
};

TEST_F(JoinSessionTest, APlainJoinConnectsStartsTheWorkerAndAStopSaysGoodbye) {
  const auto live = record_live_text_starts(*session_steps_);
  // The steps are replaced before the join so that the test can check below that the session took
  // these very objects.
  session_steps_->sources = std::make_shared<const TransferChangeSources>();
  const auto parts = std::make_shared<const CountingParts>();
  session_steps_->parts = parts;
  session_steps_->follow_up = std::make_shared<const BareFollowUpSteps>();
  auto joined = run_lan_join_session(inputs());
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->state, kLanStateConnected);
  EXPECT_EQ(joined->local_peer_id, kLocalPeer);
  EXPECT_EQ(joined->coordinator_peer_id, kHostPeer);
  EXPECT_EQ(joined->interval_seconds, 5u);
  EXPECT_EQ(joined->invitation, session_test_invitation(kJoinSeed));
  EXPECT_EQ(joined->peers.size(), 2u);
  EXPECT_FALSE(joined->error);
  EXPECT_FALSE(slot_empty());
  // The member's live text goes to the host, through the session's own sender.
  ASSERT_EQ(live->contexts.size(), 1u);
  EXPECT_EQ(live->contexts[0].local_peer_id, kLocalPeer);
  EXPECT_EQ(live->contexts[0].lan, lan_);
  ASSERT_NE(live->contexts[0].live, nullptr);
  EXPECT_EQ(live->contexts[0].live->endpoint.room, nullptr);
  EXPECT_TRUE(live->contexts[0].live->endpoint.send);
  {
    PoisonLock lock(lan_->session->mutex);
    const auto running = std::dynamic_pointer_cast<LanSession>(lan_->session->handle->shared());
    // The slot holds a general handle; the cast shows that a real LanSession stands behind it
    // before its members are read.
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->transfer_sources, session_steps_->sources)
        << "the session prepares its transfers with what the LAN state's steps give";
    EXPECT_EQ(running->follow_up, session_steps_->follow_up)
        << "the session follows its exchanges with what the LAN state's steps give";
  }
  EXPECT_EQ(parts->opened.load(), 1) << "the storage session is opened with the steps' parts";
  // The worker exchanges at once, carrying the join answer's cursor.
  ASSERT_TRUE(host_->wait_for_kind("exchange"));
  const auto sent = host_->sent();
  EXPECT_EQ(host_->seen()[0], "join");
  EXPECT_EQ(host_->seen()[1], "set_sending_rule");
  // Only the first exchange is checked, because later ones carry higher sequence numbers. The wait
  // above guarantees that there is one.
  for (const Request& r : sent)
    if (const auto* e = std::get_if<Request::Exchange>(&r.message)) {
      EXPECT_EQ(e->cursor, 7u);
      EXPECT_EQ(e->sequence, 1u);
      break;
    }
  ASSERT_TRUE(stop_lan_session(*lan_));
  // Waits for the goodbye instead of looking once, so it does not matter whether it arrives before
  // or after the stop returns.
  EXPECT_TRUE(host_->wait_for_kind("leave"));
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(live->ended->load()) << "the stop joins the live-text thread";
}

// Each row sets one fault. A bad join answer is refused without a goodbye, but once the join was
// accepted, a failed sending rule must be followed by one leave. A timeout while connecting gets
// the SYNC_JOIN_CONNECT_FAILED prefix, while an authentication failure is passed on as it is.
TEST_F(JoinSessionTest, RefusedRepliesLeaveEverythingAsItWas) {
  struct Row {
    std::string name;
    std::function<void(JoinTwinHost&)> fault;
    std::string error;
    bool leave;  // the host accepted the member, so the join is undone
  };
  const std::vector<Row> rows = {
      {"interval 4", [](JoinTwinHost& h) { h.tamper_join = [](Response& a) { a.interval_seconds = 4; }; },
       std::string(kSyncInvalidResponse), false},
      {"coordinator is the member",
       [](JoinTwinHost& h) { h.tamper_join = [](Response& a) { a.coordinator_peer_id = a.peer_id; }; },
       std::string(kSyncInvalidResponse), false},
      {"peers without the host", [](JoinTwinHost& h) { h.peers = {{kLocalPeer, "Desk"}}; },
       std::string(kSyncInvalidResponse), false},
      {"the host's own refusal", [](JoinTwinHost& h) { h.join_error = "SYNC_SESSION_LIMIT"; }, "SYNC_SESSION_LIMIT",
       false},
      {"unreachable host", [](JoinTwinHost& h) { h.transport_error = "SYNC_TIMEOUT"; },
       "SYNC_JOIN_CONNECT_FAILED: SYNC_TIMEOUT", false},
      {"another failure is not wrapped", [](JoinTwinHost& h) { h.transport_error = "SYNC_AUTH_FAILED"; },
       "SYNC_AUTH_FAILED", false},
      {"sending rule answered with another cursor", [](JoinTwinHost& h) { h.sending_rule_cursor = 8; },
       std::string(kSyncInvalidResponse), true},
      {"sending rule answered with another selection",
       [](JoinTwinHost& h) { h.tamper_rule = [](Response& a) { a.scope.selection.marked_only = !a.scope.selection.marked_only; }; },
       std::string(kSyncInvalidResponse), true},
      {"sending rule refused", [](JoinTwinHost& h) { h.tamper_rule = [](Response& a) { a.error = "SYNC_INVALID_DATA"; }; },
       "SYNC_INVALID_DATA", true},
  };
  // Taken once before all rows, so a trace left by any refused join also fails the rows after it.
  const LanSyncStatus before = status();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh host for each row keeps the faults and recorded requests of one row out of the next.
    host_ = std::make_shared<JoinTwinHost>();
    row.fault(*host_);
    auto joined = run_lan_join_session(inputs());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), row.error);
    EXPECT_EQ(status(), before);
    EXPECT_TRUE(slot_empty());
    const auto kinds = host_->seen();
    // Counted, not just searched for, so a second goodbye fails the row too.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "leave"), row.leave ? 1 : 0);
  }
}

TEST_F(JoinSessionTest, APairingJoinMustBringTheApprovedOffer) {
  LanJoinInputs in = inputs();
  JoinOffer offer;
  offer.scope = initial_lan_sync_scope(default_selection_rule());
  // The offer lists the room as it was before this device joined. The answer may add the device
  // itself, but no one else.
  offer.members = {{kHostPeer, "Laptop"}};
  in.offer = offer;
  // A member added after the approval.
  host_->peers = {{kHostPeer, "Laptop"}, {kLocalPeer, "Desk"}, {kOtherDevice, "Other"}};
  // kOtherDevice is not in the offer, so the join fails after the host has accepted it and has to
  // be undone with a leave.
  auto changed = run_lan_join_session(in);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), kSyncPairOfferChanged);
  EXPECT_EQ(host_->seen(), (std::vector<std::string>{"join_approved", "leave"}));

  // Cancelled while the join was on the wire.
  host_ = std::make_shared<JoinTwinHost>();
  in = inputs();
  in.offer = offer;
  int asked = 0;
  // Says yes to the first question and no to the second. The first comes before the join is sent
  // and the second after its answer, so the join reaches the host and is then taken back.
  in.still_wanted = [&] { return ++asked < 2; };
  auto expired = run_lan_join_session(in);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), kSyncPairExpired);
  EXPECT_EQ(host_->seen(), (std::vector<std::string>{"join_approved", "leave"}));

  host_ = std::make_shared<JoinTwinHost>();
  in = inputs();
  in.offer = offer;
  // The same offer with an unchanged room and no still_wanted callback succeeds, which shows that
  // the two refusals came from what was altered.
  ASSERT_TRUE(run_lan_join_session(in));
}

TEST_F(JoinSessionTest, AResumedJoinNeedsItsRoomAndPeerAndSendsTheCachedRecords) {
  LanJoinInputs in = inputs();
  // The key comes from the next seed, so it belongs to another room than the invitation.
  in.resume = JoinResume{join_group_key_hex(kJoinSeed + 1), kLocalPeer, kLocalDevice};
  auto wrong_room = run_lan_join_session(in);
  ASSERT_FALSE(wrong_room);
  EXPECT_EQ(wrong_room.error(), kSyncAuthFailed);
  // The mismatch is found by comparing the key with the invitation, before a request goes out.
  EXPECT_TRUE(host_->seen().empty());

  in.resume = JoinResume{join_group_key_hex(kJoinSeed), kLocalPeer, kLocalDevice};
  // A resume asks for its old peer id back, so an otherwise valid answer that names another peer
  // is refused.
  host_->member_peer = kOtherDevice;  // the host hands out another peer id
  auto other_peer = run_lan_join_session(in);
  ASSERT_FALSE(other_peer);
  EXPECT_EQ(other_peer.error(), kSyncInvalidResponse);

  // A cached storage session of this room, peer and database.
  auto cached = std::make_shared<SyncStorageSession>();
  cached->local_peer_id = kLocalPeer;
  cached->database_path = database_path_;
  // Two keys are cached, one plain and one made of the host's peer id and ":transfer-9". Only the
  // plain one may be reported as known in the resume request.
  for (const std::string key : {std::string("p1"), kHostPeer + ":transfer-9"}) {
    // An empty record is enough, as the request below is checked for keys and kinds only.
    cached->pastes.record_map[key] = nullptr;
    cached->pastes.record_kinds[key] = SyncRecordKind::PasteText;
  }
  // Stored under the room id and the database path, so both must match those of the join that
  // follows.
  keep_storage_session(*lan_->storage_sessions, *room_id_from_invitation(in.invitation), database_path_, cached);
  host_ = std::make_shared<JoinTwinHost>();
  in = inputs();
  in.resume = JoinResume{join_group_key_hex(kJoinSeed), kLocalPeer, kLocalDevice};
  auto resumed = run_lan_join_session(in);
  ASSERT_TRUE(resumed) << resumed.error();
  // The first request the host saw must be the resume itself; std::get throws if it is of another
  // kind.
  const auto request = std::get<Request::ResumeJoin>(host_->sent().front().message);
  EXPECT_EQ(request.peer_id, kLocalPeer);
  EXPECT_EQ(request.device_id, kLocalDevice);
  EXPECT_EQ(request.known, (std::vector<KnownRecord>{{"p1", SyncRecordKind::PasteText}}));
}

// The room answers a resume with cursor 7. What the database received last time is in the file
// beside it; an answer beyond that, from the same hosting session, means the room no longer held
// this member's events, and the status says so instead of going on silently.
TEST_F(JoinSessionTest, AResumeBeyondWhatThisDeviceReceivedSaysChangesWereMissed) {
  const std::string room = *room_id_from_invitation(session_test_invitation(kJoinSeed));
  // Built from the invitation's own address, so that a mark with this host counts as coming from
  // the same hosting session.
  const std::string host = format_sync_peer_address(parse_lan_invitation(session_test_invitation(kJoinSeed))->address);
  const std::filesystem::path mark = database_path_.parent_path() / "lan-sync-received.json";
  // Field order and spacing matter, because the file written by the session is compared with this
  // text as a whole.
  const auto mark_text = [&](const std::string& peer, const std::string& at, std::uint64_t cursor) {
    return R"({"version":1,"room":")" + room + R"(","peer":")" + peer + R"(","host":")" + at +
           R"(","cursor":)" + std::to_string(cursor) + "}";
  };
  struct Row {
    const char* what;
    std::optional<std::string> stored;
    bool resume;
    bool warned;
  };
  // The host answers with cursor 7 in each row. A stored 3 for the same room, peer and host means
  // events were skipped and gives the warning; a stored 7 leaves no gap. With another host or peer
  // the number cannot be compared, and a join that is not a resume makes no such claim.
  const std::vector<Row> rows = {
      {"the room skipped past the stored cursor", mark_text(kLocalPeer, host, 3), true, true},
      {"the room kept the member's cursor", mark_text(kLocalPeer, host, 7), true, false},
      {"another hosting session numbers its own events", mark_text(kLocalPeer, "192.168.1.9:1", 3), true, false},
      {"another peer id in the room", mark_text(kOtherDevice, host, 3), true, false},
      {"nothing received before", std::nullopt, true, false},
      {"an unreadable mark", std::string("{\"version\":1"), true, false},
      {"a join under a new peer id", mark_text(kLocalPeer, host, 3), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      // Drops the storage session kept by the previous row, so that each row depends on its mark
      // file alone.
      PoisonLock lock(lan_->storage_sessions->mutex);
      lan_->storage_sessions->session.reset();
    }
    std::filesystem::remove(mark);
    if (row.stored) {
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the join reads it.
      std::ofstream(mark) << *row.stored;
    }
    host_ = std::make_shared<JoinTwinHost>();
    LanJoinInputs in = inputs();
    if (row.resume) in.resume = JoinResume{join_group_key_hex(kJoinSeed), kLocalPeer, kLocalDevice};
    auto joined = run_lan_join_session(in);
    ASSERT_TRUE(joined) << joined.error();
    // Once the first answer's events are in, the mark holds its cursor.
    std::string written;
    // Polls for up to 500 rounds of 10 ms, about 5 seconds. The mark is written while the session
    // runs, so it may not be there when the join returns.
    for (int i = 0; i < 500 && written.find("\"cursor\":7}") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      std::ifstream file(mark);
      written.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // Whatever was stored before, even an unreadable or foreign mark, is replaced by one for this
    // room, peer and host.
    EXPECT_EQ(written, mark_text(kLocalPeer, host, 7));
    const std::vector<std::string> warnings = lan_sync_status_snapshot(*lan_->status).file_warnings;
    EXPECT_EQ(warnings, row.warned ? std::vector<std::string>{"SYNC_CHANGES_MISSED"} : std::vector<std::string>{});
    // Ends the session inside the loop, as the next row could not join while this one is running.
    ASSERT_TRUE(stop_lan_session(*lan_));
  }
}

TEST_F(JoinSessionTest, AnEndedSessionLeavesItsStorageSessionForTheNextSessionOfTheRoom) {
  auto joined = run_lan_join_session(inputs());
  ASSERT_TRUE(joined) << joined.error();
  // Makes sure the worker was exchanging before the stop, so the session that is kept has really
  // been in use.
  ASSERT_TRUE(host_->wait_for_kind("exchange"));
  ASSERT_TRUE(stop_lan_session(*lan_));
  ASSERT_TRUE(host_->wait_for_kind("leave"));
  std::shared_ptr<SyncStorageSession> kept;
  {
    PoisonLock lock(lan_->storage_sessions->mutex);
    // Holds a second reference, so the same object can be examined after the next join has taken
    // it out of the cache.
    kept = lan_->storage_sessions->session;
    EXPECT_EQ(lan_->storage_sessions->room_id, *room_id_from_invitation(session_test_invitation(kJoinSeed)));
    EXPECT_EQ(lan_->storage_sessions->database_path, database_path_);
  }
  // With its outbox and what it sent, it waits for a resumed join or the next round.
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->local_peer_id, kLocalPeer);
  // Kept in a closed state between sessions; the resumed join opens it again.
  EXPECT_TRUE(kept->closed);

  host_ = std::make_shared<JoinTwinHost>();
  LanJoinInputs in = inputs();
  in.resume = JoinResume{join_group_key_hex(kJoinSeed), kLocalPeer, kLocalDevice};
  auto resumed = run_lan_join_session(in);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_FALSE(kept->closed);  // reused, its tracking back in place
  PoisonLock lock(lan_->storage_sessions->mutex);
  // The cache gives the storage session away instead of sharing it, so the slot is empty while the
  // new session uses it.
  EXPECT_EQ(lan_->storage_sessions->session, nullptr);
}

TEST_F(JoinSessionTest, JoiningWhileHostingIsRefusedAndAnIdleOldHandleIsStoppedFirst) {
  // A fake session in the slot with status "hosting" stands for a room this device runs itself.
  auto hosting = run_session(kLanStateHosting);
  auto refused = run_lan_join_session(inputs());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSyncAlreadyRunning);
  EXPECT_TRUE(host_->seen().empty());
  // The refusal must leave the hosting session alone, so no stop step may have been recorded.
  EXPECT_TRUE(hosting->steps().empty());

  // An ended session still in the slot: status idle, handle left behind.
  update_and_emit_lan_sync_status(*lan_->status, [](LanSyncStatus& s) { s.state = "disconnected"; });
  ASSERT_TRUE(run_lan_join_session(inputs()));
  // The old handle is stopped and joined exactly once to make room for the new session.
  EXPECT_EQ(hosting->steps(), (std::vector<std::string>{"stop_and_join"}));
}

TEST_F(JoinSessionTest, BadInputsAreRefusedBeforeAnythingIsSent) {
  LanJoinInputs bad_name = inputs();
  // A name of nothing but spaces is as invalid as an empty one.
  bad_name.device_name = "  ";
  EXPECT_EQ(run_lan_join_session(bad_name).error(), kSyncInvalidDeviceName);
  LanJoinInputs bad_invitation = inputs();
  bad_invitation.invitation = "tovaline-sync://nonsense";
  EXPECT_FALSE(run_lan_join_session(bad_invitation));
  LanJoinInputs unwanted = inputs();
  // Declines at the first question, so the join ends as expired with nothing to undo at the host.
  unwanted.still_wanted = [] { return false; };
  EXPECT_EQ(run_lan_join_session(unwanted).error(), kSyncPairExpired);
  // One check covers all three attempts, as they share the same host.
  EXPECT_TRUE(host_->seen().empty());
}

TEST(MemberHeartbeatTest, WaitsMoreThanFourSecondsBeforeABeatAndEndsOnStop) {
  auto clock = std::make_shared<TestClock>();
  set_clock(clock);
  std::mutex mutex;
  std::condition_variable cv;
  int beats = 0;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Captures the counter, mutex and condition variable by reference, so the thread has to be
  // joined before this test returns.
  HostRequestSender send = [&](const Request& r) -> Result<Response> {
    EXPECT_EQ(std::get<Request::Heartbeat>(r.message).peer_id, kLocalPeer);
    std::lock_guard lock(mutex);
    ++beats;
    cv.notify_all();
    // The beat fails on purpose, to show that a failure neither ends the loop early nor disturbs
    // the stop.
    return err(std::string("SYNC_TIMEOUT"));  // ignored
  };
  std::thread heartbeat(run_member_heartbeat, send, kLocalPeer, stop);
  // Time moves a second at a step; the thread looks every 100 ms. However late it started, no
  // beat comes within 4 whole seconds of its start.
  int seconds = 0;
  for (; seconds < 60; ++seconds) {
    std::unique_lock lock(mutex);
    // The 300 ms of real time give the thread, which looks every 100 ms, a chance to notice each
    // step before the clock moves again.
    if (cv.wait_for(lock, 300ms, [&] { return beats > 0; })) break;
    // Released before the clock moves, so the sender is free to take the mutex and count its beat.
    lock.unlock();
    clock->advance_monotonic(1s);
  }
  // The counter equals the seconds the clock was moved. The wait must exceed 4 seconds, so the
  // fifth step is the earliest that can bring a beat; reaching 60 means that none came.
  EXPECT_GE(seconds, 5);
  EXPECT_LT(seconds, 60);
  stop->store(true);
  // Joined before the test clock is removed, so the loop does not change clocks while it runs.
  heartbeat.join();
  set_clock(nullptr);
}

}  // namespace
}  // namespace tova::lan_sync::session_testing
