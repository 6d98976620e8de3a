/*
 * Checks when file work in a LAN session counts as active, both on a session directly and through
 * the reader that looks a running session up in the state registry. has_active_lan_transfers
 * combines queued jobs and changes, the outgoing and incoming tables and two plain counts; any one
 * of them is enough. lan_sync_transfers_running adds the slot around it: an empty slot or a
 * stopping session reads as idle. Whatever cannot be read because its lock is poisoned counts as
 * busy.
 */
#include "lan_sync/session/transfer_activity.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/managed_state.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_command.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/session/session_runner.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {
namespace {

std::shared_ptr<LanSession> new_session() { return new_lan_session_state(LanSessionValues{}); }

// The quit guard and the status read the session through its shared part.
bool busy(LanSession& session) { return has_active_lan_transfers(static_cast<LanSessionShared&>(session)); }

// Every case starts from a new session and sets up at most one source of work, so a busy answer
// can come only from that source.
TEST(LanFileActivity, EachKindOfFileWorkCounts) {
  struct Case {
    const char* name;
    std::function<void(LanSession&)> set_up;
    bool busy;
  };
  // The returned closure outlives this call, so it captures the phase and the flag by copy.
  auto outgoing = [](std::string phase, bool running) {
    return [phase, running](LanSession& s) {
      TransferEntry entry;
      entry.phase = phase;
      entry.running = running;
      s.transfers->entries.emplace("req", entry);
    };
  };
  auto incoming = [](std::string phase) {
    // Indexing with a new key creates the entry, so setting the phase is all it takes to have an
    // incoming transfer.
    return [phase](LanSession& s) { s.incoming["k:path-1"].phase = phase; };
  };
  const std::vector<Case> cases = {
      {"nothing", [](LanSession&) {}, false},
      {"a queued file job", [](LanSession& s) { s.file_jobs.push_back(FileJob{"k:path-1"}); }, true},
      {"a queued file change", [](LanSession& s) { s.file_changes.push_back(FileChange{}); }, true},
      {"an outgoing transfer being prepared", outgoing("preparing", false), true},
      {"an outgoing transfer being sent", outgoing("sending", false), true},
      {"an outgoing transfer being received", outgoing("receiving", false), true},
      {"a running job on a failed entry", outgoing("failed", true), true},
      {"a complete outgoing transfer", outgoing("complete", false), false},
      {"a cancelled outgoing transfer", outgoing("cancelled", false), false},
      {"an incoming transfer pending", incoming("pending"), true},
      {"an incoming transfer receiving", incoming("receiving"), true},
      {"an incoming transfer complete", incoming("complete"), false},
      {"an incoming transfer saved", incoming("saved"), false},
      {"an incoming transfer failed", incoming("failed"), false},
      {"the session's own transfer count", [](LanSession& s) { s.active_transfers = 1; }, true},
      {"the session's own delivery count", [](LanSession& s) { s.active_deliveries = 1; }, true},
  };
  for (const Case& c : cases) {
    auto session = new_session();
    c.set_up(*session);
    EXPECT_EQ(busy(*session), c.busy) << c.name;
  }
}

TEST(LanFileActivity, TablesThatCannotBeReadCountAsBusy) {
  // The explicit reference return type is needed; without it the lambdas would return the mutex by
  // value, and the session's own lock would never be poisoned.
  const std::vector<std::function<PoisonMutex&(LanSession&)>> locks = {
      [](LanSession& s) -> PoisonMutex& { return s.file_jobs_mutex; },
      [](LanSession& s) -> PoisonMutex& { return s.file_changes_mutex; },
      [](LanSession& s) -> PoisonMutex& { return s.transfers->mutex; },
      [](LanSession& s) -> PoisonMutex& { return s.incoming_mutex; },
  };
  for (std::size_t i = 0; i < locks.size(); ++i) {
    auto session = new_session();
    // The tables are empty and only one lock is poisoned per round, so a busy answer comes from
    // the failed read alone.
    locks[i](*session).mark_poisoned();
    EXPECT_TRUE(busy(*session)) << "lock " << i;
  }
}

// The shared part can exist without the full session around it. The check must then do without the
// job and transfer tables and decide by the counts.
TEST(LanFileActivity, ASessionWithoutItsTablesReadsOnlyItsCounts) {
  LanSessionShared shared(next_lan_session_number());
  EXPECT_FALSE(has_active_lan_transfers(shared));
  shared.active_deliveries = 2;
  EXPECT_TRUE(has_active_lan_transfers(shared));
}

class QuitGuardReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lan_->session = std::make_shared<SessionSlot>();
    // The registry shares lan_ with the fixture, so what a test later puts into the slot is what
    // the reader sees.
    states_.manage(lan_);
  }
  std::shared_ptr<LanSession> run_session() {
    auto session = new_session();
    // The handle gets the session's own stop flag, not a second one, so setting it through the
    // session also stops it for the reader.
    lan_->session->handle = std::make_shared<RunningLanSession>(session, session->stop, make_session_command_channel().sender);
    return session;
  }

  std::shared_ptr<LanSyncState> lan_ = std::make_shared<LanSyncState>();
  StateRegistry states_;
};

TEST_F(QuitGuardReaderTest, ReadsTheRunningSession) {
  StateRegistry empty;
  // Three different reasons for idle come first: a registry without the LAN state, a slot without
  // a session, and a running session without file work.
  EXPECT_FALSE(lan_sync_transfers_running(empty));
  EXPECT_FALSE(lan_sync_transfers_running(states_));  // no session in the slot

  auto session = run_session();
  EXPECT_FALSE(lan_sync_transfers_running(states_));
  session->incoming["k:path-1"].phase = "receiving";
  EXPECT_TRUE(lan_sync_transfers_running(states_));

  // A stopping session no longer counts, whatever it still holds.
  session->stop->store(true);
  EXPECT_FALSE(lan_sync_transfers_running(states_));
}

// The slot holds no session here, and the same slot reads as idle when its lock is intact. The
// poisoned lock alone makes the answer true.
TEST_F(QuitGuardReaderTest, PoisonedSlotCountsAsRunning) {
  lan_->session->mutex.mark_poisoned();
  EXPECT_TRUE(lan_sync_transfers_running(states_));
}

}  // namespace
}  // namespace tova::lan_sync
