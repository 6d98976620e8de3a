/*
 * Checks what a member does with the events it receives and with the files it sends.
 * receive_answer_events trims events by scope, passes plain ones on and parks a path reference
 * that has a file in session->incoming until save_received_transfer delivers it. An entry's phase
 * there (pending, receiving, complete, saved, failed) decides whether a new change of the same key
 * is held, delivered or started over. The follow-up hooks replace delivery and the workers, so the
 * tests only count starts and collect events. Upload starts are tested with real threads.
 */
#include "lan_sync/hub/follow_up.h"
#include "lan_sync/hub/scripted_follow_up.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/session/storage_session.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

// Switches on everything these tests depend on, so that each test turns off just the switch it is
// about.
SyncScope open_scope() {
  SyncScope scope;
  scope.images = scope.ocr = scope.favorites = scope.annotations = true;
  scope.paste = scope.paste_text = scope.paste_images = scope.paste_favorites = true;
  scope.files = scope.file_favorites = true;
  scope.clipboard_collected = scope.paste_clipboard_collected = scope.file_clipboard_collected = true;
  return scope;
}

// The text is set because an event without content could be trimmed away for that reason alone.
SyncEvent paste_event(std::uint64_t sequence, const std::string& key) {
  SyncEvent event;
  event.sequence = sequence;
  event.change.key = key;
  event.change.record_kind = SyncRecordKind::PasteText;
  event.change.created = true;
  event.change.text = "hello";
  return event;
}

// With a file the event announces a new record whose bytes must still be fetched. Without one
// there is nothing to wait for, so it can be delivered at once.
SyncEvent path_event(std::uint64_t sequence, const std::string& key, bool with_file = true) {
  SyncEvent event;
  event.sequence = sequence;
  event.change.key = key;
  event.change.record_kind = SyncRecordKind::PathFile;
  event.change.created = true;
  if (with_file) {
    event.change.file = SyncFile{"a.txt", 3, std::string(64, 'b')};
  } else {
    // A later touch of a record the receiver has: its favourite mark alone.
    event.change.created = false;
    event.change.favorite = true;
  }
  return event;
}

// Keeps the order of the events, so comparing the keys also checks that trimming does not reorder
// them.
std::vector<std::string> keys_of(const std::vector<SyncEvent>& events) {
  std::vector<std::string> out;
  for (const SyncEvent& event : events) out.push_back(event.change.key);
  return out;
}

class FollowUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FollowUpFunctions hooks;
    // Counts each attempt to start a worker, including those that spawn_result_ makes fail. No
    // file is fetched, so tests move an entry's phase forward themselves.
    hooks.spawn_file_worker = [this](const std::shared_ptr<LanSession>&) -> Status<> {
      ++spawned_;
      return spawn_result_;
    };
    hooks.deliver = [this](SyncStorageSession&, const StorageState&, const std::filesystem::path& path,
                           std::vector<SyncEvent> events, const SyncScope&) -> Result<std::uint64_t> {
      // The path must be the one the session was created with.
      EXPECT_EQ(path, "/db/pelkaro.sqlite3");
      // Returns before anything is recorded, so delivered_ holds only events whose delivery
      // succeeded.
      if (deliver_error_) return err(*deliver_error_);
      for (const SyncEvent& event : events) delivered_.push_back(event);
      return static_cast<std::uint64_t>(events.size());
    };
    session_ = new_lan_session_state({nullptr, storage_, "/db/pelkaro.sqlite3", "me"});
    session_->follow_up = follow_up_functions(hooks);
  }
  void TearDown() override {
    // The stop flag goes up before the join, so that a worker watching it can end instead of
    // keeping the join waiting.
    session_->stop->store(true);
    join_lan_session_workers(*session_);
  }

  std::shared_ptr<StorageState> storage_ = std::make_shared<StorageState>(nullptr);
  std::shared_ptr<LanSession> session_;
  SyncStorageSession storage_session_;
  int spawned_ = 0;
  Status<> spawn_result_ = ok_status();
  std::optional<std::string> deliver_error_;
  std::vector<SyncEvent> delivered_;
};

TEST_F(FollowUpTest, TheReceiveScopeTrimsEverythingButOneTimeEvents) {
  SyncScope scope = open_scope();
  scope.paste_clipboard_collected = false;
  scope.images = false;
  std::vector<SyncEvent> events;
  events.push_back(paste_event(1, "plain"));
  SyncEvent collected = paste_event(2, "collected");
  collected.change.collected = true;
  events.push_back(collected);
  SyncEvent selected = paste_event(3, "collected-selected");
  // Collected pastes are switched off in this scope, but this one carries an organization and
  // passes. Its presence is what counts: selected is false here and the event still gets through.
  selected.change.collected = true;
  selected.change.organization = SyncOrganization{};
  selected.change.organization->selected = false;
  events.push_back(selected);
  SyncEvent image;
  image.sequence = 4;
  // The record kind is Ocr, but the only content set is an image. With images off nothing is left
  // to deliver, although ocr itself is still on.
  image.change.key = "image";
  image.change.record_kind = SyncRecordKind::Ocr;
  image.change.image = SyncImage{std::string(64, 'a'), "AAAA"};
  events.push_back(image);
  // The same image passes once it is marked one-time, because a transfer sent on purpose does not
  // follow the receive scope.
  SyncEvent one_time = image;
  one_time.sequence = 5;
  one_time.change.key = "one-time-image";
  one_time.one_time = true;
  events.push_back(one_time);

  auto out = receive_answer_events(session_, events, scope, {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(keys_of(*out), (std::vector<std::string>{"plain", "collected-selected", "one-time-image"}));
  EXPECT_EQ(out->back(), one_time) << "a one-time event is delivered untouched";

  scope.paste_clipboard_collected = true;
  out = receive_answer_events(session_, {collected}, scope, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(keys_of(*out), std::vector<std::string>{"collected"});
  // The switch for collected pastes only adds to the one for texts. With texts off, both the
  // collected and the plain paste are dropped.
  scope.paste_text = false;
  out = receive_answer_events(session_, {collected, paste_event(6, "plain")}, scope, {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

TEST_F(FollowUpTest, APathReferenceWithAFileIsHeldUntilItsFileHasCome) {
  const std::vector<PeerInfo> peers = {PeerInfo{"sender", "Laptop"}, PeerInfo{"me", "Desk"}};
  auto out = receive_answer_events(
      session_, {path_event(1, "sender:transfer-1"), path_event(2, "nofile", false), path_event(3, "orphan")},
      open_scope(), peers);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(keys_of(*out), std::vector<std::string>{"nofile"});
  // One start for each of the two held files; the event without a file needs none.
  EXPECT_EQ(spawned_, 2);
  {
    // The block releases the lock before the next receive call, which takes the same mutex.
    PoisonLock lock(session_->incoming_mutex);
    ASSERT_EQ(session_->incoming.size(), 2u);
    EXPECT_EQ(session_->incoming["sender:transfer-1"].phase, "pending");
    // The name is found through the part of the key before the colon: "sender" is in the peer list
    // as "Laptop". The key "orphan" matches no peer and gets no name.
    EXPECT_EQ(session_->incoming["sender:transfer-1"].source_name, "Laptop");
    EXPECT_EQ(session_->incoming["orphan"].source_name, std::nullopt);
    session_->incoming["sender:transfer-1"].phase = "receiving";
  }
  // Again while its file is on the way: not delivered, but its favourite mark is kept.
  SyncEvent again = path_event(4, "sender:transfer-1");
  again.change.favorite = true;
  out = receive_answer_events(session_, {again}, open_scope(), peers);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  // The entry is already being received, so no second worker is started for it.
  EXPECT_EQ(spawned_, 2);
  {
    PoisonLock lock(session_->incoming_mutex);
    EXPECT_EQ(session_->incoming["sender:transfer-1"].event.change.favorite, true);
    // Only the favourite mark is merged into the held event. Its sequence is still 1, not 4, so
    // the first announcement stays the one that is delivered.
    EXPECT_EQ(session_->incoming["sender:transfer-1"].event.sequence, 1u);
  }

  // The later save delivers the held change with that mark.
  auto saved = save_received_transfer(*session_, "sender:transfer-1", storage_session_, open_scope());
  ASSERT_TRUE(saved) << saved.error();
  // This is the count returned by the deliver hook. The save went through although the phase was
  // still "receiving", so the phase is not a condition for saving.
  EXPECT_EQ(*saved, 1u);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].change.favorite, true);
  // Once saved (or complete), a new change of the record is delivered at once.
  out = receive_answer_events(session_, {path_event(5, "sender:transfer-1")}, open_scope(), peers);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1u);
  {
    PoisonLock lock(session_->incoming_mutex);
    // Ends the transfer in a state from which no delivery will follow. Holding new changes back
    // would then lose them, so the next one replaces the entry and starts a third worker.
    session_->incoming["orphan"].phase = "failed";
  }
  // A transfer that ended otherwise starts over.
  out = receive_answer_events(session_, {path_event(6, "orphan")}, open_scope(), peers);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(spawned_, 3);
  PoisonLock lock(session_->incoming_mutex);
  EXPECT_EQ(session_->incoming["orphan"].phase, "pending");
  // In contrast to the merge above, a restart takes the new event as a whole, with its sequence.
  EXPECT_EQ(session_->incoming["orphan"].event.sequence, 6u);
}

TEST_F(FollowUpTest, TheReceiveStepReportsItsFailures) {
  // The error of a worker that could not start reaches the caller unchanged.
  spawn_result_ = err(std::string("SYNC_FILE_SPOOL_FULL"));
  auto failed = receive_answer_events(session_, {path_event(1, "k")}, open_scope(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SYNC_FILE_SPOOL_FULL");
  // Acts as if a thread had failed while holding the table. The worker start is still set to fail,
  // so the different code below shows that the table is locked before a worker is started.
  session_->incoming_mutex.mark_poisoned();
  auto poisoned = receive_answer_events(session_, {path_event(2, "k2")}, open_scope(), {});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "SYNC_STATE_UNAVAILABLE");
  // Events that never touch the table still go through.
  EXPECT_TRUE(receive_answer_events(session_, {paste_event(3, "p")}, open_scope(), {}));
}

TEST_F(FollowUpTest, SavingATransferChecksItsStateAndClearsItsJobs) {
  struct Row {
    const char* name;
    bool held;
    bool stopped;
    bool one_time;
    bool files;
    // Null means that the save is expected to succeed.
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"not held", false, false, false, true, "SYNC_FILE_NOT_READY"},
      {"stopping", true, true, false, true, "SYNC_STOPPED"},
      {"files switched off", true, false, false, false, "SYNC_TRANSFER_CANCELLED"},
      {"one-time despite files off", true, false, true, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own session, since the stop flag and the held entry would carry over. The
    // hooks are shared, which is why delivered_ is cleared for each row.
    auto session = new_lan_session_state({nullptr, storage_, "/db/pelkaro.sqlite3", "me"});
    session->follow_up = session_->follow_up;
    if (row.held) {
      SyncEvent event = path_event(1, "k");
      event.one_time = row.one_time;
      session->incoming["k"] = IncomingTransfer{event, "complete", std::nullopt};
    }
    session->stop->store(row.stopped);
    SyncScope scope = open_scope();
    // The scope at the time of saving counts, not the one in force when the file was announced. A
    // one-time transfer is exempt from it.
    scope.files = row.files;
    delivered_.clear();
    auto saved = save_received_transfer(*session, "k", storage_session_, scope);
    if (row.expected) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), row.expected);
      EXPECT_TRUE(delivered_.empty());
      // A refused save leaves the phase alone, so it can be tried again later.
      if (row.held) EXPECT_EQ(session->incoming["k"].phase, "complete");
    } else {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(session->incoming["k"].phase, "saved");
    }
  }

  session_->incoming["k"] = IncomingTransfer{path_event(1, "k"), "complete", std::nullopt};
  // Two of the four jobs belong to "k", placed so that removing only the first match, or
  // disturbing the order of the others, would show.
  session_->file_jobs = {FileJob{"a"}, FileJob{"k"}, FileJob{"b"}, FileJob{"k"}};
  deliver_error_ = "SYNC_LOCAL_DATA_ERROR";
  auto failed = save_received_transfer(*session_, "k", storage_session_, open_scope());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SYNC_LOCAL_DATA_ERROR");
  // The phase and the jobs change only after the delivery has succeeded. Otherwise a failed save
  // would lose the work needed to repeat it.
  EXPECT_EQ(session_->incoming["k"].phase, "complete");
  EXPECT_EQ(session_->file_jobs.size(), 4u);

  deliver_error_.reset();
  delivered_.clear();
  ASSERT_TRUE(save_received_transfer(*session_, "k", storage_session_, open_scope()));
  // Saving an entry that is already saved is allowed and delivers it again, so two saves give two
  // deliveries.
  ASSERT_TRUE(save_received_transfer(*session_, "k", storage_session_, open_scope()));
  EXPECT_EQ(delivered_.size(), 2u) << "each save delivers";
  EXPECT_EQ(session_->incoming["k"].phase, "saved");
  ASSERT_EQ(session_->file_jobs.size(), 2u);
  EXPECT_EQ(session_->file_jobs[0].transfer_key, "a");
  EXPECT_EQ(session_->file_jobs[1].transfer_key, "b");
}

TEST_F(FollowUpTest, UploadsStartOneWorkerHoweverManyCallersHandFilesOver) {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  bool finish = false;
  FollowUpFunctions hooks;
  // The worker stays inside this hook until finish is set, so the running flag is still up while
  // all four callers hand in their files. Lowering the flag is the worker's own duty; if it stayed
  // up, no later upload could start a worker.
  hooks.run_file_worker = [&](const std::shared_ptr<LanSession>& session) {
    std::unique_lock lock(mutex);
    ++runs;
    changed.notify_all();
    changed.wait(lock, [&] { return finish; });
    session->upload_worker_running.store(false);
  };
  session_->follow_up = follow_up_functions(hooks);

  ASSERT_TRUE(start_file_change_uploads(session_, {}));
  EXPECT_TRUE(session_->workers.empty()) << "an empty list starts nothing";
  EXPECT_FALSE(session_->upload_worker_running.load());

  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      FileChange file{path_event(1, "f" + std::to_string(i)).change, "/tmp/f", "f"};
      EXPECT_TRUE(start_file_change_uploads(session_, {file}));
    });
  }
  // All four calls must be over before the worker may finish. A late caller could otherwise find
  // the flag down and rightly start a second worker.
  for (std::thread& caller : callers) caller.join();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return runs == 1; }));
    finish = true;
    changed.notify_all();
  }
  // The hook refers to local variables of this test, so the worker has to end before they go out
  // of scope. After the join runs can also be read without the mutex.
  join_lan_session_workers(*session_);
  EXPECT_EQ(runs, 1);
  // The hook takes nothing from the queue, so the files of all four callers are still there,
  // including those that started no worker.
  EXPECT_EQ(session_->file_changes.size(), 4u);

  session_->file_changes_mutex.mark_poisoned();
  auto poisoned = start_file_change_uploads(session_, {FileChange{}});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "SYNC_STATE_UNAVAILABLE");
}

TEST_F(FollowUpTest, WithoutTheFileTransferTheUploadWorkerEndsAndCanStartAgain) {
  // Without follow-up functions a worker is still started, but it only lowers the flag and ends.
  // The queued file stays for a later start.
  session_->follow_up = nullptr;
  ASSERT_TRUE(start_file_change_uploads(session_, {FileChange{}}));
  join_lan_session_workers(*session_);
  EXPECT_FALSE(session_->upload_worker_running.load());
  EXPECT_EQ(session_->file_changes.size(), 1u) << "the files wait for a real worker";
  auto none =
      deliver_received_changes(*session_, storage_session_, *storage_, "/db", {paste_event(1, "p")}, open_scope());
  ASSERT_TRUE(none);
  // Having nobody to deliver to is not an error: the answer is zero changes delivered.
  EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace tova::lan_sync
