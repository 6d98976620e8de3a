/*
 * Runs the member's sync worker on a thread of its own against a host kept in memory, and judges
 * it by the requests that host received and the status the worker published. A test queues
 * batches, the worker collects them through an injected function and sends them through
 * TwinHost::handle, and the answers drive its sequence, cursor and outbox. Session time moves only
 * when a test moves the clock, while the waits are bounded in real time. Host settings belong
 * before start() or under the host's lock, and the storage session is read once the worker has
 * ended. The last tests call the file request and status helpers directly.
 */
#include "lan_sync/hub/member_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/follow_up.h"
#include "lan_sync/hub/scripted_follow_up.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/session/collecting_parts.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync::member_worker_testing {
namespace {

using namespace std::chrono_literals;

const std::string kMember = "10112233445566778899aabbccddeeff";
const std::string kHost = "20112233445566778899aabbccddeeff";

// Everything but the key is fixed or derived from it, so two changes made for one key compare
// equal. The resend test relies on change equality to show that a batch went out unaltered.
SyncChange paste(const std::string& key) {
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::PasteText;
  change.created = true;
  change.timestamp = 1'700'000'000'000;
  change.text = "text of " + key;
  return change;
}

// A host for one member that keeps the exchange sequence rules: the next sequence is applied, the
// same one again is answered from the last answer, anything else is refused. It can lose
// requests or answers and refuse content.
class TwinHost {
 public:
  // Called on the worker's thread. A request is recorded before it is answered, so lost and
  // refused ones count as well. The lock is held while tamper and ledger run, so neither may call
  // with() or a wait function: the mutex is not recursive.
  Result<Response> handle(const Request& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    Result<Response> result = answer_locked(request);
    cv_.notify_all();
    return result;
  }

  // Waits (bounded) until `done` holds for the host's state.
  bool wait_for(const std::function<bool()>& done) {
    // The predicate runs with the lock held and reads the fields directly; calling with() inside
    // it would lock the same mutex twice. The 20 s are real time, as the test clock stands still
    // unless a test moves it.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, done);
  }
  // The short form serves two ends: it gives the worker a moment after a step of the clock, and it
  // shows that something does not happen, where false is the wanted result.
  bool wait_for_briefly(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 400ms, done);
  }
  // For reading or changing the host from the test's thread while the worker may be calling it.
  // The result is returned by value, so it can be used after the lock is gone.
  template <typename F>
  auto with(F f) {
    std::lock_guard lock(mutex_);
    return f();
  }

  // Under the host's lock.
  std::vector<std::string> accepted;
  // One of these keys in a batch refuses the whole batch, which is what makes the worker fall back
  // to sending its changes one at a time.
  std::set<std::string> refused_keys;
  bool refuse_interval = false;
  // A lost request is dropped before the host looks at its sequence, so sending it again is new to
  // the host. A lost answer is dropped after the changes were applied, so sending it again is a
  // repeat.
  int lose_requests = 0;
  int lose_answers = 0;
  std::uint32_t answer_interval = 3;
  std::uint64_t events_cursor = 0;
  std::vector<SyncEvent> pending_events;
  std::vector<Request> requests_;
  std::vector<std::size_t> reserve_sizes;
  std::optional<std::string> reserve_error;
  std::uint64_t begin_offset = 0;  // where the host wants an upload to go on
  std::uint64_t write_skew = 0;    // added to the offset a write answers
  // Changes every accepted exchange answer.
  std::function<void(Response&)> tamper;
  // Answers the reconciliation's requests when set.
  std::function<Response(const Request&)> ledger;

  // Takes no lock of its own: call it from with() or from a wait predicate, which already hold it.
  std::size_t count_kind(std::string_view kind) {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
      return sync_request_kind(r) == kind;
    }));
  }

 private:
  // Builds an answer the worker accepts: the right ids, both peers listed, a valid interval and a
  // cursor not below the one sent. The tests of invalid answers start from this one and break a
  // single rule each.
  Response room_answer(std::uint64_t cursor) {
    Response answer;
    answer.peer_id = kMember;
    answer.coordinator_peer_id = kHost;
    answer.cursor = std::max(cursor, events_cursor);
    answer.interval_seconds = answer_interval;
    answer.peers = {{kHost, "Host"}, {kMember, "Member"}};
    for (const SyncEvent& e : pending_events)
      if (e.sequence > cursor) answer.events.push_back(e);
    return answer;
  }
  // A refusal is a delivered answer with an error in it, unlike err(), which stands for a failed
  // connection. The worker tells them apart: it repeats a request after a failed connection, but
  // drops or reports what the host refused.
  static Response refusal(std::string code) {
    Response answer;
    answer.error = std::move(code);
    return answer;
  }

  // Expects the lock to be held. A request to be lost returns here, before any state changes, so
  // sequence_ still waits for the same number.
  Result<Response> answer_locked(const Request& request) {
    if (lose_requests > 0) {
      --lose_requests;
      return err(std::string(kSyncConnectionClosed));
    }
    // Only the two exchange kinds go on to the sequence check. Every other branch below returns
    // its own answer, which is why changes is not null once the check is reached.
    std::uint64_t sequence = 0;
    std::uint64_t cursor = 0;
    const std::vector<SyncChange>* changes = nullptr;
    bool has_interval = false;
    if (const auto* e = std::get_if<Request::Exchange>(&request.message)) {
      sequence = e->sequence, cursor = e->cursor, changes = &e->changes, has_interval = e->interval_seconds.has_value();
    } else if (const auto* p = std::get_if<Request::ExchangePartial>(&request.message)) {
      sequence = p->sequence, cursor = p->cursor, changes = &p->changes;
    } else if (std::holds_alternative<Request::FileBegin>(request.message)) {
      Response answer = room_answer(0);
      answer.file_reply = FileReply{};
      answer.file_reply->offset = begin_offset;
      return answer;
    } else if (const auto* w = std::get_if<Request::FileWrite>(&request.message)) {
      Response answer = room_answer(0);
      answer.file_reply = FileReply{};
      // The answer names the offset where the next chunk should start, so the first full chunk of
      // 524,288 bytes at offset 0 is answered with 524,288. A write_skew of 1 makes it 524,289,
      // which the worker must notice.
      answer.file_reply->offset = w->offset + w->data.size() + write_skew;
      return answer;
    } else if (const auto* r = std::get_if<Request::AutoFileReserve>(&request.message)) {
      // Counted before a possible refusal, so refused reservations show up in the sizes too.
      reserve_sizes.push_back(r->changes.size());
      if (reserve_error) return refusal(*reserve_error);
      return room_answer(0);
    } else if (ledger && (std::holds_alternative<Request::LedgerRead>(request.message) ||
                          std::holds_alternative<Request::LedgerOffer>(request.message))) {
      return ledger(request);
    } else {
      return room_answer(0);
    }
    Response answer;
    // A repeat of the last sequence gets the stored answer and adds nothing to accepted; this
    // keeps a batch from being applied twice after its answer was lost.
    if (sequence != 0 && sequence == sequence_ && last_answer_) {
      answer = *last_answer_;
    } else if (sequence != sequence_ + 1) {
      return refusal(std::string(kSyncInvalidSequence));
    } else if (has_interval && refuse_interval) {
      return refusal(std::string(kSyncInvalidInterval));
    } else if (std::any_of(changes->begin(), changes->end(),
                           [&](const SyncChange& c) { return refused_keys.count(c.key) > 0; })) {
      // The refusal leaves sequence_ as it was, so the next request may use the same number with
      // other content. After a refused batch under 1, its first change can be sent alone under 1.
      return refusal(std::string(kSyncInvalidData));
    } else {
      // From here on the exchange counts as done: keys noted, sequence moved on, answer stored.
      // The answer is tampered with before it is stored, so a repeat would meet the same fault.
      for (const SyncChange& c : *changes) accepted.push_back(c.key);
      sequence_ = sequence;
      answer = room_answer(cursor);
      if (tamper) tamper(answer);
      last_answer_ = answer;
    }
    // Comes after the changes were applied, so the host has them while the worker sees a timeout
    // and cannot tell this from a request that never arrived.
    if (lose_answers > 0) {
      --lose_answers;
      return err(std::string(kSyncTimeout));
    }
    return answer;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t sequence_ = 0;
  std::optional<Response> last_answer_;
};

class MemberWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(clock_);
    auto opened = open_storage(dir_.path() / "data");
    ASSERT_TRUE(opened) << storage_error_display(opened.error());
    database_path_ = *(*opened)->database_path();
    storage_ = std::make_shared<StorageState>(std::move(opened).value());
    // Has to follow the opening of the storage, because reset() copies database_path_ into the new
    // storage session.
    reset();
    // Stands in for the collection from storage: each call takes one queued batch, or gives an
    // empty collection if none is waiting. When a batch leaves the queue therefore shows when the
    // worker chose to collect.
    parts_ = collecting_parts([this](SelectionState&, const SyncScope&, std::set<std::string>,
                                     const SyncStorageSession&, const Storage&, const db::Connection&)
                                  -> Result<OutgoingCollection, StorageError> {
      OutgoingCollection collection;
      std::lock_guard lock(collect_mutex_);
      ++collections_;
      if (!to_collect_.empty()) {
        for (SyncChange& change : to_collect_.front()) {
          CollectedRecord record;
          record.change_key = change.key;
          record.map_key = change.key;
          record.map_value = change.key;
          record.change = std::move(change);
          collection.pastes.push_back(std::move(record));
        }
        to_collect_.pop_front();
      }
      return collection;
    });
    FollowUpFunctions follow_up;
    // Notes the keys and reports all events as delivered, so delivery does not hold up the worker.
    follow_up.deliver = [this](SyncStorageSession&, const StorageState&, const std::filesystem::path&,
                               std::vector<SyncEvent> events, const SyncScope&) -> Result<std::uint64_t> {
      std::lock_guard lock(collect_mutex_);
      for (auto& e : events) delivered_.push_back(e.change.key);
      return static_cast<std::uint64_t>(events.size());
    };
    follow_up_ = follow_up_functions(std::move(follow_up));
  }

  // The worker is joined before the clock is given up, since its thread may still be reading the
  // time. Joining is needed in any case: destroying a std::thread that is still joinable ends the
  // program.
  void TearDown() override {
    stop();
    set_clock(nullptr);
  }

  // Each call adds one batch for one later collection; two calls are not merged. The lock is
  // needed because the collection runs on the worker's thread.
  void collect_next(std::vector<SyncChange> changes) {
    std::lock_guard lock(collect_mutex_);
    to_collect_.push_back(std::move(changes));
  }

  // Copies the fixture's fields into the worker's context. A cursor, a transfer table, file table
  // or transfer sources of a test's own must therefore be in place before this call; replacing the
  // fixture's pointer later does not reach the running worker.
  void start() {
    SessionCommandChannel channel = make_session_command_channel();
    commands_ = channel.sender;
    MemberWorkerContext context(std::move(channel.receiver));
    context.local_peer_id = kMember;
    context.host_peer_id = kHost;
    context.room_id = std::string(64, 'a');
    storage_session_->parts = parts_;
    context.storage_session = storage_session_;
    context.database_path = database_path_;
    context.initial_cursor = initial_cursor_;
    // The lambda keeps a plain pointer to the host, so the host must outlive the worker. reset()
    // respects this by stopping the worker before it replaces host_.
    context.send = [host = host_.get()](const Request& r) { return host->handle(r); };
    context.stop = stop_;
    context.local_change = local_change_;
    context.status = status_;
    context.session = new_lan_session_state(
        LanSessionValues{stop_, storage_, database_path_, kMember, nullptr, {}, nullptr, nullptr, transfer_sources_,
                         follow_up_});
    context.storage = storage_;
    context.transfers = transfers_;
    context.files = files_;
    context.previous_session = previous_;
    worker_ = std::thread(run_member_sync_worker, std::move(context));
  }

  // Can be called at any point: joinable() is false if the worker was not started or was joined
  // already, as in tests that join it themselves.
  void stop() {
    stop_->store(true);
    if (worker_.joinable()) worker_.join();
  }

  // A fresh session for the next row of a table: new host, status, storage session and flags.
  void reset() {
    // Comes first because a running worker still uses the old host through its plain pointer. The
    // storage, transfers_, local_change_, previous_ and any queued batches are kept, so a row that
    // needs a fresh one of these has to replace it itself.
    stop();
    host_ = std::make_unique<TwinHost>();
    // A new flag is needed since stop() has just set the old one, and a worker started with that
    // would end at once.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    LanSyncStatus initial;
    initial.state = std::string(kLanStateConnected);
    initial.interval_seconds = 3;
    status_ = std::make_shared<LanSyncStatusHandle>(initial);
    storage_session_ = std::make_shared<SyncStorageSession>();
    storage_session_->local_peer_id = kMember;
    storage_session_->database_path = database_path_;
    initial_cursor_ = 0;
  }

  // Lets the worker see time pass; it polls its channel every 100 ms.
  void advance(std::chrono::seconds step) { clock_->advance_monotonic(step); }
  // Moves time a second at a step, each step given a moment, until the host's state says `done`.
  // (Whether the worker noted its last exchange before or after a step is not known, so a fixed
  // jump could land a second short.)
  bool advance_until(const std::function<bool()>& done, int max_seconds = 40) {
    // With the default of 40 steps and up to 400 ms of waiting for each, this gives up after about
    // 16 s of real time. The test clock may stop short of max_seconds, as the loop ends at the
    // first step that brings the wanted state.
    for (int second = 0; second < max_seconds; ++second) {
      advance(1s);
      if (host_->wait_for_briefly(done)) return true;
    }
    return false;
  }

  LanSyncStatus status() { return lan_sync_status_snapshot(*status_); }
  // Polls for up to 2000 x 10 ms, or 20 s of real time. The worker updates its status only after
  // the host has answered, so seeing a change in host_->accepted does not yet mean that the status
  // shows it.
  bool wait_status(const std::function<bool(const LanSyncStatus&)>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done(status())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Blocks until the worker has replied, which lets a test look at the command's effects right
  // after it. The deadline uses the real steady clock, because the test clock would not reach it
  // by itself. A command that cannot be queued returns that failure at once.
  Status<> send_command(SessionCommand command) {
    auto [reply, answer] = diag::OneShot<Status<>>::make();
    command.reply = std::move(reply);
    if (auto sent = commands_.send(std::move(command)); !sent) return sent;
    std::optional<Status<>> value;
    if (answer.wait_until(std::chrono::steady_clock::now() + 20s, value) != diag::OneShot<Status<>>::Wait::Received)
      return err(std::string("no reply"));
    return *value;
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  testing::ScratchDir dir_;
  std::filesystem::path database_path_;
  std::shared_ptr<StorageState> storage_;
  std::shared_ptr<LanSyncStatusHandle> status_;
  std::shared_ptr<SyncStorageSession> storage_session_;
  // What the worker's storage session and session are given: the test's collection and delivery.
  std::shared_ptr<const StorageSessionParts> parts_;
  std::shared_ptr<const FollowUpSteps> follow_up_;
  // Where the worker leaves its storage session when it ends, along with the database path. The
  // test of invalid answers checks both.
  std::shared_ptr<StorageSessionCache> previous_ = std::make_shared<StorageSessionCache>();
  SyncStopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  // Setting this stands for a write on the member's side and makes an exchange due without moving
  // the clock. reset() does not clear it.
  std::shared_ptr<std::atomic<bool>> local_change_ = std::make_shared<std::atomic<bool>>(false);
  SessionCommandSender commands_;
  std::uint64_t initial_cursor_ = 0;
  std::shared_ptr<TransferTable> transfers_ = std::make_shared<TransferTable>();
  // What the session prepares its transfers with; none unless a test gives some.
  std::shared_ptr<const TransferChangeSources> transfer_sources_;
  std::shared_ptr<SessionFileTable> files_ = new_unbuilt_session_file_table();
  std::unique_ptr<TwinHost> host_ = std::make_unique<TwinHost>();
  std::thread worker_;
  // Guards the queue, the delivered keys and the collection count below, which the worker's thread
  // changes through the injected functions.
  std::mutex collect_mutex_;
  std::deque<std::vector<SyncChange>> to_collect_;
  std::vector<std::string> delivered_;
  int collections_ = 0;
};

// The first exchange happens with the clock standing still, so it is the flag that causes it. The
// second needs the 3 s interval to pass, which the 5 steps of one second allow for.
TEST_F(MemberWorkerTest, ALocalWriteSendsAtOnceAndAnIdleIntervalStillSendsAnEmptyExchange) {
  collect_next({paste("a"), paste("b")});
  local_change_->store(true);
  start();
  ASSERT_TRUE(host_->wait_for([&] { return host_->accepted.size() == 2; }));
  ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.sent_changes == 2; }));
  EXPECT_EQ(status().peers.size(), 2u);
  EXPECT_TRUE(status().last_sync_at.has_value());
  // Counted beforehand so the wait below looks for exactly one more exchange. It has nothing to
  // send, yet still takes the next sequence, 2.
  const std::size_t before = host_->with([&] { return host_->count_kind("exchange"); });
  ASSERT_TRUE(advance_until([&] { return host_->count_kind("exchange") == before + 1; }, 5));
  const auto last = host_->with([&] { return std::get<Request::Exchange>(host_->requests_.back().message); });
  EXPECT_TRUE(last.changes.empty());
  EXPECT_EQ(last.sequence, 2u);
}

// The host applied the batch under sequence 1, but the worker saw only a timeout. It must send the
// same changes again under 1: the host then answers from its stored answer, and a and b are
// accepted once. Under 2 they would have been applied a second time.
TEST_F(MemberWorkerTest, ALostAnswerIsResentUnderItsSequenceAndReachesTheHostOnce) {
  host_->with([&] { return host_->lose_answers = 1; });
  collect_next({paste("a"), paste("b")});
  local_change_->store(true);
  start();
  ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.error == std::optional<std::string>("SYNC_TIMEOUT"); }));
  EXPECT_EQ(status().state, kLanStateConnected);
  collect_next({paste("c")});  // must not be collected before the lost batch is acknowledged
  ASSERT_TRUE(advance_until([&] { return host_->requests_.size() >= 2; }, 3));
  // The count moves only when an answer arrives, so the two changes are counted once although they
  // were sent twice, and the error is cleared with the same success.
  ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.sent_changes == 2 && !s.error; }));
  host_->with([&] {
    EXPECT_EQ(host_->accepted, (std::vector<std::string>{"a", "b"}));
    const auto& first = std::get<Request::Exchange>(host_->requests_[0].message);
    const auto& again = std::get<Request::Exchange>(host_->requests_[1].message);
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(again.sequence, 1u);
    EXPECT_EQ(again.changes, first.changes);
  });
}

// Here the host never saw the lost requests, so the third one is the first under sequence 1 and is
// applied as new. The retries fall due after 1 and 1 + 2 = 3 s, well within the 6 steps.
TEST_F(MemberWorkerTest, ALostRequestIsSentAgainAndAcceptedAsNew) {
  host_->with([&] { return host_->lose_requests = 2; });
  collect_next({paste("a")});
  local_change_->store(true);
  start();
  ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.error.has_value(); }));
  // The first retry after 1 s is lost again, the next after 2 more goes through.
  ASSERT_TRUE(advance_until([&] { return host_->accepted.size() == 1; }, 6));
  EXPECT_EQ(host_->with([&] { return host_->requests_.size(); }), 3u);
  ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.sent_changes == 1 && !s.error; }));
}

// A refused batch does not tell which change was at fault. The worker therefore sends the changes
// singly, drops the one that is refused again, and keeps a warning made of its key and the code.
// The session stays connected.
TEST_F(MemberWorkerTest, OneRefusedChangeLeavesTheRestOfItsBatchDelivered) {
  host_->with([&] { return host_->refused_keys.insert("bad"); });
  collect_next({paste("a"), paste("bad"), paste("c")});
  local_change_->store(true);
  start();
  ASSERT_TRUE(host_->wait_for([&] { return host_->accepted.size() == 2; }));
  ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.sent_changes == 2; }));
  const LanSyncStatus now = status();
  EXPECT_EQ(now.state, kLanStateConnected);
  EXPECT_EQ(now.file_warnings, (std::vector<std::string>{"bad: SYNC_INVALID_DATA"}));
  // The worker owns the storage session's outbox and warnings while it runs: read once it has ended.
  stop();
  EXPECT_EQ(storage_session_->file_warnings, now.file_warnings);
  host_->with([&] {
    EXPECT_EQ(host_->accepted, (std::vector<std::string>{"a", "c"}));
    // The whole batch under 1, then one change per request from 1 on; the refused one used none up.
    std::vector<std::pair<std::uint64_t, std::size_t>> sent;
    // Both request kinds have to be read, since an exchange can go out whole or as a partial one,
    // and the sequence runs through both.
    for (const Request& r : host_->requests_)
      if (const auto* e = std::get_if<Request::Exchange>(&r.message)) sent.emplace_back(e->sequence, e->changes.size());
      else if (const auto* p = std::get_if<Request::ExchangePartial>(&r.message)) sent.emplace_back(p->sequence, p->changes.size());
    // Read in order: all three changes under 1, refused; a under 1, accepted; bad under 2,
    // refused; c under 2, accepted.
    const std::vector<std::pair<std::uint64_t, std::size_t>> expected = {{1, 3}, {1, 1}, {2, 1}, {2, 1}};
    EXPECT_EQ(sent, expected);
  });
  // The dropped change left the outbox: the next exchange collects again.
  EXPECT_TRUE(outbox_empty(storage_session_->outbox));
}

// The refused interval must not hold up the exchange that carried it. The worker sends the
// exchange again without settings under the same sequence, which the refusal did not use up, and
// the command still gets the refusal. Both requests are checked right after the reply, so the
// second has to be sent before the worker replies.
TEST_F(MemberWorkerTest, ARefusedSettingsCommandGetsTheRefusalAndTheExchangeGoesOnWithoutIt) {
  host_->with([&] { return host_->refuse_interval = true; });
  start();
  SessionCommand command;
  command.interval = 10;
  const Status<> reply = send_command(std::move(command));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kSyncInvalidInterval);
  EXPECT_EQ(status().state, kLanStateConnected);
  host_->with([&] {
    ASSERT_EQ(host_->requests_.size(), 2u);
    const auto& with_settings = std::get<Request::Exchange>(host_->requests_[0].message);
    const auto& without = std::get<Request::Exchange>(host_->requests_[1].message);
    EXPECT_EQ(with_settings.interval_seconds, 10u);
    EXPECT_FALSE(without.interval_seconds);
    EXPECT_EQ(without.sequence, with_settings.sequence);
  });
}

// Neither the clock nor the local change flag is touched, so it is the command alone that makes
// the exchange due. Interval and scope travel together in that one request.
TEST_F(MemberWorkerTest, ASettingsCommandExchangesAtOnceAndCarriesItsValues) {
  start();
  SessionCommand command;
  command.interval = 5;
  ScopePatch patch;
  patch.images = false;
  command.scope_change = patch;
  ASSERT_TRUE(send_command(std::move(command)));
  host_->with([&] {
    ASSERT_EQ(host_->requests_.size(), 1u);
    const auto& sent = std::get<Request::Exchange>(host_->requests_[0].message);
    EXPECT_EQ(sent.interval_seconds, 5u);
    ASSERT_TRUE(sent.scope);
    EXPECT_EQ(sent.scope->images, false);
  });
}

// An answer that breaks a rule is not treated like a lost one: there is no retry, and the session
// ends with SYNC_INVALID_RESPONSE. The end steps still run: one leave request, the storage session
// closed, and the session put in the cache.
TEST_F(MemberWorkerTest, AnInvalidAnswerEndsTheSessionAndTheEndStepsRun) {
  const std::vector<std::pair<std::string, std::function<void(Response&)>>> faults = {
      {"interval 4", [](Response& a) { a.interval_seconds = 4; }},
      {"cursor below the one sent", [](Response& a) { a.cursor = 4; }},  // the member sends 5
      {"peers without the host", [](Response& a) { a.peers = {{kMember, "Member"}}; }},
      {"coordinator is the member", [](Response& a) { a.coordinator_peer_id = kMember; }},
      {"another peer id", [](Response& a) { a.peer_id = kHost; }},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    reset();
    host_->tamper = fault;
    // The host answers with at least the cursor it was sent, so 5 comes back as 5 and the fault
    // turns it into 4. With the usual start at 0, a cursor of 4 would be a valid step forward.
    if (name == "cursor below the one sent") initial_cursor_ = 5;
    start();
    local_change_->store(true);
    ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.state == "disconnected"; }));
    // The status can read "disconnected" before the thread is done. Joining first makes sure that
    // the leave request, the closed flag and the cache are final when they are read.
    worker_.join();
    const LanSyncStatus now = status();
    EXPECT_EQ(now.error, std::optional<std::string>(std::string(kSyncInvalidResponse)));
    EXPECT_TRUE(now.peers.empty());
    EXPECT_EQ(host_->with([&] { return host_->count_kind("leave"); }), 1u);
    EXPECT_TRUE(storage_session_->closed);
    PoisonLock lock(previous_->mutex);
    EXPECT_EQ(previous_->session, storage_session_);
    EXPECT_EQ(previous_->database_path, std::optional<std::filesystem::path>(database_path_));
  }
}

TEST_F(MemberWorkerTest, TransientFailuresPastTheExpiryWindowEndTheSessionWithTheLastCode) {
  // Far more than the worker can attempt in the window, so not one request gets through.
  host_->with([&] { return host_->lose_requests = 1000; });
  start();
  local_change_->store(true);
  ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.error.has_value(); }));
  // Retries after 1, 2, then every 4 s; the window is 3 x 3 + 15 = 24 s. Time moves a second at a
  // time, each step given a moment for a retry that falls due.
  std::size_t attempts = 1;
  // Stops as soon as the worker gives up, or after 40 s of test time. attempts is updated only
  // when a new request has shown up, so each wait looks for one more than the last count.
  for (int second = 0; second < 40 && status().state == kLanStateConnected; ++second) {
    advance(1s);
    if (host_->wait_for_briefly([&] { return host_->requests_.size() > attempts; })) attempts = host_->with([&] { return host_->requests_.size(); });
  }
  // Far fewer attempts than seconds: the retries backed off.
  EXPECT_LE(attempts, 12u);
  // With steps that land exactly, attempts fall at 0, 1, 3, 7, 11, 15, 19 and 23 s, eight within
  // the 24 s. The bounds 5 and 12 leave room for steps that the worker sees late and for requests
  // at the end of the session.
  EXPECT_GE(attempts, 5u);
  ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.state == "disconnected"; }));
  EXPECT_EQ(status().error, std::optional<std::string>(std::string(kSyncConnectionClosed)));
}

// Describes files without writing any at those paths. The keys f0, f1 and so on are what the
// warnings of a refused reservation are expected to name.
std::vector<FileChange> path_file_changes(int count) {
  std::vector<FileChange> files;
  for (int i = 0; i < count; ++i) {
    FileChange file;
    file.change = paste("f" + std::to_string(i));
    file.change.record_kind = SyncRecordKind::PathFile;
    file.path = "/tmp/f" + std::to_string(i);
    file.file_name = "f" + std::to_string(i);
    files.push_back(std::move(file));
  }
  return files;
}

// 401 files make two full reservations of 200 and one of 1, the smallest number that shows two
// full batches and a rest. All three come before the exchange with the waiting batch. The queued
// "new" stays uncollected meanwhile, because collecting is left until the outbox is empty.
TEST_F(MemberWorkerTest, AWaitingOutboxGoesFirstWithItsFilesReservedInBatchesOf200) {
  // What a reused storage session still holds: a batch never acknowledged and its files.
  fill_outbox(storage_session_->outbox, {{paste("old")}}, path_file_changes(401));
  collect_next({paste("new")});
  local_change_->store(true);
  start();
  ASSERT_TRUE(host_->wait_for([&] { return host_->accepted.size() == 1; }));
  host_->with([&] {
    EXPECT_EQ(host_->accepted, (std::vector<std::string>{"old"}));
    EXPECT_EQ(host_->reserve_sizes, (std::vector<std::size_t>{200, 200, 1}));
    EXPECT_EQ(sync_request_kind(host_->requests_[3]), "exchange");  // after the three reservations
    EXPECT_EQ(std::get<Request::Exchange>(host_->requests_[3].message).sequence, 1u);
  });
  // Collected only once the outbox is empty: with the next exchange.
  ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.sent_changes == 1; }));
  // "new" goes out with the next regular exchange, due after the 3 s interval; 6 steps leave some
  // slack.
  ASSERT_TRUE(advance_until([&] { return host_->accepted.size() == 2; }, 6));
  EXPECT_EQ(host_->with([&] { return host_->accepted.back(); }), "new");
}

// The outbox is filled before start(), while the test still owns it. The refusal costs only the
// files of that reservation, each with a warning of its own, and the batch beside them is still
// accepted.
TEST_F(MemberWorkerTest, ARefusedReservationDropsThoseFilesAndTheBatchStillGoes) {
  host_->with([&] { host_->reserve_error = std::string(kSyncInvalidData); });
  fill_outbox(storage_session_->outbox, {{paste("a")}}, path_file_changes(2));
  local_change_->store(true);
  start();
  ASSERT_TRUE(host_->wait_for([&] { return host_->accepted.size() == 1; }));
  ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.sent_changes == 1; }));
  const LanSyncStatus now = status();
  EXPECT_EQ(now.state, kLanStateConnected);
  EXPECT_EQ(now.file_warnings, (std::vector<std::string>{"f0: SYNC_INVALID_DATA", "f1: SYNC_INVALID_DATA"}));
  // The worker owns the outbox while it runs: read once it has ended.
  stop();
  EXPECT_TRUE(outbox_empty(storage_session_->outbox));
}

// The prepared file of a transfer, read back from its bytes in memory.
class MemoryFileTable final : public SessionFileTable {
 public:
  // The bytes should match the file the transfer describes, since the upload's size comes from the
  // description while its content comes from here.
  explicit MemoryFileTable(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Result<std::string> prepared_file_path(const SyncFile&) override { return std::string("/spool/f"); }
  Status<> hold_prepared_file(std::string_view, const SyncFile&) override { return ok_status(); }
  Status<> release_prepared_file(std::string_view, const SyncFile&) override { return ok_status(); }
  Result<std::uint64_t> prepare_file_upload(std::string_view, const SyncFile&) override { return std::uint64_t{0}; }
  Result<std::uint64_t> accept_file_chunk(std::string_view, std::string_view, std::uint64_t,
                                          std::span<const std::uint8_t>) override {
    return std::uint64_t{0};
  }
  // Gives at most 524,288 bytes. For 600,000 bytes, offset 0 gives a full chunk, and offset
  // 524,288 gives the remaining 75,712, as the end is cut at the file's size. An offset equal to
  // the size gives an empty chunk; a larger one must not be passed, since the range would start
  // past its end.
  Result<std::vector<std::uint8_t>> read_sync_file_chunk(const SyncFile&, std::uint64_t offset) override {
    const std::size_t end = std::min<std::size_t>(bytes_.size(), offset + 524'288);
    return std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                                     bytes_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  void discard_file_upload(std::string_view, const SyncFile&) override {}
  bool holds(std::string_view) override { return false; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Adds to the worker's fixture what one file transfer needs: a file on disk, the same bytes in a
// file table, and the two sources a plain path asks for.
class MemberTransferTest : public MemberWorkerTest {
 protected:
  void SetUp() override {
    // Has to run first, but does not start the worker, so the file table and sources set below are
    // in place when start() copies them.
    MemberWorkerTest::SetUp();
    const std::vector<std::uint8_t> bytes(600'000, 7);  // two chunks: 524,288 and 75,712 bytes
    path_ = dir_.path() / "photo.bin";
    testing::write_file(path_, std::string(bytes.begin(), bytes.end()));
    files_ = std::make_shared<MemoryFileTable>(bytes);
    TransferChangeSources sources;
    sources.check_transfer_image = [](const std::filesystem::path&, std::string_view) { return ok_status(); };
    // The description is kept and only a digest is added, so the size of 600,000 in the upload
    // request comes from the file written above.
    sources.prepare_transfer_file = [](SyncStorageSession&, const std::filesystem::path&, const SyncFile& description,
                                       std::string_view) -> Result<SyncFile> {
      SyncFile prepared = description;
      prepared.sha256 = std::string(64, 'a');
      return prepared;
    };
    transfer_sources_ = std::make_shared<const TransferChangeSources>(std::move(sources));
  }
  // Returns once the worker has replied to the command, so the whole upload and the transfer
  // request, or the failure, can be checked straight away.
  Status<> send_transfer() {
    SessionCommand command;
    command.transfer = TransferRequest{"r1", path_.string(), {kHost}};
    return send_command(std::move(command));
  }
  std::filesystem::path path_;
};

// The transfer request must come after the last chunk, because it names a file the host should
// hold by then. Upload and transfer use the same key, made from the member's id and the request id
// r1. No exchange is among the four requests.
TEST_F(MemberTransferTest, AFileTransferUploadsInChunksThenSendsTheTransfer) {
  start();
  ASSERT_TRUE(send_transfer());
  host_->with([&] {
    std::vector<std::string> kinds;
    for (const Request& r : host_->requests_) kinds.emplace_back(sync_request_kind(r));
    EXPECT_EQ(kinds, (std::vector<std::string>{"file_begin", "file_write", "file_write", "transfer"}));
    const auto& begin = std::get<Request::FileBegin>(host_->requests_[0].message);
    EXPECT_EQ(begin.transfer_key, kMember + ":transfer-r1");
    EXPECT_EQ(std::get<Request::FileWrite>(host_->requests_[1].message).transfer_key, kMember + ":transfer-r1");
    EXPECT_EQ(begin.file.size, 600'000u);
    const auto& second = std::get<Request::FileWrite>(host_->requests_[2].message);
    EXPECT_EQ(second.offset, 524'288u);
    EXPECT_EQ(second.data.size(), 75'712u);
    const auto& transfer = std::get<Request::Transfer>(host_->requests_[3].message);
    EXPECT_EQ(transfer.targets, (std::vector<std::string>{kHost}));
    EXPECT_EQ(transfer.change.key, kMember + ":transfer-r1");
  });
  PoisonLock lock(transfers_->mutex);
  // Progress ends at the full size, 524,288 + 75,712 bytes, and the phase has moved on to
  // "receiving". The transfer counts as one sent change, however many chunks it took.
  EXPECT_EQ(transfers_->entries["r1"].uploaded_bytes, 600'000u);
  EXPECT_EQ(transfers_->entries["r1"].phase, "receiving");
  EXPECT_EQ(status().sent_changes, 1u);
}

// Offsets come from the host and decide which bytes are read next, so the worker checks them
// before using them. A bad offset fails the command and keeps the transfer request from going out,
// but leaves the session connected.
TEST_F(MemberTransferTest, UploadOffsetsTheHostAnswersAreChecked) {
  struct Row {
    std::string name;
    std::uint64_t begin_offset;
    std::uint64_t write_skew;
    std::optional<std::string> error;
    std::size_t writes;
  };
  // For a file of 600,000 bytes: starting at 600,000 needs no write, and 600,001 is refused before
  // one. With a skew of 1 the first write is answered with 524,289 instead of 524,288, so the
  // upload stops after it. Starting at 524,288 leaves one write.
  const std::vector<Row> rows = {
      {"the whole file is there already", 600'000, 0, std::nullopt, 0},
      {"an offset beyond the file", 600'001, 0, std::string(kSyncInvalidResponse), 0},
      {"a write answered at the wrong offset", 0, 1, std::string(kSyncInvalidResponse), 1},
      {"resumed from the second chunk", 524'288, 0, std::nullopt, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    // reset() keeps the transfer table and every row sends request r1, so without a new table a
    // row would find the entry of the row before it.
    transfers_ = std::make_shared<TransferTable>();
    host_->begin_offset = row.begin_offset;
    host_->write_skew = row.write_skew;
    start();
    const Status<> reply = send_transfer();
    if (row.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *row.error);
    } else {
      EXPECT_TRUE(reply) << reply.error();
    }
    EXPECT_EQ(host_->with([&] { return host_->count_kind("file_write"); }), row.writes);
    EXPECT_EQ(host_->with([&] { return host_->count_kind("transfer"); }), row.error ? 0u : 1u);
    EXPECT_EQ(status().state, kLanStateConnected);  // a transfer's failure is its command's alone
  }
}

// After a long absence the host's listing takes several pages: the rounds read them one after the
// other, not one an exchange interval.
TEST_F(MemberWorkerTest, RoundsWithPagesLeftGoOnAtOnceWithoutWaitingForTheNextExchange) {
  // The identity is stored before the worker starts, so its first round already finds it. The
  // settings tests store none and expect nothing but exchanges at the host.
  auto named = run_write_transaction(**read_storage_state(*storage_), [](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(ensure_sync_ledger(conn));
    TOVA_CHECK(set_ledger_identity(conn, LedgerIdentity{std::string(32, 'm'), kMember, true}));
    return Unit{};
  });
  ASSERT_TRUE(named) << named.error().display();
  constexpr std::uint64_t kPages = 4;
  std::uint64_t reads = 0;
  // Each read reports one step further towards the same end: 1, 2, 3 and 4 of 4. The minimum keeps
  // a surplus read from going past the end. The function runs under the host's lock, which also
  // covers reads.
  host_->ledger = [&](const Request& request) {
    Response answer;
    if (std::holds_alternative<Request::LedgerRead>(request.message)) {
      ++reads;
      answer.ledger = LedgerPage{std::string(32, 'h'), "host-epoch", kPages, std::min(reads, kPages), {}};
    } else {
      answer.ledger_answer = LedgerOfferAnswer{};
    }
    return answer;
  };
  local_change_->store(true);
  start();
  // A round ends with an offer, so four offers mean four complete rounds. The clock is not moved
  // during the wait; rounds that waited for the next interval would not get this far.
  ASSERT_TRUE(host_->wait_for([&] { return host_->count_kind("ledger_offer") == kPages; }))
      << host_->with([&] { return host_->count_kind("ledger_offer"); }) << " rounds";
  EXPECT_EQ(host_->with([&] { return host_->count_kind("exchange"); }), 1u) << "every page read after the first exchange";
  // Watches for a moment longer that no fifth read follows once the reported position has reached
  // the end.
  EXPECT_FALSE(host_->wait_for_briefly([&] { return host_->count_kind("ledger_read") > kPages; }))
      << "the whole listing read: the rounds agree and stop";
}

TEST_F(MemberWorkerTest, AHandOverAnsweringARoundIsFollowedAsOneAnsweringAnExchange) {
  // The room was re-keyed: whichever request of the member meets the hand-over, the member goes
  // to follow it (here it cannot open it, so both end alike), never reading it as a bad answer.
  SyncRekey rekey;
  rekey.device = std::string(32, 'h');
  rekey.nonce = "bm9uY2U";
  rekey.sealed = "c2VhbGVk";
  // Keeps the final error of each run, so that the two can be compared without fixing which code
  // it is.
  std::vector<std::optional<std::string>> ends;
  for (const bool in_round : {false, true}) {
    SCOPED_TRACE(in_round ? "a ledger read" : "an exchange");
    reset();
    // Stored in both runs although only one answers through the ledger, so the runs differ in
    // nothing but the request that meets the hand-over.
    auto named = run_write_transaction(**read_storage_state(*storage_), [](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_CHECK(ensure_sync_ledger(conn));
      TOVA_CHECK(set_ledger_identity(conn, LedgerIdentity{std::string(32, 'm'), kMember, true}));
      return Unit{};
    });
    ASSERT_TRUE(named) << named.error().display();
    if (in_round) {
      host_->ledger = [&](const Request&) {
        Response answer;
        answer.rekey = rekey;
        return answer;
      };
    } else {
      host_->tamper = [&](Response& answer) { answer.rekey = rekey; };
    }
    start();
    local_change_->store(true);
    ASSERT_TRUE(wait_status([](const LanSyncStatus& s) { return s.state == "disconnected"; }));
    worker_.join();
    ends.push_back(status().error);
    EXPECT_NE(status().error, std::optional<std::string>(std::string(kSyncInvalidResponse)));
    // A single read shows that the round was not tried again after the hand-over arrived.
    if (in_round) EXPECT_EQ(host_->with([&] { return host_->count_kind("ledger_read"); }), 1u);
  }
  EXPECT_EQ(ends[0], ends[1]);
}

// stop() joins the worker, so the results can be read without waiting. A wanted stop leaves the
// state and its wording alone, but the host is still told with a leave request and the storage
// session is closed.
TEST_F(MemberWorkerTest, StopEndsQuietlyWithTheEndSteps) {
  start();
  stop();
  EXPECT_EQ(status().state, kLanStateConnected);  // a stop is not reported as a failure
  EXPECT_EQ(host_->with([&] { return host_->count_kind("leave"); }), 1u);
  EXPECT_TRUE(storage_session_->closed);
}

// The transfer named here is unknown to the member, which finds this out without asking: the host
// receives no request at all. The failure goes into the command's reply and leaves the session
// state as it was.
TEST_F(MemberWorkerTest, ARequestCommandGetsItsOwnErrorAndTheSessionGoesOn) {
  start();
  SessionCommand save;
  save.save_transfer = kMember + ":transfer-1";
  const Status<> reply = send_command(std::move(save));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kSyncFileNotReady);
  EXPECT_EQ(status().state, kLanStateConnected);
  EXPECT_EQ(host_->with([&] { return host_->requests_.size(); }), 0u);  // no exchange was due
}

}  // namespace
}  // namespace tova::lan_sync::member_worker_testing

namespace tova::lan_sync::member_worker_testing {
namespace {

// A reply is handed over only if the request succeeded, the answer holds no error and a file reply
// is present. The refused row has both an error and a file reply, to show that the error is looked
// at first.
TEST(MemberFileRequestTest, FileRepliesAndTheirFailures) {
  Response with_reply;
  with_reply.file_reply = FileReply{};
  with_reply.file_reply->offset = 42;
  Response refused;
  refused.error = "SYNC_FILE_SPOOL_FULL";
  refused.file_reply = FileReply{};  // the error wins
  const std::vector<std::tuple<std::string, Result<Response>, std::string>> rows = {
      {"transport failure", err(std::string("SYNC_TIMEOUT")), "SYNC_TIMEOUT"},
      {"host refusal", refused, "SYNC_FILE_SPOOL_FULL"},
      {"no file reply", Response{}, "SYNC_INVALID_RESPONSE"},
  };
  // One request serves all rows, since the fake send functions ignore it and only the answer
  // matters.
  const Request begin{Request::FileBegin{kMember, SyncFile{}, std::nullopt}};
  for (const auto& [name, answer, code] : rows) {
    SCOPED_TRACE(name);
    // A reference of its own: clang 14 cannot capture a structured binding in a lambda.
    const auto& reply = answer;
    auto got = request_file_reply([&](const Request&) { return reply; }, begin);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), code);
  }
  auto got = request_file_reply([&](const Request&) -> Result<Response> { return with_reply; }, begin);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->offset, 42u);
}

// The first report for an id makes its entry, so the upload does not depend on an earlier step
// having done so. On a poisoned table the report is dropped without a failure, as it returns
// nothing that could carry one.
TEST(MemberFileRequestTest, UploadProgressCreatesTheEntryAndAPoisonedTableIsLeftAlone) {
  TransferTable table;
  record_upload_progress(table, "r1", 524'288);
  ASSERT_EQ(table.entries.count("r1"), 1u);
  EXPECT_EQ(table.entries["r1"].uploaded_bytes, 524'288u);
  table.mutex.mark_poisoned();
  record_upload_progress(table, "r2", 1);
  EXPECT_EQ(table.entries.count("r2"), 0u);
}

// The count goes from 4 to 5 and the time comes from the test clock. The fields are read without a
// lock, as no other thread has this handle.
TEST(MemberFileRequestTest, ASentTransferCountsAndStampsTheStatus) {
  auto clock = std::make_shared<TestClock>(1'800'000'000'000);
  set_clock(clock);
  LanSyncStatusHandle status{LanSyncStatus{}};
  status.status.sent_changes = 4;
  record_sent_transfer(status);
  // Given up before the checks, so the clock does not stay installed if one of them fails.
  set_clock(nullptr);
  EXPECT_EQ(status.status.sent_changes, 5u);
  EXPECT_EQ(status.status.last_sync_at, std::optional<std::int64_t>(1'800'000'000'000));
}

}  // namespace
}  // namespace tova::lan_sync::member_worker_testing
