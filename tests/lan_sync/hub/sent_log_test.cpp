#include "lan_sync/hub/sent_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tova::lan_sync {
namespace {

std::vector<SyncChange> changes_of(std::initializer_list<const char*> keys) {
  std::vector<SyncChange> out;
  for (const char* key : keys) {
    SyncChange change;
    change.key = key;
    out.push_back(std::move(change));
  }
  return out;
}

TEST(SentLog, TheLastTwoSessionsThatSentSomethingAreOfferedAgainOnlyWithTheirOwnRecords) {
  SentLog log;
  note_sent_changes(log, changes_of({"me:1", "me:paste-2", "other:3", "me:transfer-4", "mel:5"}));
  EXPECT_TRUE(reoffer_keys(log, "").empty());
  // Only this device's records (not its transfers, not a peer whose id only begins the same).
  EXPECT_EQ(reoffer_keys(log, "me"), (std::vector<std::string>{"me:1", "me:paste-2"}));
  EXPECT_FALSE(log.reoffer_due);

  begin_sent_log_session(log);
  EXPECT_TRUE(log.reoffer_due);
  EXPECT_TRUE(log.current.empty());
  note_sent_changes(log, changes_of({"me:1", "me:6"}));
  // Both sessions, each key once.
  EXPECT_EQ(reoffer_keys(log, "me"), (std::vector<std::string>{"me:1", "me:paste-2", "me:6"}));

  // A session that sent nothing keeps the older one; a third drops the first.
  begin_sent_log_session(log);
  begin_sent_log_session(log);
  EXPECT_TRUE(log.reoffer_due);
  EXPECT_EQ(reoffer_keys(log, "me"), (std::vector<std::string>{"me:1", "me:6"}));
  note_sent_changes(log, changes_of({"me:7"}));
  begin_sent_log_session(log);
  EXPECT_EQ(reoffer_keys(log, "me"), (std::vector<std::string>{"me:7"}));
}

TEST(SentLog, APeerThatComesBackCallsForTheOfferAgain) {
  struct Step {
    const char* what;
    std::vector<std::string> peers;
    bool due;
  };
  SentLog log;
  note_sent_changes(log, changes_of({"me:1"}));
  const std::vector<Step> steps = {
      {"the first room", {"me", "host"}, false},
      {"a new device joins", {"me", "host", "new"}, false},
      {"the same room again", {"host", "new", "me"}, false},
      {"the new device leaves", {"me", "host"}, false},
      {"and comes back", {"me", "host", "new"}, true},
      {"the host is gone", {"me", "new"}, false},
      {"the old host is back", {"me", "new", "host"}, true},
  };
  for (const Step& step : steps) {
    log.reoffer_due = false;
    note_room_peers(log, step.peers, "me");
    EXPECT_EQ(log.reoffer_due, step.due) << step.what;
  }
  // Nothing sent: nothing to offer, whoever comes back.
  SentLog empty;
  note_room_peers(empty, {"me", "host"}, "me");
  note_room_peers(empty, {"me"}, "me");
  note_room_peers(empty, {"me", "host"}, "me");
  EXPECT_FALSE(empty.reoffer_due);
  // A new session remembers who was met before: the old host in the next round counts as back.
  begin_sent_log_session(log);
  log.reoffer_due = false;
  note_room_peers(log, {"me", "new"}, "me");
  EXPECT_TRUE(log.reoffer_due);
}

}  // namespace
}  // namespace tova::lan_sync
