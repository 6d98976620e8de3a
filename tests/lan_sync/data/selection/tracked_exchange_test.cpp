// The outgoing selection on stores with the real change tracking: the record writers' triggers
// and mark intents feed it, and records that arrived through the real appliers go back under
// their origin's keys when edited here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/receive/apply.h"
#include "lan_sync/data/receive/delivery.h"
#include "lan_sync/data/selection/outgoing_fixture.h"
#include "lan_sync/data/tracking/tracking.h"
#include "lan_sync/data/receive/quiet_delivery.h"
#include "lan_sync/session/collecting_parts.h"
#include "records/history/favorites.h"
#include "records/history/record_services.h"
#include "records/tags_pins/pin_update.h"
#include "storage/retention.h"

namespace tova::lan_sync {
namespace {

// A store of device `peer` with its tracking installed on the writer connection, whose exchanges
// collect with the real selection.
struct Device {
  // A constructor cannot use ASSERT, which returns from the function, so a failed install is only
  // recorded here and session stays null. exchange and deliver both dereference session.
  explicit Device(const std::string& peer) : store(false) {
    auto installed = install_session_change_tracking(*store.state(), peer);
    EXPECT_TRUE(installed) << (installed ? "" : installed.error());
    if (installed) session = std::move(installed).value();
    if (session) session->parts = collecting_parts(collect_selected_outgoing_changes);
  }
  std::vector<SyncChange> exchange(const SyncScope& scope) { return run_exchange(*store.state(), *session, scope); }
  // A user's edit as the record writers make it: in a write transaction, noting mark intents.
  template <typename F>
  void edit(F&& work) {
    // Declared ahead of the transaction, so the scope is still open while work runs and ends only
    // after in_write_transaction has returned.
    LanMarkIntentScope marks;
    auto done = store.in_write_transaction([&](db::Connection& conn, Storage& storage) -> Result<Unit, StorageError> {
      TOVA_CHECK(work(conn, storage));
      return Unit{};
    });
    // ASSERT in a void helper leaves only the helper: a test goes on after a failed edit, with the
    // failure recorded.
    ASSERT_TRUE(done) << done.error().display();
  }

  selection_store::SelectionStore store;
  std::shared_ptr<SyncStorageSession> session;
};

// Switches on the four paste parts and leaves every other field, the selection rule included, at
// its default. The marked-only test starts from this scope and changes only the rule.
SyncScope tracked_paste_scope() {
  SyncScope scope;
  scope.paste = scope.paste_text = scope.paste_favorites = scope.paste_pins = true;
  return scope;
}

class TrackedExchangeTest : public ::testing::Test {
 protected:
  // Hands the changes to the receiving device through quiet_delivery, with the environment built
  // from the same scope that is passed along. For one sent change the result holds 1.
  static Result<std::uint64_t> deliver(Device& to, std::vector<SyncChange> changes, const SyncScope& scope) {
    return quiet_delivery::deliver(quiet_delivery::environment(scope), *to.session, *to.store.state(),
                                   std::move(changes), scope);
  }

  // Two separate stores in one process. The name given here becomes the prefix of the device's
  // keys: p1 inserted into a_ leaves as deva:paste-p1.
  Device a_{"deva"};
  Device b_{"devb"};
};

TEST_F(TrackedExchangeTest, AReceivedItemEditedHereGoesBackUnderItsOriginsKeyWithTheEditAlone) {
  a_.store.insert_paste_text("p1", "from A");  // the insert trigger notes it
  const auto sent = a_.exchange(tracked_paste_scope());
  ASSERT_EQ(keys_of(sent), std::vector<std::string>{"deva:paste-p1"});
  auto delivered = deliver(b_, sent, tracked_paste_scope());
  ASSERT_TRUE(delivered) << delivered.error();
  ASSERT_EQ(*delivered, 1u);
  EXPECT_TRUE(b_.exchange(tracked_paste_scope()).empty()) << "what arrived is not offered back";

  // The received record is not stored under p1. Its id on this side is derived from the origin's
  // full key, so the edit has to address it by that derived id.
  const std::string local = lan_paste_item_id("deva:paste-p1");
  b_.edit([&](db::Connection& conn, Storage&) { return apply_record_favorite(conn, RecordKind::Paste, local, true); });
  const auto back = b_.exchange(tracked_paste_scope());
  // One favourite was set, so one change goes out. It keeps the deva key, is not marked created
  // because the record was not made here, and carries the favourite without the text.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].key, "deva:paste-p1");
  EXPECT_EQ(back[0].record_kind, SyncRecordKind::PasteText);
  EXPECT_FALSE(back[0].created);
  EXPECT_EQ(back[0].favorite, true);
  EXPECT_FALSE(back[0].text) << "the text B got is the one A has";
}

TEST_F(TrackedExchangeTest, UnderAMarkedOnlyRuleAPinSelectsAndAnUnpinDeselects) {
  SyncScope scope = tracked_paste_scope();
  scope.selection.marked_only = true;
  scope.selection.pins = true;
  {
    // The braces end the write guard before the pin lambda below takes the same storage state for
    // reading.
    auto guard = write_storage_state(*a_.store.state());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(commit_selection_rule(*a_.session, **guard, scope));
  }
  a_.store.insert_paste_text("kept", "pin me");
  a_.store.insert_paste_text("plain", "leave me");
  EXPECT_TRUE(a_.exchange(scope).empty()) << "nothing is marked yet";

  // The pin writer runs its own write transaction.
  const auto pin = [&](bool pinned) {
    // edit would wrap the pin writer in a second transaction, so only the mark scope is opened
    // here, before the writer runs.
    LanMarkIntentScope marks;
    auto guard = read_storage_state(*a_.store.state());
    ASSERT_TRUE(guard);
    auto done = apply_pin_update_tx(**guard, "paste", "history", std::nullopt, {"kept"}, pinned);
    ASSERT_TRUE(done) << done.error().display();
  };
  pin(true);
  // The record was inserted earlier and held back by the rule, so its first selection sends it
  // whole: created, with its text and the hash of the rule that chose it. The unpinned record
  // stays out.
  const auto selected = a_.exchange(scope);
  ASSERT_EQ(keys_of(selected), std::vector<std::string>{"deva:paste-kept"});
  EXPECT_TRUE(selected[0].created);
  EXPECT_EQ(selected[0].text, "pin me");
  ASSERT_TRUE(selected[0].organization);
  EXPECT_EQ(selected[0].organization->selected, true);
  EXPECT_EQ(selected[0].organization->selection_rule, selection_rule_hash(scope.selection));
  auto delivered = deliver(b_, selected, tracked_paste_scope());
  ASSERT_TRUE(delivered) << delivered.error();

  pin(false);
  // The unpin sends the organization alone, with selected false and no text. The generation equals
  // that of the earlier selection, so losing a mark under an unchanged rule does not advance it.
  const auto deselected = a_.exchange(scope);
  ASSERT_EQ(deselected.size(), 1u);
  EXPECT_EQ(deselected[0].key, "deva:paste-kept");
  EXPECT_FALSE(deselected[0].created);
  EXPECT_FALSE(deselected[0].text);
  ASSERT_TRUE(deselected[0].organization);
  EXPECT_EQ(deselected[0].organization->selected, false);
  EXPECT_EQ(deselected[0].organization->selection_generation, selected[0].organization->selection_generation);
  EXPECT_TRUE(a_.exchange(scope).empty()) << "one deselection only";
}

}  // namespace
}  // namespace tova::lan_sync
