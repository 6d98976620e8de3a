/*
 * Tests the start of a hosted sync room through start_sync_host, whose outside effects come in as
 * replaceable steps. The fixture swaps these steps for lambdas that log their calls, keep what
 * they were given and fail on demand, so a test can compare the order of work, the resulting
 * status and what a failure leaves behind. On success the start returns the hosting status and
 * leaves a running session in the LAN state's slot. Two further tests use the default steps: one
 * checks that the session handle joins its threads, the other hosts a real room over loopback and
 * sends it a join, a heartbeat and an exchange before stopping it.
 */
#include "lan_sync/commands.h"
#include "lan_sync/hub/host_start.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/session/collecting_parts.h"
#include "lan_sync/session/session_command.h"
#include "lan_sync/session/session_fixture.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/status/sending_rules.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/hub/request_client.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using session_testing::FakeSessionHandle;

const std::string kStartRememberedHost = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
const std::string kStartMemberPeer = "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

// A listening TCP socket on 127.0.0.1, so a start has a real descriptor to close or hand on.
SyncListener start_test_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zero initialisation leaves the port at 0, so the kernel picks a free one at bind and tests
  // cannot collide on a fixed port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  // getsockname reads this as the buffer size and writes the real length back. The call replaces
  // port 0 in the address with the one the kernel chose, which ntohs then turns into host order
  // for the returned listener.
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return SyncListener{fd, ntohs(address.sin_port)};
}

// F_GETFD fails with EBADF when the number names no open descriptor; any other failure still
// counts as open. Descriptor numbers are reused, so the answer is about whatever holds the number
// now, not about the socket that first had it.
bool start_fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Runs start_sync_host with faked steps. A test sets the error and route members before a start
// and reads the captured members after it; they keep their values between starts, so a test that
// starts more than once has to reset what it relies on.
class HostStartTest : public session_testing::LanSessionTest {
 public:
  void SetUp() override {
    LanSessionTest::SetUp();
    // The storage pointer stays empty: the faked steps accept it and pass it by without looking
    // inside, so these tests need no store on disk.
    storage_ = std::shared_ptr<StorageState>();
    // Reports idle without looking at the slot. A test that starts twice therefore gets no refusal
    // from here and has to clear or stop the earlier session itself.
    steps_.ensure_idle = [this](LanSyncState&) -> Status<> {
      calls_.push_back("ensure_idle");
      if (idle_error_) return err(*idle_error_);
      return ok_status();
    };
    // Keeps a copy of the descriptor number and port in listener_, so a test can ask later whether
    // the start closed the socket or handed it on.
    steps_.bind_listener = [this]() -> Result<SyncListener> {
      calls_.push_back("bind");
      if (bind_fails_) return err("SYNC_LISTEN_FAILED");
      listener_ = start_test_listener();
      return listener_;
    };
    // Not logged in calls_, like the file table, known records and session state steps below, so
    // the expected call lists do not show where these run.
    steps_.route_probe = [this](const Ipv4Bytes&) -> std::optional<SyncPeerAddress> { return route_; };
    steps_.open_storage_session = [this](LanSyncState&, const std::shared_ptr<StorageState>&,
                                         const std::string& peer, const std::string& room_id,
                                         bool remembered) -> Result<std::shared_ptr<SyncStorageSession>> {
      calls_.push_back("open_storage");
      opened_peer_ = peer;
      opened_room_ = room_id;
      opened_remembered_ = remembered;
      if (open_error_) return err(*open_error_);
      auto session = std::make_shared<SyncStorageSession>();
      session->database_path = "/data/records.db";
      session->local_peer_id = peer;
      return session;
    };
    // Checks on each release that the room is the one last opened and that the session comes back
    // non-null, so a start that undoes its work with the wrong arguments fails in whichever test
    // runs it.
    steps_.release_storage_session = [this](LanSyncState&, const std::shared_ptr<StorageState>&,
                                            const std::string& room_id, std::shared_ptr<SyncStorageSession> session) {
      calls_.push_back("release_storage");
      EXPECT_EQ(room_id, opened_room_);
      EXPECT_NE(session, nullptr);
    };
    // Copies the path out of the lock as well as the scope, which shows that the lock handed in
    // belongs to the database of the session opened before, here /data/records.db.
    steps_.apply_scope = [this](const std::shared_ptr<StorageState>&, HostStorageLock& lock,
                                const SyncScope& scope) -> Status<> {
      calls_.push_back("apply_scope");
      applied_scope_ = scope;
      applied_path_ = lock.database_path;
      if (apply_error_) return err(*apply_error_);
      return ok_status();
    };
    steps_.file_table_of = [](SyncStorageSession&) -> std::shared_ptr<SessionFileTable> { return nullptr; };
    steps_.known_records_of = [this](const SyncStorageSession&) { return known_; };
    // The LAN session gets the same stop flag as the host session, not one of its own, so raising
    // the flag once is seen through both.
    steps_.new_session_state = [](const HostSession& session) {
      return std::make_shared<LanSession>(next_lan_session_number(), session.stop);
    };
    // Takes the status at the moment the threads would begin, which lets a test prove that the
    // hosting status was published first. On success the descriptor moves into the fixture and
    // stays open for later checks; the returned HostThreads is empty, so nothing runs.
    steps_.start_threads = [this](UniqueFd listener, const HostSession& session,
                                  SessionCommandReceiver) -> Result<HostThreads> {
      calls_.push_back("start_threads");
      started_ = session;
      status_at_thread_start_ = status();
      if (threads_error_) return err(*threads_error_);  // the descriptor closes with `listener`
      handed_listener_ = std::move(listener);
      return HostThreads{};
    };
    steps_.make_handle = [this](const HostSession&, SessionCommandSender, HostThreads) {
      calls_.push_back("make_handle");
      handle_ = std::make_shared<FakeSessionHandle>();
      return std::shared_ptr<LanSessionHandle>(handle_);
    };
  }

  // Copies the scope from the status as it is at the time of the call. A test that changes the
  // status scope first gets that change in the request as well, unless it overwrites the field
  // afterwards.
  HostStartRequest request(std::uint32_t interval = 5) {
    HostStartRequest r;
    r.lan = lan_;
    r.storage = storage_;
    r.device_name = "Desk";
    r.interval_seconds = interval;
    r.scope = session_testing::LanSessionTest::status().scope;
    return r;
  }

  std::shared_ptr<LanSessionHandle> slot_handle() {
    PoisonLock lock(lan_->session->mutex);
    return lan_->session->handle;
  }

  // The start failed without a trace: status as before, nothing in the slot, the listener closed.
  void expect_nothing_left(const LanSyncStatus& before) {
    // Compares the whole status, so the caller must take its copy after arranging the case and
    // right before the start; an earlier copy would blame the start for the test's own changes.
    EXPECT_EQ(status(), before);
    EXPECT_EQ(slot_handle(), nullptr);
    if (listener_.fd >= 0) {
      EXPECT_FALSE(start_fd_is_open(listener_.fd));
    }
  }

  // Builds a room as it would be remembered: the key as hex text, this device's peer as the local
  // one, and members keyed by device id with the peer id inside. The local device must be among
  // the members under the same peer as local_peer.
  recovery::Room remembered_room(const GroupKey& key) {
    recovery::Room room;
    room.secret = hex_encode_bytes(key);
    room.local_peer = kStartRememberedHost;
    room.interval = 5;
    Member host;
    host.device_id = session_testing::kLocalDevice;
    host.peer_id = kStartRememberedHost;
    host.name = "Desk";
    Member other;
    other.device_id = session_testing::kOtherDevice;
    other.peer_id = kStartMemberPeer;
    other.name = "Laptop";
    room.members[host.device_id] = host;
    room.members[other.device_id] = other;
    return room;
  }

  std::shared_ptr<StorageState> storage_;
  HostStartSteps steps_;
  // Step names in the order they ran. Entries are appended and not cleared by a start, so tests
  // that compare the whole list across several starts clear it first.
  std::vector<std::string> calls_;
  std::optional<std::string> idle_error_, open_error_, apply_error_, threads_error_;
  bool bind_fails_ = false;
  // A LAN address with port 0: the probe supplies just the address, and the start has to fill in
  // the listener's port for the invitation.
  std::optional<SyncPeerAddress> route_ = SyncPeerAddress::v4({192, 168, 1, 20}, 0);
  SyncListener listener_;
  UniqueFd handed_listener_;
  std::string opened_peer_, opened_room_;
  bool opened_remembered_ = false;
  std::optional<SyncScope> applied_scope_;
  std::filesystem::path applied_path_;
  std::vector<std::pair<std::string, std::uint8_t>> known_;
  HostSession started_;
  LanSyncStatus status_at_thread_start_;
  std::shared_ptr<FakeSessionHandle> handle_;
};

TEST_F(HostStartTest, AFreshStartHostsTheRoomAndLeavesItsSessionInTheSlot) {
  // Ten differs from the fixture's default of 5, so finding 10 in the status and in the room shows
  // that the value came from the request.
  const auto started = start_sync_host(request(10), steps_);
  ASSERT_TRUE(started.ok()) << started.error();
  // The exact list also proves an absence: release_storage must not appear, because after a
  // successful start the running session keeps the storage session.
  EXPECT_EQ(calls_, (std::vector<std::string>{"ensure_idle", "bind", "open_storage", "apply_scope", "start_threads",
                                              "make_handle"}));

  const LanSyncStatus& s = *started;
  EXPECT_EQ(s.state, "hosting");
  EXPECT_EQ(s.device_name, "Desk");
  EXPECT_EQ(s.interval_seconds, 10u);
  ASSERT_TRUE(s.local_peer_id.has_value());
  EXPECT_EQ(s.local_peer_id, s.coordinator_peer_id);
  EXPECT_TRUE(validate_peer_id(*s.local_peer_id).ok());
  EXPECT_EQ(s.peers, (std::vector<PeerInfo>{{*s.local_peer_id, "Desk"}}));
  // The hosting status was out before the threads ran.
  EXPECT_EQ(status_at_thread_start_.state, "hosting");

  ASSERT_TRUE(s.invitation.has_value());
  const auto invitation = parse_lan_invitation(*s.invitation);
  ASSERT_TRUE(invitation.ok());
  EXPECT_EQ(invitation->address, SyncPeerAddress::v4({192, 168, 1, 20}, listener_.port));
  // The storage session must be opened for the same room the invitation leads to, so the id
  // derived from the invitation text has to equal the one the open step received.
  EXPECT_EQ(opened_room_, *room_id_from_invitation(*s.invitation));
  EXPECT_EQ(opened_peer_, *s.local_peer_id);
  EXPECT_FALSE(opened_remembered_);
  EXPECT_EQ(applied_path_, "/data/records.db");

  // The slot holds the running session together with the room it hosts.
  const auto hosted = std::dynamic_pointer_cast<HostedLanSession>(slot_handle());
  ASSERT_NE(hosted, nullptr);
  EXPECT_EQ(hosted->hosted().room, started_.room);
  EXPECT_EQ(hosted->shared(), handle_->shared());
  // The slot holds a wrapper around the handle from make_handle. A stop asked of the wrapper has
  // to reach the inner handle, or the running threads would not hear of it.
  hosted->request_stop();
  EXPECT_TRUE(handle_->stop_requested());
  EXPECT_TRUE(start_fd_is_open(handed_listener_.get()));
  EXPECT_EQ(handed_listener_.get(), listener_.fd);
  // The listener is left to poll without blocking.
  EXPECT_TRUE(::fcntl(listener_.fd, F_GETFL) & O_NONBLOCK);

  ASSERT_NE(started_.room, nullptr);
  const HubRoom& room = started_.room->room;
  EXPECT_EQ(room.host_peer_id, *s.local_peer_id);
  EXPECT_EQ(room.interval_seconds, 10u);
  EXPECT_EQ(room.members.at(room.host_peer_id).effective_scope, room.scope);
  EXPECT_TRUE(room.remembered_members.empty());
  EXPECT_FALSE(started_.stop->load());
  EXPECT_EQ(started_.group_key, invitation->key);
  EXPECT_EQ(started_.session_number, started_.lan_session->session_number);
  EXPECT_EQ(started_.storage_lock->database_path, "/data/records.db");
}

// Sets the two sources against each other. The status has notes on and files off, the request has
// marked_only, files and pins on; the result takes notes on and marked_only off from the status,
// but files and pins on from the request.
TEST_F(HostStartTest, TheRoomScopeTakesTheSwitchesFromTheRequestAndTheRuleFromTheStatus) {
  {
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.scope.selection.notes = true;
    lan_->status->status.scope.files = false;
  }
  HostStartRequest r = request();
  r.scope.selection = default_selection_rule();
  r.scope.selection.marked_only = true;
  r.scope.files = true;
  r.scope.pins = true;
  ASSERT_TRUE(start_sync_host(r, steps_).ok());
  ASSERT_TRUE(applied_scope_.has_value());
  EXPECT_TRUE(applied_scope_->selection.notes);
  EXPECT_FALSE(applied_scope_->selection.marked_only);
  EXPECT_TRUE(applied_scope_->files);
  EXPECT_TRUE(applied_scope_->pins);
  EXPECT_EQ(started_.room->room.scope, *applied_scope_);
  EXPECT_EQ(status().scope, *applied_scope_);
}

TEST_F(HostStartTest, AFailedSendingRuleLoadStaysShownUntilARuleIsLoaded) {
  // Start-up could not read the stored rule: the fallback rule governs, and the status says so.
  testing::write_file(config_.path() / kSendingRulesFileName, "{not a rule");
  lan_ = new_lan_sync_state(config_.path(), "Desk", test_session_steps());
  ASSERT_EQ(status().error, std::string(kSyncSendingLoadFailed));

  const auto started = start_sync_host(request(), steps_);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->state, "hosting");
  EXPECT_TRUE(started->scope.selection.marked_only);
  EXPECT_EQ(started->error, std::string(kSyncSendingLoadFailed));
  // A session error shown and cleared again, and the session's stop, bring the failure back.
  update_and_emit_lan_sync_status(*lan_->status, [](LanSyncStatus& s) { s.error = "SYNC_TIMEOUT"; });
  EXPECT_EQ(status().error, "SYNC_TIMEOUT");
  update_and_emit_lan_sync_status(*lan_->status, [](LanSyncStatus& s) { s.error.reset(); });
  EXPECT_EQ(status().error, std::string(kSyncSendingLoadFailed));
  ASSERT_TRUE(stop_lan_session(*lan_).ok());
  EXPECT_EQ(status().error, std::string(kSyncSendingLoadFailed));

  // So the retry still reloads; once it has, the failure is over for good.
  SelectionRule stored = default_selection_rule();
  stored.notes = true;
  // The valid rule must be stored before the retry, because the retry's callback reads the same
  // directory again; only a load that succeeds removes the failure.
  ASSERT_TRUE(write_sending_rules(stored));
  EXPECT_TRUE(retry_sending_rules_load(*lan_->status, [&] { return load_sending_rules_in(config_.path()); }));
  EXPECT_EQ(status().error, std::nullopt);
  EXPECT_EQ(status().scope.selection, stored);
  const auto again = start_sync_host(request(), steps_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->error, std::nullopt);
  EXPECT_EQ(again->scope.selection, stored);
}

TEST_F(HostStartTest, RequestsAreCheckedBeforeAnythingIsOpened) {
  struct Case {
    std::string name;
    std::string device;
    std::uint32_t interval;
    bool bad_rule;
    std::string code;
  };
  // The interval 4 matters most: it lies between the accepted 3 and 5, so a plain range check
  // would let it through. The accepted values are a set, and 0 and 11 fall outside it on either
  // side.
  const std::vector<Case> cases = {
      {"blank name", "   ", 5, false, "SYNC_INVALID_DEVICE_NAME"},
      {"control character", "De\x01sk", 5, false, "SYNC_INVALID_DEVICE_NAME"},
      {"interval 0", "Desk", 0, false, "SYNC_INVALID_INTERVAL"},
      {"interval 4", "Desk", 4, false, "SYNC_INVALID_INTERVAL"},
      {"interval 11", "Desk", 11, false, "SYNC_INVALID_INTERVAL"},
      {"bad sending rule", "Desk", 5, true, "SYNC_INVALID_DATA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // The bad rule goes into the status because the start takes its selection from there, not from
    // the request. It is not taken out again, so this case has to stay last or later ones would
    // run with it too.
    if (c.bad_rule) {
      PoisonLock lock(lan_->status->mutex);
      lan_->status->status.scope.selection.group_keys = {"not a group key"};
    }
    const LanSyncStatus before = status();
    HostStartRequest r = request(c.interval);
    r.device_name = c.device;
    const auto started = start_sync_host(r, steps_);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.code);
    EXPECT_TRUE(calls_.empty());
    expect_nothing_left(before);
  }
}

TEST_F(HostStartTest, EachAllowedIntervalStarts) {
  for (std::uint32_t interval : {3u, 5u, 10u}) {
    SCOPED_TRACE(interval);
    {
      // The faked idle step neither looks at nor stops the session of the previous round, so the
      // slot is emptied by hand before each start.
      PoisonLock lock(lan_->session->mutex);
      lan_->session->handle.reset();
    }
    const auto started = start_sync_host(request(interval), steps_);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->interval_seconds, interval);
  }
}

// Each case breaks one step further along, and the call list shows both where the start stopped
// and what it undid. Storage is released only in the cases where opening it succeeded: a failed
// open_storage ends the list, while a failed apply_scope is followed by release_storage.
TEST_F(HostStartTest, AFailedStepIsReturnedAndUndoesWhatCameBefore) {
  struct Case {
    std::string name;
    std::function<void(HostStartTest&)> arrange;
    std::string code;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"a session runs", [](HostStartTest& t) { t.idle_error_ = "SYNC_ALREADY_RUNNING"; }, "SYNC_ALREADY_RUNNING",
       {"ensure_idle"}},
      {"no listener", [](HostStartTest& t) { t.bind_fails_ = true; }, "SYNC_LISTEN_FAILED", {"ensure_idle", "bind"}},
      {"loopback only", [](HostStartTest& t) { t.route_ = SyncPeerAddress::v4({127, 0, 0, 1}, 0); },
       "SYNC_NO_LAN_ADDRESS", {"ensure_idle", "bind"}},
      {"storage session", [](HostStartTest& t) { t.open_error_ = "SYNC_STATE_UNAVAILABLE"; },
       "SYNC_STATE_UNAVAILABLE", {"ensure_idle", "bind", "open_storage"}},
      {"scope on the store", [](HostStartTest& t) { t.apply_error_ = "SYNC_STORAGE_CHANGED"; },
       "SYNC_STORAGE_CHANGED", {"ensure_idle", "bind", "open_storage", "apply_scope", "release_storage"}},
      {"no thread", [](HostStartTest& t) { t.threads_error_ = "SYNC_WORKER_FAILED"; }, "SYNC_WORKER_FAILED",
       {"ensure_idle", "bind", "open_storage", "apply_scope", "start_threads", "release_storage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // The cases share one fixture, so the previous case's failure is cleared first. Without the
    // route reset, for instance, the cases after the loopback one would all end in
    // SYNC_NO_LAN_ADDRESS.
    idle_error_ = open_error_ = apply_error_ = threads_error_ = std::nullopt;
    bind_fails_ = false;
    route_ = SyncPeerAddress::v4({10, 0, 0, 8}, 0);
    // Forgets the previous case's descriptor number. The kernel may have given that number to
    // another socket since, and the check for a closed listener would then look at the wrong one.
    listener_ = SyncListener{};
    c.arrange(*this);
    const LanSyncStatus before = status();
    const auto started = start_sync_host(request(), steps_);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.code);
    EXPECT_EQ(calls_, c.calls);
    expect_nothing_left(before);
  }
}

TEST_F(HostStartTest, HostingResumesARememberedRoomUnderItsKeyRoomAndPeer) {
  GroupKey key{};
  // Gives each byte its own value, 200, 199, 198 and so on, so a key restored in the wrong order
  // or cut short would not compare equal.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(200 - i);
  const std::string record_a = kStartRememberedHost + ":own-1";
  const std::string record_b = kStartMemberPeer + ":theirs-1";
  // One record carries the host's peer id as prefix and the other a remembered member's. Both must
  // end up in the resumed room with their numbers unchanged, and both count as known to the host.
  known_ = {{record_a, 1}, {record_b, 3}};
  HostStartRequest r = request();
  r.remembered = remembered_room(key);
  const auto started = start_sync_host(r, steps_);
  ASSERT_TRUE(started.ok()) << started.error();

  EXPECT_EQ(started->local_peer_id, std::optional<std::string>(kStartRememberedHost));
  const auto invitation = parse_lan_invitation(*started->invitation);
  ASSERT_TRUE(invitation.ok());
  EXPECT_EQ(invitation->key, key);
  EXPECT_EQ(opened_room_, room_id_from_key(key));
  EXPECT_TRUE(opened_remembered_);

  const HubRoom& room = started_.room->room;
  // Remembered members map device id to peer id, so a returning device can be matched to the peer
  // it had before. The host's own device is listed as well.
  EXPECT_EQ(room.remembered_members,
            (std::map<std::string, std::string, std::less<>>{{session_testing::kLocalDevice, kStartRememberedHost},
                                                             {session_testing::kOtherDevice, kStartMemberPeer}}));
  // Only the host is a member until the others come back.
  EXPECT_EQ(room.members.size(), 1u);
  const RoomMember& host = room.members.at(kStartRememberedHost);
  EXPECT_TRUE(host.known_records.contains(record_a));
  EXPECT_TRUE(host.known_records.contains(record_b));
  EXPECT_EQ(room.session_records.at(record_a), 1);
  EXPECT_EQ(room.session_records.at(record_b), 3);
}

TEST_F(HostStartTest, ARememberedRoomWithABadKeyOrBadRecordsDoesNotStart) {
  GroupKey key{};
  key.fill(3);
  {
    HostStartRequest r = request();
    r.remembered = remembered_room(key);
    // Not hex digits, so no key can be decoded from the remembered room.
    r.remembered->secret = "zz";
    const LanSyncStatus before = status();
    const auto started = start_sync_host(r, steps_);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "SYNC_RECOVERY_INVALID");
    expect_nothing_left(before);
  }
  {
    // The known records come from the opened storage session, so this refusal falls after
    // open_storage, and the start has to release that session again before it returns.
    known_ = {{kStartMemberPeer + ":transfer-1", 1}};
    HostStartRequest r = request();
    r.remembered = remembered_room(key);
    const LanSyncStatus before = status();
    const auto started = start_sync_host(r, steps_);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "SYNC_RECOVERY_INVALID");
    // calls_ still holds the steps of the first block, so the zero count covers both refused
    // starts.
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "start_threads"), 0);
    EXPECT_EQ(calls_.back(), "release_storage");
    expect_nothing_left(before);
  }
}

TEST_F(HostStartTest, PoisonedRuntimeLocksRefuseTheStart) {
  {
    // With the control lock poisoned the start must give up before its first step, hence the empty
    // call list.
    lan_->control->mark_poisoned();
    const auto started = start_sync_host(request(), steps_);
    EXPECT_EQ(started.error(), "SYNC_STATE_UNAVAILABLE");
    EXPECT_TRUE(calls_.empty());
  }
  // A new state is needed because the poisoned control lock would refuse the next start too,
  // before it could get as far as the session lock.
  lan_ = new_lan_sync_state(config_.path(), "Desk", test_session_steps());
  {
    // The session lock guards the slot, and its failure shows up later than the control lock's:
    // storage is open by then and must be released, but no thread may have started.
    lan_->session->mutex.mark_poisoned();
    const LanSyncStatus before = status();
    const auto started = start_sync_host(request(), steps_);
    EXPECT_EQ(started.error(), "SYNC_STATE_UNAVAILABLE");
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "start_threads"), 0);
    EXPECT_EQ(calls_.back(), "release_storage");
    // Checks status and listener directly instead of through expect_nothing_left, as that helper
    // locks the session mutex poisoned just above.
    EXPECT_EQ(status(), before);
    EXPECT_FALSE(start_fd_is_open(listener_.fd));
  }
}

}  // namespace
}  // namespace tova::lan_sync

namespace tova::lan_sync {
namespace {

TEST(HostStartHandle, TheRunningSessionStopsAndJoinsTheHostThreads) {
  HostSession session;
  session.stop = std::make_shared<std::atomic<bool>>(false);
  session.lan_session = std::make_shared<LanSession>(next_lan_session_number(), session.stop);
  std::atomic<int> ended{0};
  // Each thread gets its own copy of the lambda and with it a share in the stop flag. The counter
  // is captured by reference to a local, so both threads must have ended before the test returns;
  // stop_and_join sees to that.
  auto body = [stop = session.stop, &ended] {
    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended.fetch_add(1);
  };
  HostThreads threads;
  threads.listener = std::thread(body);
  threads.host_loop = std::thread(body);
  SessionCommandChannel channel = make_session_command_channel();
  auto handle = default_host_start_steps().make_handle(session, std::move(channel.sender), std::move(threads));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->shared(), session.lan_session);
  EXPECT_FALSE(handle->stop_requested());
  handle->stop_and_join();
  EXPECT_TRUE(session.stop->load());
  // Reaching 2 right after the call, with no waiting here, shows that both the listener and the
  // loop thread were joined and not merely told to stop.
  EXPECT_EQ(ended.load(), 2);
}

// The real start with every step but the listener's address (loopback here) and the route: a
// member joins over the invitation's key, is answered by the room and exchanges; a stop ends it,
// the live-text thread the LAN state's steps started among the session's threads.
TEST(HostStartLive, AStartedRoomAnswersAMemberAndStops) {
  testing::ScratchDir dir;
  auto opened = open_storage(dir.path() / "data");
  ASSERT_TRUE(opened) << opened.error().display();
  auto storage = std::make_shared<StorageState>(std::move(opened).value());
  // The pieces put in here are shared pointers, so the checks further down can compare identity:
  // the hosted session must use these very objects, not its own defaults.
  auto session_steps = std::make_shared<SessionStepsTwin>();
  const auto live = record_live_text_starts(*session_steps);
  session_steps->sources = std::make_shared<const TransferChangeSources>();
  const auto parts = std::make_shared<const CountingParts>();
  session_steps->parts = parts;
  session_steps->follow_up = std::make_shared<const BareFollowUpSteps>();
  auto lan = new_lan_sync_state(dir.path(), "Desk", session_steps);
  std::uint16_t port = 0;
  HostStartSteps steps = default_host_start_steps();
  steps.bind_listener = [&]() -> Result<SyncListener> {
    const SyncListener listener = start_test_listener();
    port = listener.port;
    return listener;
  };
  steps.route_probe = [](const Ipv4Bytes&) -> std::optional<SyncPeerAddress> {
    return SyncPeerAddress::v4({10, 9, 8, 7}, 0);
  };
  HostStartRequest request;
  request.lan = lan;
  request.storage = storage;
  request.device_name = "Desk";
  request.interval_seconds = 3;
  request.scope = lan_sync_status_snapshot(*lan->status).scope;
  auto started = start_sync_host(request, steps);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->state, "hosting");

  std::shared_ptr<HostedLanSession> hosted;
  {
    // The slot is locked just long enough to copy the handle. The requests and the stop below run
    // without this lock, and the shared pointer keeps the session object alive after the stop has
    // emptied the slot.
    PoisonLock lock(lan->session->mutex);
    hosted = std::dynamic_pointer_cast<HostedLanSession>(lan->session->handle);
  }
  ASSERT_NE(hosted, nullptr);
  ASSERT_EQ(live->contexts.size(), 1u);
  EXPECT_EQ(live->contexts[0].local_peer_id, *started->local_peer_id);
  EXPECT_EQ(live->contexts[0].live, hosted->hosted().live_text);
  ASSERT_NE(live->contexts[0].live, nullptr);
  EXPECT_EQ(live->contexts[0].live->endpoint.room, hosted->hosted().room) << "the host's live text goes to its own room";
  EXPECT_EQ(live->contexts[0].lan, lan);
  ASSERT_NE(hosted->hosted().lan_session, nullptr);
  EXPECT_EQ(hosted->hosted().lan_session->transfer_sources, session_steps->sources)
      << "the session prepares its transfers with what the LAN state's steps give";
  EXPECT_EQ(hosted->hosted().lan_session->follow_up, session_steps->follow_up)
      << "the session follows its exchanges with what the LAN state's steps give";
  EXPECT_EQ(parts->opened.load(), 1) << "the storage session is opened with the steps' parts";
  const auto host = SyncPeerAddress::v4({127, 0, 0, 1}, port);
  Request join;
  // A join names the device but no peer id; the room assigns one in its answer, and the heartbeat
  // and the exchange below have to carry it.
  join.message = Request::Join{"Laptop"};
  auto joined = send_sync_request(host, hosted->hosted().group_key, join);
  ASSERT_TRUE(joined.ok()) << joined.error();
  ASSERT_FALSE(joined->error.has_value()) << *joined->error;
  EXPECT_EQ(joined->coordinator_peer_id, *started->local_peer_id);
  // The host counts as a peer of its own room, so Desk and the newly joined Laptop make two.
  EXPECT_EQ(joined->peers.size(), 2u);
  const std::string me = joined->peer_id;

  Request beat;
  beat.message = Request::Heartbeat{me};
  auto beaten = send_sync_request(host, hosted->hosted().group_key, beat);
  ASSERT_TRUE(beaten.ok()) << beaten.error();
  EXPECT_FALSE(beaten->error.has_value()) << beaten->error.value_or("");

  SyncChange change;
  // Record keys begin with the peer id of the member that made the record, followed by a colon and
  // a name, the same form the remembered records above use.
  change.key = me + ":note-1";
  change.record_kind = SyncRecordKind::PasteText;
  change.created = true;
  change.timestamp = 1'700'000'000'000;
  change.text = "hello";
  Request exchange;
  // The exchange continues from the cursor the join returned and carries one change.
  exchange.message = Request::Exchange{me, 1, joined->cursor, {change}, std::nullopt, std::nullopt};
  auto exchanged = send_sync_request(host, hosted->hosted().group_key, exchange);
  ASSERT_TRUE(exchanged.ok()) << exchanged.error();
  EXPECT_FALSE(exchanged->error.has_value()) << exchanged->error.value_or("");

  const LanSyncStatus status = lan_sync_status_snapshot(*lan->status);
  EXPECT_EQ(status.state, "hosting");
  EXPECT_EQ(status.peers.size(), 2u);

  auto stopped = stop_lan_session(*lan);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_TRUE(live->ended->load()) << "the stop joins the live-text thread";
  EXPECT_EQ(live->contexts.size(), 1u);
  // Taken after stop_lan_session has returned, to check that the stop removed the session from the
  // slot and did not just end its threads.
  PoisonLock lock(lan->session->mutex);
  EXPECT_EQ(lan->session->handle, nullptr);
}

}  // namespace
}  // namespace tova::lan_sync
