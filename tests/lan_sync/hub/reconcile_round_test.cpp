// A member's reconciliation rounds on a scratch store against a scripted host: which of its rows
// it offers once the host's pages listed them, and when its received mark moves past a page whose
// records were still on their way.
#include "lan_sync/hub/reconcile_round.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/data/receive/apply.h"
#include "lan_sync/data/receive/quiet_delivery.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/data/selection/selection_store.h"
#include "lan_sync/data/tracking/tracking.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/ledger/upkeep.h"
#include "lan_sync/ledger/whole_records.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {
namespace {

const std::string kRoundMemberPeer = "member";
const std::string kRoundHostPeer = "host";
const std::string kRoundEpoch = "host-epoch-1";

SyncScope round_text_scope() {
  SyncScope scope;
  scope.paste = scope.paste_text = true;
  return scope;
}

// A device's store naming it in its ledger, with a storage session and the real change tracking,
// as a session that joined a room has them.
struct RoundDevice {
  RoundDevice(const std::string& peer, const std::string& device) : peer(peer), store(false) {
    auto made = store.in_write_transaction([&](db::Connection& conn, Storage&) -> Result<Unit, StorageError> {
      TOVA_CHECK(ensure_sync_ledger(conn));
      TOVA_CHECK(set_ledger_identity(conn, LedgerIdentity{device, peer, true}));
      return Unit{};
    });
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
    auto installed = install_session_change_tracking(*store.state(), peer);
    EXPECT_TRUE(installed) << (installed ? "" : installed.error());
    if (installed) session = std::move(installed).value();
  }

  // A text snippet saved here, its write taken into the ledger; its wire key.
  std::string add_text(const std::string& id, const std::string& text) {
    store.insert_paste_text(id, text);
    take_notes();
    return peer + ":" + id;
  }
  void edit_text(const std::string& id, const std::string& text) {
    store.execute("UPDATE paste_items SET text_content = ?2 WHERE id = ?1", {id, text});
    take_notes();
  }
  void take_notes() {
    auto taken = store.in_write_transaction(
        [](db::Connection& conn, Storage& storage) { return take_ledger_notes(conn, storage, 1000); });
    EXPECT_TRUE(taken) << (taken ? "" : taken.error().display());
  }

  std::optional<LedgerRow> row(const std::string& key) {
    auto found = store.in_write_transaction([&](db::Connection& conn, Storage&) { return read_ledger_row(conn, key); });
    EXPECT_TRUE(found) << (found ? "" : found.error().display());
    return found ? *found : std::nullopt;
  }
  // The row as a host that holds this very version lists it.
  LedgerEntry listed(const std::string& key, bool deleted = false) {
    const std::optional<LedgerRow> held = row(key);
    EXPECT_TRUE(held) << key;
    if (!held) return LedgerEntry{key, SyncRecordKind::PasteText, "", deleted};
    return LedgerEntry{key, held->kind, ledger_row_version(*held), deleted};
  }
  LedgerMark mark(const std::string& epoch) {
    auto found = store.in_write_transaction([&](db::Connection& conn, Storage&) { return read_ledger_mark(conn, epoch); });
    EXPECT_TRUE(found) << (found ? "" : found.error().display());
    return found ? *found : LedgerMark{};
  }
  // The record whole, as this device sends it when asked.
  std::vector<SyncChange> whole_record(const std::string& key) {
    const std::optional<LedgerRow> held = row(key);
    EXPECT_TRUE(held) << key;
    if (!held) return {};
    auto built = store.in_write_transaction([&](db::Connection& conn, Storage& storage) {
      return build_whole_record(conn, storage, peer, *held, round_text_scope());
    });
    EXPECT_TRUE(built) << (built ? "" : built.error().display());
    return built ? std::move(built).value() : std::vector<SyncChange>{};
  }

  std::string peer;
  selection_store::SelectionStore store;
  std::shared_ptr<SyncStorageSession> session;
};

// The host's side, scripted: every request kept, a ledger read answered with `page` (or failed
// with `read_failure`, as a lost answer fails), an offer with `answer`, whole records taken.
struct ScriptedRoundHost {
  LedgerPage page{std::string(32, 'h'), kRoundEpoch, 0, 0, {}};
  LedgerOfferAnswer answer;
  std::optional<std::string> read_failure;
  std::vector<Request> requests;

  Result<Response> operator()(const Request& request) {
    requests.push_back(request);
    Response response;
    if (std::holds_alternative<Request::LedgerRead>(request.message)) {
      if (read_failure) return err(*read_failure);
      response.ledger = page;
    } else if (std::holds_alternative<Request::LedgerOffer>(request.message)) {
      response.ledger_answer = answer;
    } else if (!std::holds_alternative<Request::LedgerRecords>(request.message)) {
      response.error = std::string(kSyncInvalidMessage);
    }
    return response;
  }

  template <typename T>
  std::vector<T> sent() const {
    std::vector<T> out;
    for (const Request& request : requests)
      if (const T* message = std::get_if<T>(&request.message)) out.push_back(*message);
    return out;
  }
  // The marks the last ledger read carried.
  std::vector<LedgerReadMark> last_marks() const {
    const auto reads = sent<Request::LedgerRead>();
    EXPECT_FALSE(reads.empty());
    return reads.empty() ? std::vector<LedgerReadMark>{} : reads.back().marks;
  }
  // The keys the last offer asked for.
  std::vector<std::string> last_wants() const {
    const auto offers = sent<Request::LedgerOffer>();
    EXPECT_FALSE(offers.empty());
    return offers.empty() ? std::vector<std::string>{} : offers.back().wants;
  }
  // The keys the last offer offered, sorted.
  std::vector<std::string> last_offered() const {
    const auto offers = sent<Request::LedgerOffer>();
    EXPECT_FALSE(offers.empty());
    std::vector<std::string> keys;
    if (!offers.empty())
      for (const LedgerEntry& offer : offers.back().offers) keys.push_back(offer.key);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

class ReconcileRoundTest : public ::testing::Test {
 protected:
  Result<ReconcileRound> round() {
    ReconcileInputs inputs{[this](const Request& request) { return host_(request); }, kRoundMemberPeer,
                           member_.store.state(), member_.session, round_text_scope()};
    return run_reconcile_round(inputs);
  }
  ReconcileRound round_ok() {
    auto done = round();
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return done ? *done : ReconcileRound{};
  }
  static LedgerPage page_of(std::string epoch, std::uint64_t seq, std::vector<LedgerEntry> entries) {
    return LedgerPage{std::string(32, 'h'), std::move(epoch), seq, seq, std::move(entries)};
  }

  RoundDevice member_{kRoundMemberPeer, std::string(32, 'm')};
  ScriptedRoundHost host_;
};

TEST_F(ReconcileRoundTest, ARowTheHostListedInItsVeryVersionIsNotOffered) {
  const std::string same = member_.add_text("same", "held alike on both");
  const std::string edited = member_.add_text("edited", "edited here after the listing");
  const std::string gone = member_.add_text("gone", "deleted on the host");
  const std::string unlisted = member_.add_text("unlisted", "never listed");
  const LedgerEntry edited_before = member_.listed(edited);
  member_.edit_text("edited", "a newer text");
  ASSERT_NE(member_.listed(edited).version, edited_before.version);

  host_.page = page_of(kRoundEpoch, 3, {member_.listed(same), edited_before, member_.listed(gone, true)});
  host_.answer.wants = {unlisted};
  const ReconcileRound first = round_ok();
  EXPECT_EQ(host_.last_offered(), (std::vector<std::string>{edited, gone, unlisted}));
  EXPECT_EQ(first.sent, 1u);
}

// A member back with a host it last agreed with long ago has thousands of rows past its mark that
// the host holds alike: the round reads on past them, so that the one the host lacks is offered
// at once rather than a page a round later.
TEST_F(ReconcileRoundTest, ARowPastAFullPageOfRowsTheHostListedIsOfferedInTheSameRound) {
  std::vector<LedgerEntry> listed;
  for (std::size_t i = 0; i < kMaxLedgerEntries; ++i)
    member_.store.insert_paste_text("alike-" + std::to_string(i), "held alike " + std::to_string(i));
  for (int pass = 0; pass < 3; ++pass) member_.take_notes();
  auto rows = member_.store.in_write_transaction(
      [](db::Connection& conn, Storage&) { return ledger_rows_after(conn, 0, kMaxLedgerEntries + 1); });
  ASSERT_TRUE(rows) << rows.error().display();
  for (const LedgerRow& row : *rows) listed.push_back(LedgerEntry{row.wire_key, row.kind, ledger_row_version(row), false});
  ASSERT_EQ(listed.size(), kMaxLedgerEntries);
  const std::string lacking = member_.add_text("lacking", "made last, never listed");

  host_.page = page_of(kRoundEpoch, kMaxLedgerEntries, listed);
  host_.answer.wants = {lacking};
  const ReconcileRound first = round_ok();
  EXPECT_EQ(host_.last_offered(), std::vector<std::string>{lacking});
  EXPECT_EQ(first.sent, 1u);
}

// The rows the host asked for are offered again by key until it no longer asks: only then does
// the stored confirmed mark move, so a restart in between offers them again.
TEST_F(ReconcileRoundTest, ARowTheHostAskedForIsOfferedAgainUntilItHoldsIt) {
  const std::string first_row = member_.add_text("first", "held alike on both");
  const std::string asked = member_.add_text("asked", "sent whole when asked");
  host_.page = page_of(kRoundEpoch, 0, {});
  host_.answer.wants = {asked};
  const ReconcileRound first = round_ok();
  EXPECT_EQ(host_.last_offered(), (std::vector<std::string>{asked, first_row}));
  EXPECT_EQ(first.sent, 1u);
  const std::int64_t confirmed_before = member_.mark(kRoundEpoch).confirmed;

  const std::string later = member_.add_text("later", "made after the first round");
  round_ok();
  EXPECT_EQ(host_.last_offered(), (std::vector<std::string>{asked, later})) << "the asked row again, and what is new";
  EXPECT_EQ(member_.mark(kRoundEpoch).confirmed, confirmed_before);

  host_.answer = {};
  round_ok();
  EXPECT_EQ(host_.last_offered(), (std::vector<std::string>{asked}));
  EXPECT_GT(member_.mark(kRoundEpoch).confirmed, confirmed_before) << "nothing pending: the mark follows";
  round_ok();
  EXPECT_EQ(host_.last_offered(), std::vector<std::string>{});
}

TEST_F(ReconcileRoundTest, APageOfAnotherHostEpochForgetsWhatTheEarlierOneListed) {
  const std::string held = member_.add_text("held", "listed by the first host");
  host_.page = page_of(kRoundEpoch, 1, {member_.listed(held)});
  round_ok();
  EXPECT_EQ(host_.last_offered(), std::vector<std::string>{});

  host_.page = page_of("host-epoch-2", 1, {});
  round_ok();
  EXPECT_EQ(host_.last_offered(), std::vector<std::string>{held});
}

// A queued want does not hold the reading back: the next round reads on and asks for it again by
// key, while the stored mark stays until the record is here.
TEST_F(ReconcileRoundTest, AQueuedWantIsAskedForByKeyUntilItIsHere) {
  RoundDevice origin(kRoundHostPeer, std::string(32, 'h'));
  const std::string key = origin.add_text("h1", "made on the host");
  const LedgerEntry entry = origin.listed(key);

  host_.page = page_of(kRoundEpoch, 3, {});
  round_ok();
  ASSERT_EQ(member_.mark(kRoundEpoch).received, 3);

  host_.page = page_of(kRoundEpoch, 4, {entry});
  host_.answer.queued = 1;
  const ReconcileRound wanting = round_ok();
  EXPECT_EQ(wanting.wanted, 1u);
  EXPECT_EQ(wanting.queued, 1u);
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 3);

  host_.page = page_of(kRoundEpoch, 4, {});
  const ReconcileRound again = round_ok();
  EXPECT_EQ(host_.last_marks(), (std::vector<LedgerReadMark>{{kRoundEpoch, 4}})) << "reads on past the page";
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{key}) << "and asks for the record again";
  EXPECT_FALSE(again.agreed);
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 3);

  auto delivered = quiet_delivery::deliver(quiet_delivery::environment(round_text_scope()), *member_.session,
                                           *member_.store.state(), origin.whole_record(key), round_text_scope());
  ASSERT_TRUE(delivered) << delivered.error();
  ASSERT_EQ(member_.listed(key).version, entry.version) << "the record arrived in the listed version";

  // The mark moves (and is kept) before the read goes out, so a lost answer does not undo it.
  host_.read_failure = std::string(kSyncTimeout);
  EXPECT_FALSE(round());
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 4);
  host_.read_failure.reset();
  host_.answer = {};
  EXPECT_TRUE(round_ok().agreed);
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{});
}

// The host deleted a record this device holds in another version: another member's copy may carry
// an edit this device lacks, so it is asked for, by key in every round until a copy has come (or
// no member can send one), and the stored mark waits for it; the same version as here is not.
// More wants than one offer carries: the earlier rounds' wants go first, and the page's wants
// left out are asked for in later rounds: the page is read again while more are pending than a
// session keeps, and once they fit they stay pending though the read goes on past them.
TEST_F(ReconcileRoundTest, WantsBeyondOneOfferAreAskedForInLaterRoundsNotDropped) {
  const auto listing = [](const std::string& key) {
    return LedgerEntry{key, SyncRecordKind::PasteText, "0123456789abcdef", false};
  };
  const auto asks_for = [](const std::vector<std::string>& wants, const std::string& key) {
    return std::count(wants.begin(), wants.end(), key) == 1;
  };
  const std::string earlier = "h:earlier";
  host_.page = page_of(kRoundEpoch, 1, {listing(earlier)});
  host_.answer.queued = 1;
  round_ok();
  ASSERT_EQ(host_.last_wants(), std::vector<std::string>{earlier});

  // A full page of records this device lacks, while the earlier one is still on its way.
  std::vector<LedgerEntry> full;
  for (std::size_t i = 0; i < kMaxLedgerEntries; ++i) full.push_back(listing("h:" + std::to_string(10'000 + i)));
  const std::string left_out = full.back().key;
  host_.page = page_of(kRoundEpoch, 1 + kMaxLedgerEntries, full);
  host_.answer.queued = kMaxLedgerEntries;
  EXPECT_FALSE(round_ok().agreed);
  const std::vector<std::string> second = host_.last_wants();
  ASSERT_EQ(second.size(), kMaxLedgerEntries);
  EXPECT_EQ(second.front(), earlier) << "the earlier want goes first";
  EXPECT_FALSE(asks_for(second, left_out));

  // More pending than a session keeps: the page is read again; the earlier want cannot come.
  host_.answer = {};
  host_.answer.unavailable = {earlier};
  round_ok();
  EXPECT_EQ(host_.last_marks(), (std::vector<LedgerReadMark>{{kRoundEpoch, 1}}));
  EXPECT_TRUE(asks_for(host_.last_wants(), earlier));
  EXPECT_FALSE(asks_for(host_.last_wants(), left_out));

  // Now they fit: the read goes on, and the want left out is asked for.
  host_.page = page_of(kRoundEpoch, 1 + kMaxLedgerEntries, {});
  host_.answer = {};
  round_ok();
  EXPECT_EQ(host_.last_marks(), (std::vector<LedgerReadMark>{{kRoundEpoch, 1 + kMaxLedgerEntries}}));
  EXPECT_TRUE(asks_for(host_.last_wants(), left_out)) << "the want left out is asked for now";
  EXPECT_FALSE(asks_for(host_.last_wants(), earlier));
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 0) << "the stored mark waits for them all";
}

TEST_F(ReconcileRoundTest, ARecordTheHostDeletedIsAskedForUntilACopyHasComeWhereItIsHeldInAnotherVersion) {
  const std::string kept = member_.add_text("kept", "held here, deleted on the host");
  const std::string same = member_.add_text("same", "deleted on the host in this very version");
  LedgerEntry deleted = member_.listed(kept, true);
  deleted.version = "0123456789abcdef";
  host_.page = page_of(kRoundEpoch, 2, {deleted, member_.listed(same, true)});
  host_.answer.queued = 1;
  round_ok();
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{kept});
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 0);

  // The copy the host relays is lost on its way: the next rounds ask again.
  host_.page = page_of(kRoundEpoch, 2, {});
  EXPECT_FALSE(round_ok().agreed);
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{kept}) << "nothing came: asked for again";
  round_ok();
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{kept});
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 0) << "the mark waits for the copy";

  // A copy came (here one that carries nothing new): the asks end and the mark follows.
  auto delivered = quiet_delivery::deliver(quiet_delivery::environment(round_text_scope()), *member_.session,
                                           *member_.store.state(), member_.whole_record(kept), round_text_scope());
  ASSERT_TRUE(delivered) << delivered.error();
  host_.answer = {};
  EXPECT_TRUE(round_ok().agreed);
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{});
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 2);

  deleted.version = "fedcba9876543210";
  host_.page = page_of(kRoundEpoch, 3, {deleted});
  host_.answer.queued = 1;
  round_ok();
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{kept}) << "a new version is asked for again";
  host_.page = page_of(kRoundEpoch, 3, {});
  round_ok();
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{kept}) << "and again while none came";

  // No member can send one: the mark moves on, and the want is kept (below).
  host_.answer = {};
  host_.answer.unavailable = {kept};
  round_ok();
  host_.answer = {};
  EXPECT_TRUE(round_ok().agreed);
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 3);
}

// A want of a record the host deleted that no member of the room can send is kept in the store:
// the member holding the copy may come back only after this room has ended. Every later round,
// in a later room too, asks for it again, and the rounds still agree meanwhile; it ends once a
// copy has come, once the host lists something new of the record, or once it is deleted here.
TEST_F(ReconcileRoundTest, AWantNoMemberCanSendIsKeptAndAskedForInLaterRoomsUntilItEnds) {
  const std::string key = member_.add_text("kept", "held here, deleted on the host, edited elsewhere");
  LedgerEntry deleted = member_.listed(key, true);
  deleted.version = "0123456789abcdef";
  const auto next_room = [&] {
    auto installed = install_session_change_tracking(*member_.store.state(), kRoundMemberPeer);
    ASSERT_TRUE(installed) << (installed ? "" : installed.error());
    member_.session = std::move(installed).value();
  };
  const auto unanswered_then_next_room = [&](std::uint64_t seq) {
    host_.page = page_of(kRoundEpoch, seq, {deleted});
    host_.answer = {};
    host_.answer.unavailable = {key};
    round_ok();
    ASSERT_EQ(host_.last_wants(), std::vector<std::string>{key});
    EXPECT_EQ(member_.mark(kRoundEpoch).received, static_cast<std::int64_t>(seq)) << "the mark does not wait";
    host_.page = page_of(kRoundEpoch, seq, {});
    EXPECT_TRUE(round_ok().agreed) << "a kept want alone leaves the rounds agreed";
    EXPECT_EQ(host_.last_wants(), std::vector<std::string>{key});
    next_room();
    host_.answer = {};
    host_.answer.queued = 1;
    round_ok();
    EXPECT_EQ(host_.last_wants(), std::vector<std::string>{key}) << "asked for again in the next room";
  };

  // A copy came: the asks end, in this room and the next.
  unanswered_then_next_room(2);
  auto delivered = quiet_delivery::deliver(quiet_delivery::environment(round_text_scope()), *member_.session,
                                           *member_.store.state(), member_.whole_record(key), round_text_scope());
  ASSERT_TRUE(delivered) << delivered.error();
  host_.answer = {};
  EXPECT_TRUE(round_ok().agreed);
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{});
  next_room();
  round_ok();
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{}) << "the kept want ended with the copy";

  // The host lists the record anew (here live, in this device's version): its listing decides.
  deleted.version = "fedcba9876543210";
  unanswered_then_next_room(3);
  host_.page = page_of(kRoundEpoch, 4, {member_.listed(key)});
  host_.answer = {};
  round_ok();
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{});
  host_.page = page_of(kRoundEpoch, 4, {});
  round_ok();
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{}) << "the new listing ended the kept want";

  // Deleted here: nothing is wanted of it any more.
  deleted.version = "00112233445566778899";
  unanswered_then_next_room(5);
  member_.store.execute("DELETE FROM paste_items WHERE id = ?1", {std::string("kept")});
  member_.take_notes();
  host_.answer = {};
  round_ok();
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{});
}

// A record deleted here that the host holds with an edit made after the deletion: asked for, and
// asked for again in every round until its whole record has come, which brings it back. Only a
// whole record that came and was set aside (nothing in it this device had not seen) ends the asks
// for that version.
TEST_F(ReconcileRoundTest, ARecordDeletedHereIsAskedForUntilItsWholeRecordHasCome) {
  RoundDevice origin(kRoundHostPeer, std::string(32, 'h'));
  const std::string key = origin.add_text("h1", "made on the host");
  const auto deliver = [&](std::vector<SyncChange> changes) {
    auto delivered = quiet_delivery::deliver(quiet_delivery::environment(round_text_scope()), *member_.session,
                                             *member_.store.state(), std::move(changes), round_text_scope());
    ASSERT_TRUE(delivered) << delivered.error();
  };
  deliver(origin.whole_record(key));
  const std::optional<LedgerRow> received = member_.row(key);
  ASSERT_TRUE(received && received->state == LedgerState::Live);
  // Edited here, then deleted: the host's copy without that edit is older than the deletion.
  const std::vector<SyncChange> before_the_edit = origin.whole_record(key);
  const LedgerEntry old_listing = origin.listed(key);
  member_.edit_text(received->local_id, "edited here, then deleted");
  member_.store.execute("DELETE FROM paste_items WHERE id = ?1", {received->local_id});
  member_.take_notes();
  ASSERT_EQ(member_.row(key)->state, LedgerState::Deleted);

  // The old copy that comes is set aside; the asks for its version end with it.
  host_.page = page_of(kRoundEpoch, 2, {old_listing});
  host_.answer.queued = 1;
  round_ok();
  ASSERT_EQ(host_.last_wants(), std::vector<std::string>{key});
  deliver(before_the_edit);
  EXPECT_EQ(member_.row(key)->state, LedgerState::Deleted) << "nothing in it unseen here";
  host_.page = page_of(kRoundEpoch, 2, {});
  host_.answer = {};
  EXPECT_TRUE(round_ok().agreed);
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{}) << "set aside: not asked for again";
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 2);

  // The host's copy with a later edit: queued, but nothing comes.
  origin.edit_text("h1", "edited on the host after the deletion");
  host_.page = page_of(kRoundEpoch, 3, {origin.listed(key)});
  host_.answer.queued = 1;
  round_ok();
  ASSERT_EQ(host_.last_wants(), std::vector<std::string>{key});
  host_.page = page_of(kRoundEpoch, 3, {});
  const ReconcileRound again = round_ok();
  EXPECT_EQ(host_.last_wants(), std::vector<std::string>{key}) << "nothing came: asked for again";
  EXPECT_FALSE(again.agreed);
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 2);

  deliver(origin.whole_record(key));
  ASSERT_EQ(member_.row(key)->state, LedgerState::Live) << "the edit made after the deletion brings it back";
  host_.answer = {};
  EXPECT_TRUE(round_ok().agreed);
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 3);
}

TEST_F(ReconcileRoundTest, AWantNoMemberCanSendMovesTheMarkAtOnce) {
  const LedgerEntry entry{kRoundHostPeer + ":h1", SyncRecordKind::PasteText, "0123456789abcdef", false};
  host_.page = page_of(kRoundEpoch, 5, {entry});
  host_.answer.unavailable = {entry.key};
  const ReconcileRound answered = round_ok();
  EXPECT_EQ(answered.unavailable, 1u);
  EXPECT_EQ(member_.mark(kRoundEpoch).received, 5);

  host_.page = page_of(kRoundEpoch, 5, {});
  host_.answer = {};
  round_ok();
  EXPECT_EQ(host_.last_marks(), (std::vector<LedgerReadMark>{{kRoundEpoch, 5}}));
}

}  // namespace
}  // namespace tova::lan_sync
