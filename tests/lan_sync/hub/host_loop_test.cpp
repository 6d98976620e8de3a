// The host's own part in its room: its exchange through the outbox and the hub (refused changes
// dropped alone, batches the hub could not take kept, deliveries and the cursor), the status it
// publishes, and the loop thread (ticks, local writes, commands, failures and the end steps).
#include "lan_sync/hub/host_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/events.h"
#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/hub/change_tracking.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/follow_up.h"
#include "lan_sync/hub/scripted_follow_up.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/session/collecting_parts.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace host_loop_test {

using path_ref_seed::PathRefStore;
using namespace std::chrono_literals;

const std::string kHost = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kMember = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kRoomId = std::string(64, 'c');

// The part of the key before the colon names the peer that owns the record. The hub checks it for
// created records, so tests choose the owner through the key.
SyncChange paste(const std::string& key, bool created = true) {
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::PasteText;
  change.created = created;
  change.timestamp = 1000;
  change.text = "hello " + key;
  return change;
}

// Polls `done` until it holds or five seconds pass.
template <typename F>
bool eventually(F done) {
  // Measured on the real clock, because the loop runs on a real thread while the test clock moves
  // only when a test advances it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Offers two ways to run the host. exchange() does one exchange on the test's own thread, while
// start_loop() runs the whole loop on another thread that is reached through commands, the
// local-change flag and the test clock. The room itself is inspected only before the loop starts
// or after it has ended, since the loop works on it in between; during the run the tests rely on
// status snapshots, replies and collections().
class HostLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<TestClock>();
    // The clock is global, so it is installed before the room and the session are built and
    // removed again in TearDown.
    set_clock(clock_);
    listener_ = events().add_listener([this](std::string_view name, const json::Value&, std::string_view target) {
      if (name == "lan-sync-status" && target == "main") ++status_events_;
    });
    // Replaces the collection of local changes: each call takes the next scripted answer, or
    // returns no changes when none is left. The counter goes up in both cases, so collections()
    // tells how many exchanges got as far as collecting.
    const auto parts = collecting_parts([this](SelectionState&, const SyncScope&, std::set<std::string> pending,
                                               const SyncStorageSession&, const Storage&, const db::Connection&)
                                            -> Result<OutgoingCollection, StorageError> {
      std::lock_guard lock(mutex_);
      ++collections_;
      OutgoingCollection collection;
      // The pending images are handed back as they came, so that this collector does not lose any
      // of them.
      collection.pending_images = std::move(pending);
      if (!scripted_.empty()) {
        auto next = std::move(scripted_.front());
        scripted_.pop_front();
        // The failure has already been taken off the queue, so it strikes once and a retry finds
        // the next answer.
        if (!next) return err(next.error());
        for (SyncChange& change : *next) {
          // Copied first, because the change is moved into the record below while the key is still
          // needed for its other fields.
          const std::string key = change.key;
          if (change.record_kind == SyncRecordKind::PathFile) {
            SyncPathReference reference;
            reference.id = key;
            // Points to a file that really exists in the scratch store, so that the upload has
            // something to find.
            reference.original_path = existing_file_.string();
            reference.filename = "notes.txt";
            collection.paths.push_back(
                CollectedPathRecord{CollectedRecord{nullptr, key, key, key, std::move(change)}, reference});
          } else {
            collection.pastes.push_back(CollectedRecord{nullptr, key, key, key, std::move(change)});
          }
        }
      }
      return collection;
    });
    FollowUpFunctions hooks;
    hooks.deliver = [this](SyncStorageSession&, const StorageState&, const std::filesystem::path&,
                           std::vector<SyncEvent> events, const SyncScope&) -> Result<std::uint64_t> {
      std::lock_guard lock(mutex_);
      // Fails before anything is stored, so delivered_ shows only what was delivered successfully.
      if (fail_delivery_) return err(std::string("SYNC_LOCAL_DATA_ERROR"));
      for (SyncEvent& event : events) delivered_.push_back(std::move(event));
      return static_cast<std::uint64_t>(events.size());
    };

    auto session = parts->install_tracking(*store_.state(), kHost);
    ASSERT_TRUE(session) << session.error();
    storage_session_ = *session;
    // Without this the exchange would not collect through the scripted parts installed above.
    storage_session_->parts = parts;
    auto read = read_storage_state(*store_.state());
    ASSERT_TRUE(read);
    database_path_ = *(*read)->database_path();

    room_ = std::make_shared<SharedHubRoom>();
    room_->room = new_hub_room(kHost, "Host", 5);
    // Pasted texts travel in this room.
    room_->room.scope.paste = true;
    room_->room.scope.paste_text = true;
    // The host is a member of its own room with an effective scope of its own. A scope changed
    // directly on the room does not reach the host until this call, so tests that change it later
    // repeat the call.
    sync_host_member_scope(room_->room);
    storage_lock_ = std::make_shared<HostStorageLock>();
    // The same storage session object that the tests look at, so changes to its outbox, warnings
    // and selection can be read from storage_session_.
    storage_lock_->session = storage_session_;
    storage_lock_->database_path = database_path_;
    storage_lock_->storage = store_.state();
    LanSyncStatus hosting;
    hosting.state = "hosting";
    hosting.interval_seconds = 5;
    status_ = std::make_shared<LanSyncStatusHandle>(hosting);
    // One flag is shared by the session and the loop: stop_loop raises it, and the loop raises it
    // itself when it ends with an error.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    session_ = new_lan_session_state(LanSessionValues{stop_, store_.state(), database_path_, kHost});
    session_->follow_up = follow_up_functions(hooks);
  }

  void TearDown() override {
    // The loop must end first, because it still uses the clock and sends the events whose listener
    // is removed next.
    stop_loop();
    events().remove_listener(listener_);
    set_clock(nullptr);
  }

  // A member that joined before the host's last exchange, so the host's new records reach it.
  void add_member() {
    HubRoom& room = room_->room;
    room.join_count += 1;
    insert_room_member(room, kMember, "Member");
    // Brings the host's epoch level with the raised join_count, the same state that an exchange
    // leaves behind. A test that wants a member the host has not met yet adds it without this
    // step.
    room.members.at(kHost).epoch = room.join_count;
  }

  // Answers are used in the order they were queued, one per collection, so two scripts serve two
  // exchanges.
  void script(std::vector<SyncChange> changes) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(changes));
  }
  void script_failure(StorageError error) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(err(std::move(error)));
  }
  // Locked because the counter is raised on the loop's thread.
  int collections() {
    std::lock_guard lock(mutex_);
    return collections_;
  }

  HostLoopContext context() {
    // Each context has its own command channel, and sender_ is replaced with it, so commands reach
    // only the latest context. The other parts are shared pointers, so the room, outbox and status
    // live on from one context to the next.
    auto channel = make_session_command_channel();
    sender_ = channel.sender;
    return HostLoopContext{std::move(channel.receiver),
                           kRoomId,
                           stop_,
                           local_change_,
                           status_,
                           storage_lock_,
                           room_,
                           session_,
                           transfers_,
                           previous_,
                           nullptr,
                           0};
  }

  Status<> exchange() {
    HostLoopContext c = context();
    return run_host_member_exchange(c, *storage_session_);
  }

  void start_loop() {
    // context() runs on the test's thread before the new thread starts, so sender_ is ready as
    // soon as start_loop returns.
    loop_ = std::thread([c = context()]() mutable { run_host_loop(std::move(c)); });
  }
  void stop_loop() {
    // Some tests join the loop themselves after it has ended by an error, and TearDown calls this
    // again, so a loop that is already joined is fine.
    if (!loop_.joinable()) return;
    stop_->store(true);
    loop_.join();
  }

  // Sends a command and waits for its one reply.
  Status<> command(SessionCommand cmd) {
    auto [reply, wait] = diag::OneShot<Status<>>::make();
    cmd.reply = std::move(reply);
    EXPECT_TRUE(sender_.send(std::move(cmd)));
    std::optional<Status<>> out;
    // Waits at most five real seconds. A reply channel that closes without an answer gives the
    // same "no reply" error as a timeout.
    if (wait.wait_until(std::chrono::steady_clock::now() + 5s, out) != diag::OneShot<Status<>>::Wait::Received) {
      return err(std::string("no reply"));
    }
    return *out;
  }
  // A request command that touches nothing: once it is answered the loop has seen the clock.
  void barrier() {
    SessionCommand cmd;
    // No transfer has this key, so the save is refused with a known code and changes nothing.
    cmd.save_transfer = "nobody:nothing";
    auto r = command(std::move(cmd));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SYNC_FILE_NOT_READY");
  }

  LanSyncStatus status() { return lan_sync_status_snapshot(*status_); }

  // Must stay before existing_file_: members are initialised in the order they are declared, and
  // that one writes its file into this store.
  PathRefStore store_;
  std::filesystem::path existing_file_ = store_.write_file("files/notes.txt", 5);
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<SyncStorageSession> storage_session_;
  std::filesystem::path database_path_;
  std::shared_ptr<SharedHubRoom> room_;
  std::shared_ptr<HostStorageLock> storage_lock_;
  std::shared_ptr<LanSyncStatusHandle> status_;
  SyncStopFlag stop_;
  std::shared_ptr<LanSession> session_;
  // Set by a test to report a local write. The loop then exchanges without waiting for the
  // interval.
  std::shared_ptr<std::atomic<bool>> local_change_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TransferTable> transfers_ = std::make_shared<TransferTable>();
  // Receives the storage state when the loop ends, so that a later session of the same room can
  // take it up.
  std::shared_ptr<StorageSessionCache> previous_ = std::make_shared<StorageSessionCache>();
  SessionCommandSender sender_;
  std::thread loop_;
  int listener_ = 0;
  std::atomic<int> status_events_{0};

  // Held by the hooks while they use the fields below, since they may run on the loop's thread.
  std::mutex mutex_;
  std::deque<Result<std::vector<SyncChange>, StorageError>> scripted_;
  int collections_ = 0;
  bool fail_delivery_ = false;
  std::vector<SyncEvent> delivered_;
};

TEST_F(HostLoopTest, TheHostsChangesReachTheMembersAndTheStatusCountsThem) {
  add_member();
  script({paste(kHost + ":p1"), paste(kHost + ":p2")});
  ASSERT_TRUE(exchange());

  const HubRoom& room = room_->room;
  ASSERT_EQ(room.events.size(), 2u);
  EXPECT_EQ(room.events[0].change.key, kHost + ":p1");
  EXPECT_TRUE(room.events[1].recipients.contains(kMember));
  EXPECT_TRUE(outbox_empty(storage_session_->outbox));
  const LanSyncStatus s = status();
  EXPECT_EQ(s.sent_changes, 2u);
  EXPECT_EQ(s.peers.size(), 2u);
  // Exact equality is possible because nothing advances the test clock during the exchange.
  EXPECT_EQ(s.last_sync_at, clock_->now_ms());
  // Shows that the exchange itself brings the epoch level, which add_member relies on.
  EXPECT_EQ(room.members.at(kHost).epoch, room.join_count);
}

// A member that joined since the host's previous round learns of what the host collects next:
// the records the host makes right after a join reach it.
TEST_F(HostLoopTest, AMemberThatJoinedSinceTheHostsLastExchangeLearnsOfItsNextRecords) {
  add_member();
  const std::string late = "dddddddddddddddddddddddddddddddd";
  // Unlike add_member, this leaves the host's epoch one behind join_count, so the host's next
  // exchange comes before it has caught up with the newcomer.
  room_->room.join_count += 1;
  insert_room_member(room_->room, late, "Late");

  script({paste(kHost + ":first")});
  ASSERT_TRUE(exchange());
  script({paste(kHost + ":second")});
  ASSERT_TRUE(exchange());

  const HubRoom& room = room_->room;
  for (const std::string& key : {kHost + ":first", kHost + ":second"}) {
    SCOPED_TRACE(key);
    // Both rounds are checked: the first, made while the host was still behind, and the second,
    // made after it had caught up. Neither may pass over the older or the newer member.
    EXPECT_TRUE(room.members.at(kMember).known_records.contains(key));
    EXPECT_TRUE(room.members.at(late).known_records.contains(key));
  }
  ASSERT_EQ(room.events.size(), 2u);
  EXPECT_TRUE(room.events[0].recipients.contains(late));
  EXPECT_TRUE(room.events[1].recipients.contains(late));
}

TEST_F(HostLoopTest, ARefusedChangeIsDroppedAloneAndTheRestOfItsBatchIsDelivered) {
  add_member();
  // A created record under another peer's key is not the host's to announce.
  script({paste(kHost + ":p1"), paste(kMember + ":stolen"), paste(kHost + ":p2")});
  ASSERT_TRUE(exchange());

  std::vector<std::string> keys;
  for (const HubEvent& event : room_->room.events) keys.push_back(event.change.key);
  EXPECT_EQ(keys, (std::vector<std::string>{kHost + ":p1", kHost + ":p2"}));
  ASSERT_EQ(storage_session_->file_warnings.size(), 1u);
  // The warning names both the record and the reason, so the user can see which change was left
  // out.
  EXPECT_NE(storage_session_->file_warnings[0].find(kMember + ":stolen"), std::string::npos);
  EXPECT_NE(storage_session_->file_warnings[0].find("SYNC_INVALID_RECORD_ORIGIN"), std::string::npos);
  EXPECT_EQ(status().file_warnings, storage_session_->file_warnings);
  // The refused change is not counted: two of the three were sent. The empty outbox below shows
  // that it is also not kept for another try.
  EXPECT_EQ(status().sent_changes, 2u);
  EXPECT_TRUE(outbox_empty(storage_session_->outbox));
}

TEST_F(HostLoopTest, ABatchTheHubCouldNotTakeWaitsAndGoesBeforeAnyNewCollection) {
  add_member();
  script({paste(kHost + ":p1")});
  // Puts the queue at its limit, so any new event is too much. This is a lack of room and not a
  // fault of the change, which is why the batch is kept instead of dropped.
  room_->room.queued_bytes = kMaxQueuedEventBytes;
  auto full = exchange();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "SYNC_QUEUE_FULL");
  EXPECT_TRUE(room_->room.events.empty());
  EXPECT_EQ(outbox_change_count(storage_session_->outbox), 1u);

  room_->room.queued_bytes = 0;
  script({paste(kHost + ":later")});
  ASSERT_TRUE(exchange());
  // The first exchange collected p1 and could not place it. The second sends p1 from the outbox
  // without collecting, so "later" stays scripted until the third.
  EXPECT_EQ(collections(), 1) << "the waiting batch goes out instead of a new collection";
  ASSERT_EQ(room_->room.events.size(), 1u);
  EXPECT_EQ(room_->room.events[0].change.key, kHost + ":p1");

  ASSERT_TRUE(exchange());
  EXPECT_EQ(collections(), 2);
  ASSERT_EQ(room_->room.events.size(), 2u);
  EXPECT_EQ(room_->room.events[1].change.key, kHost + ":later");
}

TEST_F(HostLoopTest, AFileTheHubWillNotReserveIsDroppedAloneAndTheOthersAreUploaded) {
  add_member();
  room_->room.scope.files = true;
  // Files were switched on after SetUp had copied the scope, so the host's own scope has to be
  // brought up to date again.
  sync_host_member_scope(room_->room);
  // The change has no file attached. The collector supplies the path on disk, and the upload is
  // meant to provide the content later.
  auto announced = [](const std::string& key) {
    SyncChange change;
    change.key = key;
    change.record_kind = SyncRecordKind::PathFile;
    change.created = true;
    change.timestamp = 1000;
    return change;
  };
  script({announced(kHost + ":path-f1"), announced(kMember + ":path-f2"), announced(kHost + ":path-f3"), paste(kHost + ":p1")});
  ASSERT_TRUE(exchange());

  EXPECT_TRUE(room_->room.auto_files.contains(kHost + ":path-f1"));
  // This file comes after the refused one in the batch, so finding it here shows that the refusal
  // did not end the loop over the files.
  EXPECT_TRUE(room_->room.auto_files.contains(kHost + ":path-f3"));
  EXPECT_FALSE(room_->room.auto_files.contains(kMember + ":path-f2"));
  ASSERT_EQ(storage_session_->file_warnings.size(), 1u) << ::testing::PrintToString(storage_session_->file_warnings);
  EXPECT_NE(storage_session_->file_warnings[0].find(kMember + ":path-f2"), std::string::npos);
  std::vector<std::string> uploads;
  {
    PoisonLock lock(session_->file_changes_mutex);
    for (const FileChange& file : session_->file_changes) uploads.push_back(file.change.key);
  }
  EXPECT_EQ(uploads, (std::vector<std::string>{kHost + ":path-f1", kHost + ":path-f3"}));
  // The two accepted files are reserved and queued for upload but add no event in this exchange,
  // so the paste is the only one.
  ASSERT_EQ(room_->room.events.size(), 1u) << "the plain change goes on as before";
  EXPECT_TRUE(outbox_empty(storage_session_->outbox));
}

TEST_F(HostLoopTest, AFailedDeliveryKeepsTheCursorButStillAppliesTheRoomScope) {
  add_member();
  HubRoom& room = room_->room;
  // Makes the room's rule differ from the one the storage session starts with, so that applying it
  // can be seen.
  room.scope.selection.marked_only = true;
  // The member's change waits in the room as an event for the host, whose cursor has not passed it
  // yet.
  ASSERT_TRUE(fan_out_changes(room, kMember, {paste(kMember + ":m1")}));
  const std::uint64_t cursor = room.members.at(kHost).cursor;

  fail_delivery_ = true;
  auto failed = exchange();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SYNC_LOCAL_DATA_ERROR");
  // The cursor marks what the host has safely stored. Had it moved despite the failure, the event
  // would not be offered again.
  EXPECT_EQ(room.members.at(kHost).cursor, cursor);
  EXPECT_EQ(storage_session_->selection.rule, room.scope.selection);

  fail_delivery_ = false;
  ASSERT_TRUE(exchange());
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].change.key, kMember + ":m1");
  EXPECT_EQ(room.members.at(kHost).cursor, room.event_sequence);
  EXPECT_EQ(status().received_changes, 1u);

  // A third exchange with the cursor at the end of the events finds nothing new.
  ASSERT_TRUE(exchange());
  EXPECT_EQ(delivered_.size(), 1u) << "nothing is delivered twice";
}

TEST_F(HostLoopTest, TheLastSyncTimeStaysUnsetWhileTheHostIsAlone) {
  script({paste(kHost + ":p1")});
  ASSERT_TRUE(exchange());
  const LanSyncStatus s = status();
  // Nobody else is there to sync with, so no time is shown. The change still counts as sent,
  // because the hub accepted it.
  EXPECT_FALSE(s.last_sync_at);
  EXPECT_EQ(s.sent_changes, 1u);
  EXPECT_EQ(s.peers, (std::vector<PeerInfo>{{kHost, "Host"}}));
  EXPECT_EQ(s.interval_seconds, 5u);
}

TEST_F(HostLoopTest, TheLoopExchangesAtTheIntervalAndAtOnceAfterALocalWrite) {
  start_loop();
  // Makes sure that the loop has taken its first tick at the current test time, so the seconds
  // added below count from there.
  barrier();
  EXPECT_EQ(collections(), 0);
  clock_->advance(4s);
  barrier();
  EXPECT_EQ(collections(), 0) << "4 of 5 seconds is not yet due";
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return collections() == 1; }));
  // Gives the loop another full round at the same time. If the exchange had not moved the tick, it
  // would still be due and a second collection would follow.
  barrier();
  EXPECT_EQ(collections(), 1) << "the tick moved with the exchange";

  // The clock stays where it is, so only the flag can cause this exchange.
  local_change_->store(true);
  ASSERT_TRUE(eventually([&] { return collections() == 2; }));
  EXPECT_FALSE(local_change_->load()) << "the flag is swapped back";
}

TEST_F(HostLoopTest, SettingsCommandsRunAnExchangeAndChangeTheRoom) {
  start_loop();
  const int before = status_events_.load();
  // A command with neither a request nor settings still counts as a settings command and runs an
  // exchange.
  SessionCommand plain;
  EXPECT_TRUE(command(std::move(plain)));
  EXPECT_EQ(collections(), 1);
  EXPECT_EQ(status_events_.load(), before + 2) << "once from the exchange, once from the settings step";

  SessionCommand interval;
  interval.interval = 10;
  EXPECT_TRUE(command(std::move(interval)));
  EXPECT_EQ(collections(), 2);
  EXPECT_EQ(status().interval_seconds, 10u);

  SessionCommand scope;
  // Only files is set in the patch. The other switches of the scope are meant to stay as they are.
  scope.scope_change = ScopePatch{};
  scope.scope_change->files = true;
  EXPECT_TRUE(command(std::move(scope)));
  EXPECT_TRUE(status().scope.files);

  // The loop has to end before the room is read directly.
  stop_loop();
  EXPECT_EQ(room_->room.interval_seconds, 10u);
  EXPECT_TRUE(room_->room.scope.files);
  // The new scope also has to reach the host as a member, not just the room's own settings.
  EXPECT_TRUE(room_->room.members.at(kHost).effective_scope.files);
}

TEST_F(HostLoopTest, ASettingsCommandTheRoomCannotTakeIsRefusedAndTheSessionGoesOn) {
  start_loop();
  // Values below, between and above those accepted elsewhere in these tests, which are 3, 5 and
  // 10.
  for (std::uint32_t bad : {0u, 4u, 11u}) {
    SessionCommand cmd;
    cmd.interval = bad;
    cmd.scope_change = ScopePatch{};
    // A valid scope change travels with the bad interval. It must not be applied alone, so the
    // whole command has to be checked before anything is changed.
    cmd.scope_change->files = true;
    auto refused = command(std::move(cmd));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "SYNC_INVALID_INTERVAL");
  }
  SessionCommand bad_rule;
  bad_rule.scope_change = ScopePatch{};
  bad_rule.scope_change->files = true;
  bad_rule.scope_change->selection = default_selection_rule();
  // The reverse case: files is valid, but one malformed group key in the same patch refuses all of
  // it.
  bad_rule.scope_change->selection->group_keys = {"not a group key"};
  auto refused = command(std::move(bad_rule));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SYNC_INVALID_DATA");
  // The checks come before the exchange, so a refused command does not even collect.
  EXPECT_EQ(collections(), 0);
  EXPECT_EQ(status().state, "hosting");
  SessionCommand good;
  good.interval = 3;
  EXPECT_TRUE(command(std::move(good)));
  stop_loop();
  EXPECT_EQ(room_->room.interval_seconds, 3u);
  EXPECT_FALSE(room_->room.scope.files) << "a refused command changes nothing";
}

TEST_F(HostLoopTest, ARequestCommandIsAnsweredWithoutAnExchangeUnlessATickIsDue) {
  add_member();
  // Builds the change from the given key alone, so the transfer needs no real paste record in the
  // store.
  TransferChangeSources sources;
  sources.load_group_snapshot = [](const Storage&, const TransferRecord&) -> Result<std::optional<TransferGroup>> {
    return std::optional<TransferGroup>();
  };
  sources.build_paste_change = [](db::Connection&, const Storage&, const std::string&, const std::string& key)
      -> Result<std::optional<SyncChange>, StorageError> { return std::optional<SyncChange>(paste(key)); };
  session_->transfer_sources = std::make_shared<const TransferChangeSources>(std::move(sources));
  start_loop();

  SessionCommand send;
  send.transfer = TransferRequest{"job-1", TransferRecord{TransferRecordKind::Paste, "item-1", std::nullopt}, {kMember}};
  send.interval = 10;  // not applied: a request command carries no settings
  EXPECT_TRUE(command(std::move(send)));
  EXPECT_EQ(collections(), 0);
  // The transfer went out and was counted although no exchange ran.
  EXPECT_EQ(status().sent_changes, 1u);

  // Both a save and a transfer: only the save runs.
  SessionCommand both;
  both.save_transfer = "nobody:nothing";
  both.transfer = TransferRequest{"job-2", TransferRecord{TransferRecordKind::Paste, "item-2", std::nullopt}, {kMember}};
  auto saved = command(std::move(both));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "SYNC_FILE_NOT_READY");

  // Makes the tick due before the command is sent. The command is answered first, and the exchange
  // follows in the same round or the next.
  clock_->advance(5s);
  SessionCommand late;
  late.save_transfer = "nobody:nothing";
  EXPECT_FALSE(command(std::move(late)));
  ASSERT_TRUE(eventually([&] { return collections() == 1; })) << "a due tick follows the request";

  stop_loop();
  std::size_t one_time = 0;
  // Only job-1 may have left a one-time event. A second one would mean that the transfer sent
  // along with the save had also run.
  for (const HubEvent& event : room_->room.events) one_time += event.one_time ? 1 : 0;
  EXPECT_EQ(one_time, 1u);
  // Still 5: the interval of 10 carried by the transfer command was ignored.
  EXPECT_EQ(room_->room.interval_seconds, 5u);
}

TEST_F(HostLoopTest, SavingAHeldTransferDeliversItWithTheRoomScopeAndCountsIt) {
  SyncChange held = paste(kMember + ":transfer-t1");
  {
    PoisonLock lock(session_->incoming_mutex);
    // The entry is one-time and already complete, as if its file had arrived, so the save can
    // deliver it without a worker.
    session_->incoming[held.key] = IncomingTransfer{SyncEvent{7, held, true}, "complete", "Member"};
  }
  start_loop();
  SessionCommand save;
  save.save_transfer = held.key;
  EXPECT_TRUE(command(std::move(save)));
  // The save is handled as a request, so it does not wait for an exchange or cause one.
  EXPECT_EQ(collections(), 0);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].change, held);
  EXPECT_EQ(status().received_changes, 1u);
}

TEST_F(HostLoopTest, AChangedDatabaseRefusesATransferAloneButEndsTheSessionAtTheNextExchange) {
  add_member();
  {
    // The data directory moved: the store now holds another database.
    auto moved = open_storage(store_.scratch() / "moved");
    ASSERT_TRUE(moved);
    // The block ends the write access to the store before the loop starts, as the loop needs to
    // reach the storage itself.
    auto write = write_storage_state(*store_.state());
    ASSERT_TRUE(write);
    write->slot() = std::move(moved).value();
  }
  start_loop();
  SessionCommand send;
  send.transfer = TransferRequest{"job-1", std::string("/tmp/x"), {kMember}};
  auto refused = command(std::move(send));
  ASSERT_FALSE(refused);
  // The database path no longer matches the one the session began with. A single transfer only
  // fails, since the user can repeat it, and the status goes on as "hosting".
  EXPECT_EQ(refused.error(), "SYNC_STORAGE_CHANGED");
  EXPECT_EQ(status().state, "hosting");

  local_change_->store(true);
  ASSERT_TRUE(eventually([&] { return stop_->load(); }));
  // Joined directly because the loop has stopped itself. Without the join the final status and the
  // cache could be read too early.
  loop_.join();
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().error, "SYNC_STORAGE_CHANGED");
  // The path is checked before collecting, so no record of the other database enters this room.
  EXPECT_EQ(collections(), 0);
  PoisonLock lock(previous_->mutex);
  ASSERT_TRUE(previous_->session) << "the slot is written although the tracking stays";
  EXPECT_FALSE(previous_->session->closed);
}

TEST_F(HostLoopTest, AFatalExchangeErrorIsRepliedThenEndsTheSessionAsError) {
  start_loop();
  // Invalid data will not get better by trying again, so this kind of failure ends the session,
  // unlike the locked database in a later test.
  script_failure(StorageError::invalid_data("损坏"));
  SessionCommand cmd;
  cmd.interval = 10;
  auto failed = command(std::move(cmd));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "数据格式错误：损坏");
  // The reply is sent before the loop ends, so the flag may still be down when the command returns
  // and has to be waited for.
  ASSERT_TRUE(eventually([&] { return stop_->load(); }));
  loop_.join();

  const LanSyncStatus s = status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "数据格式错误：损坏");
  EXPECT_TRUE(s.peers.empty());
  // The exchange runs before the settings are applied. As it failed, the new interval of 10 was
  // not taken over and the old 5 remains.
  EXPECT_EQ(room_->room.interval_seconds, 5u);
  PoisonLock lock(previous_->mutex);
  EXPECT_EQ(previous_->room_id, kRoomId);
  ASSERT_TRUE(previous_->session);
  // Even after an error the state is kept for the room, and closed shows that its tracking was
  // ended, in contrast to the changed database above.
  EXPECT_TRUE(previous_->session->closed);
}

TEST_F(HostLoopTest, ATransientFailureShowsItsCodeRetriesAndClearsOnSuccess) {
  start_loop();
  // SQLite's code 5 means that the database is busy. Another connection may release it soon, so
  // the loop keeps the session and tries again.
  script_failure(StorageError(SqliteError::failure(5, "database is locked")));
  local_change_->store(true);
  ASSERT_TRUE(eventually([&] { return status().error.has_value(); }));
  EXPECT_NE(status().error->find("database is locked"), std::string::npos);
  EXPECT_EQ(status().state, "hosting");
  barrier();
  // The barrier gives the loop a further round at the same time, and it must not retry in it.
  EXPECT_EQ(collections(), 1) << "the retry waits its pause";

  // One second is well short of the interval of 5, so this exchange comes from the retry and not
  // from a regular tick.
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return collections() == 2; }));
  // Waited for separately: the collection is counted early in the exchange, while the error is
  // cleared only when the exchange has succeeded.
  ASSERT_TRUE(eventually([&] { return !status().error.has_value(); }));
  EXPECT_FALSE(stop_->load());
}

TEST_F(HostLoopTest, AFailedDeliveryKeepsTheSessionAndIsTriedAgainAtTheNextTick) {
  add_member();
  // Queued before the loop starts, while the room can still be used from this thread.
  ASSERT_TRUE(fan_out_changes(room_->room, kMember, {paste(kMember + ":m1")}));
  fail_delivery_ = true;
  start_loop();
  barrier();  // the loop has taken its first tick
  clock_->advance(5s);
  // Compares the whole optional, so a status without an error simply does not match yet.
  ASSERT_TRUE(eventually([&] { return status().error == std::optional<std::string>("SYNC_LOCAL_DATA_ERROR"); }));
  // A round that still found the tick due would exchange after answering the first of these.
  barrier();
  barrier();
  // A failed delivery waits for the regular tick, whereas the busy database above is retried after
  // a shorter pause.
  EXPECT_EQ(collections(), 1) << "no new attempt before the next tick";
  EXPECT_EQ(status().state, "hosting");

  fail_delivery_ = false;
  clock_->advance(5s);
  ASSERT_TRUE(eventually([&] { return collections() == 2; }));
  ASSERT_TRUE(eventually([&] { return !status().error.has_value(); }));
  stop_loop();
  // The event is delivered once, although two exchanges tried it, because the failed one left the
  // cursor in place.
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].change.key, kMember + ":m1");
}

TEST_F(HostLoopTest, StoppingLeavesTheStorageStateForTheNextSessionOfTheRoom) {
  script({paste(kHost + ":p1")});
  start_loop();
  local_change_->store(true);
  ASSERT_TRUE(eventually([&] { return collections() == 1; }));
  stop_loop();

  // A requested stop leaves the last status untouched; only failures write "error".
  EXPECT_EQ(status().state, "hosting") << "a stop is no failure";
  PoisonLock lock(previous_->mutex);
  EXPECT_EQ(previous_->room_id, kRoomId);
  // Room id and database path are stored with the state, so a later session can tell whether it
  // belongs to the same room and data.
  EXPECT_EQ(previous_->database_path, database_path_);
  ASSERT_TRUE(previous_->session);
  // The pointers differ, so later changes to this session's own object do not reach the kept one.
  EXPECT_NE(previous_->session, storage_session_) << "a copy is kept";
  EXPECT_TRUE(previous_->session->closed);
  EXPECT_EQ(previous_->session->local_peer_id, kHost);
}

}  // namespace host_loop_test
}  // namespace tova::lan_sync
