// History unpins with their receipts and the undo, in process (the receipts belong to the writer
// connection) on an injected clock: the guard and receipt texts, what an unpin removes, archives and
// records, the places restored pins take, every guard broken in turn, expiry and the newest hundred,
// the pin limit on re-pinning, and the two commands as the UI calls them.
#include "records/tags_pins/unpin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "records/command_fixture.h"
#include "records/content_groups/group_store.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/pins.h"
#include "records/tags_pins/unpin_commands.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

using db::SqlValue;

// Complete display texts, prefix included, because the tests compare error().display() for
// equality. kChanged stands for a record that can still be read but no longer matches its guard,
// kGone for one that can't be read at all, kExpired for a token without a usable receipt.
constexpr const char* kChanged = "数据格式错误：记录的置顶、归档或组合已变化，无法撤销旧操作";
constexpr const char* kGone = "数据格式错误：置顶记录已变化，无法撤销";
constexpr const char* kExpired = "数据格式错误：本次置顶撤销已失效";

struct UnpinKindTables {
  std::string kind;
  std::string record_table;
  std::string pin_table;
};
const UnpinKindTables kKinds[] = {
    {"ocr", "ocr_records", "history_pins"},
    {"paste", "paste_items", "paste_pins"},
    {"path_ref", "path_references", "path_reference_pins"},
};
// An unlisted kind falls back to the ocr row instead of failing, so a mistyped kind would quietly
// query ocr_records.
const UnpinKindTables& tables_of(const std::string& kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

// Retention keys with every limit off unless a test switches one on.
RetentionSettingsKeys no_limits(std::string mode = "archive") {
  // The mode defaults to "archive" here, while the fixture starts with "keep". A test that
  // switches a limit on through count_limits therefore gets archiving along with it.
  RetentionSettingsKeys keys;
  keys.history_retention_mode = std::move(mode);
  keys.enable_max_history_count = false;
  keys.enable_text_paste_history_limit = false;
  keys.enable_path_ref_history_limit = false;
  return keys;
}

// Each kind limited to `limit` units.
RetentionSettingsKeys count_limits(std::uint32_t limit) {
  RetentionSettingsKeys keys = no_limits();
  keys.enable_max_history_count = keys.enable_text_paste_history_limit = keys.enable_path_ref_history_limit = true;
  keys.max_history_count = keys.text_paste_history_limit = keys.path_ref_history_limit = limit;
  return keys;
}

// Puts the one time `at` into whichever time column orders that kind: timestamp_ms, modified_at_ms
// or created_at_ms. A kind other than "ocr" and "paste" is added as a path reference. The returned
// number is the record key that SeedStore::pin takes.
std::int64_t add(SeedStore& store, const std::string& kind, const std::string& id, std::int64_t at,
                 const std::string& flags = "{}", std::optional<std::string> archived = std::nullopt) {
  if (kind == "ocr")
    return store.add_image({.id = id, .timestamp_ms = at, .archived_month = archived, .unknown_json = flags});
  if (kind == "paste")
    return store.add_paste(
        {.id = id, .text = id, .modified_at_ms = at, .archived_month = archived, .unknown_json = flags});
  return store.add_path_ref({.id = id, .created_at_ms = at, .archived_month = archived, .unknown_json = flags});
}

// "A=3 B=2": the kind's history pins, top first.
std::string pins(SeedStore& store, const std::string& kind) {
  // Positions are printed as stored, so gaps left by an unpin show up in the text. An empty list
  // gives "".
  auto list = read_pinned_ids(store.storage(), kind, "history");
  EXPECT_TRUE(list) << list.error().display();
  std::string out;
  if (list)
    for (const auto& p : *list) out += fmt::format("{}{}={}", out.empty() ? "" : " ", p.id, p.position);
  return out;
}

// With `pinned` false it takes the pin off again through the plain pin update, which leaves no
// receipt and runs no retention. ASSERT_TRUE only leaves this helper, so after a failure the
// calling test still goes on.
void pin_on_top(SeedStore& store, const std::string& kind, const std::string& id, bool pinned = true) {
  auto s = update_record_pin_tx(store.storage(), kind, "history", id, pinned);
  ASSERT_TRUE(s) << id << ": " << s.error().display();
}

Result<HistoryUnpinResult, StorageError> try_unpin(SeedStore& store, const std::string& kind,
                                                   const std::vector<std::string>& ids,
                                                   std::optional<std::string> group = std::nullopt) {
  // Settings are loaded anew on each call, so a reader swapped between two unpins takes effect at
  // the second. If loading fails, TOVA_TRY returns that error and unpin_history_records is not
  // reached.
  TOVA_TRY(const auto settings, load_retention_settings());
  return unpin_history_records(store.storage(), settings, kind, ids, group);
}

// For unpins that should succeed. A failure is recorded against the test and an empty result
// without a token comes back, so callers check undo_token before relying on it.
HistoryUnpinResult unpin(SeedStore& store, const std::string& kind, const std::vector<std::string>& ids) {
  auto r = try_unpin(store, kind, ids);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : HistoryUnpinResult{};
}

// Returns "" when the undo went through and the display text otherwise, so one EXPECT_EQ covers
// both outcomes.
std::string undo_error(SeedStore& store, const std::string& token) {
  auto r = undo_history_unpin_tx(store.storage(), token);
  return r ? std::string() : r.error().display();
}

std::int64_t receipt_count(SeedStore& store) { return store.query_i64("SELECT count(*) FROM history_unpin_undo"); }

// Reads the receipt back through the same decoder the production types use, so the tests compare
// fields and not raw JSON. The connection guard is held until the return and released before the
// caller's next store call.
UnpinReceipt stored_receipt(SeedStore& store, const std::string& token) {
  auto guard = lock_writer_connection(store.storage());
  EXPECT_TRUE(guard);
  auto text = (*guard)->query_text("SELECT receipt FROM history_unpin_undo WHERE token = ?1", {SqlValue(token)});
  EXPECT_TRUE(text) << text.error().display();
  if (!text) return {};
  auto receipt = json::decode_text<UnpinReceipt>(*text);
  EXPECT_TRUE(receipt) << receipt.error();
  return receipt ? *receipt : UnpinReceipt{};
}

// Keeps the order of the guards, which the tests rely on: unpinned records first in request order,
// then archived ones that are not guarded yet.
std::vector<std::string> guard_ids(const UnpinReceipt& receipt) {
  std::vector<std::string> ids;
  for (const auto& g : receipt.guards) ids.push_back(g.id);
  return ids;
}

// Returns "-" for a NULL month, meaning the record is not archived. The tests compare with "-" and
// never with a month, which would depend on the clock.
std::string archived_month(SeedStore& store, const std::string& kind, const std::string& id) {
  auto guard = lock_writer_connection(store.storage());
  auto month = (*guard)->query_text(
      fmt::format("SELECT COALESCE(archived_month, '-') FROM {} WHERE id = ?1", tables_of(kind).record_table),
      {SqlValue(id)});
  EXPECT_TRUE(month) << id;
  return month ? *month : std::string();
}

// "created/restored/order" of a record's activity row, "none" without one.
std::string activity(SeedStore& store, const std::string& kind, const std::string& id) {
  auto guard = lock_writer_connection(store.storage());
  auto row = read_record_activity(**guard, kind, id);
  EXPECT_TRUE(row);
  if (!row || !*row) return "none";
  // The first dereference opens the Result, the second the optional row inside it; the check above
  // has ruled out both being empty.
  const auto& a = **row;
  return fmt::format("{}/{}/{}", a.created_at_ms, a.restored_at_ms ? std::to_string(*a.restored_at_ms) : "null",
                     a.restore_order);
}

class UnpinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and the settings reader are installed through free functions and not on the store,
    // so they outlive a test unless TearDown resets them. Time stands at kNow until a test
    // advances it.
    clock_ = std::make_shared<TestClock>(kNow);
    set_clock(clock_);
    // Retention begins in "keep" mode, so no unpin archives anything until a test installs limits
    // of its own.
    set_keys(no_limits("keep"));
  }
  void TearDown() override {
    set_retention_settings_reader({});
    set_clock(nullptr);
  }
  void set_keys(RetentionSettingsKeys keys) {
    // The lambda holds its own copy of the keys, as the reader is called long after this parameter
    // is gone.
    set_retention_settings_reader([keys] { return Result<RetentionSettingsKeys, std::string>(keys); });
  }
  Result<UnpinGuard, StorageError> guard_of(const std::string& kind, const std::string& id) {
    // The connection is released when this returns, so a test can call guard_of and then write to
    // the store straight away.
    auto conn = lock_writer_connection(store.storage());
    EXPECT_TRUE(conn);
    return capture_guard(**conn, kind, id);
  }

  std::shared_ptr<TestClock> clock_;
  SeedStore store;
};

// Builds one guard up from nothing, part by part, and compares the exact JSON each time. Field
// order, nulls and the ordering of heads all count, since the receipt is stored as text and read
// back at undo.
TEST_F(UnpinTest, GuardsAndReceiptsAreWrittenAsCompactSnakeCaseJson) {
  add(store, "paste", "bare", 10);
  // Heads of the four guarded keys, by key; other fields and the other pin tables are not guarded.
  store.exec("DELETE FROM ai_field_heads WHERE kind = 'paste' AND record_id = 'bare'");
  // With both deletes done, the guard has nothing to report: heads is then an empty array and not
  // null, while the other three fields are null.
  store.exec("DELETE FROM record_activity WHERE kind = 'paste' AND record_id = 'bare'");
  auto g = guard_of("paste", "bare");
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(json::encode_text(*g),
            R"({"id":"bare","heads":[],"group_head":null,"content_group_revision":null,"activity":null})");

  // Six heads go in but only four come out: "text" and "pin:paste_favorite_pins" are not guarded.
  // The four are sorted by key, so "record", inserted first, is written last.
  for (const auto& [key, token] : std::vector<std::pair<std::string, std::string>>{{"record", "t1"},
                                                                                   {"text", "t2"},
                                                                                   {"pin:paste_pins", "t3"},
                                                                                   {"pin:paste_favorite_pins", "t4"},
                                                                                   {"archive", "t5"},
                                                                                   {"group", "t6"}}) {
    store.exec("INSERT INTO ai_field_heads(kind, record_id, field_key, token) VALUES ('paste', 'bare', ?1, ?2)",
               {SqlValue(key), SqlValue(token)});
  }
  // Activity is written as the pair restored time and restore order, so the creation time 5 does
  // not appear. An unstamped row gives [null,0], which stays distinct from the plain null of a
  // record without any row.
  store.set_activity("paste", "bare", 5, std::nullopt, 0);
  g = guard_of("paste", "bare");
  ASSERT_TRUE(g);
  EXPECT_EQ(json::encode_text(*g),
            R"({"id":"bare","heads":[["archive","t5"],["group","t6"],["pin:paste_pins","t3"],["record","t1"]],)"
            R"("group_head":null,"content_group_revision":null,"activity":[null,0]})");
  // The guard reads the whole activity row through the reader the content browser shares.
  store.set_activity("paste", "bare", 5, 9, 3);
  EXPECT_EQ(activity(store, "paste", "bare"), "5/9/3");
  g = guard_of("paste", "bare");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->activity);
  // Of the row 5/9/3 the guard keeps 9 and 3; a change to the creation time alone would not alter
  // this pair.
  EXPECT_EQ(*g->activity, (UnpinActivity{9, 3}));

  // A legacy group's head and the revision of the content group holding the record.
  add(store, "path_ref", "member", 10, legacy_group_json("recordGroup", "lg"));
  // REPLACE gives the group a known token even if adding the member already produced a head of its
  // own.
  store.exec("INSERT OR REPLACE INTO ai_group_heads(kind, group_id, token) VALUES ('path_ref', 'lg', 'gh')");
  store.add_group("content:00000000000000000000000000000001", 7, "g");
  store.add_group_member("path_ref", "member", "content:00000000000000000000000000000001");
  g = guard_of("path_ref", "member");
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(g->group_head, std::optional<std::string>("gh"));
  {
    auto conn = lock_writer_connection(store.storage());
    auto groups = load_content_groups(**conn, std::nullopt, std::nullopt);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    // The expected revision is taken from the group loader, so the test demands that both agree
    // without fixing how a revision is computed.
    EXPECT_EQ(g->content_group_revision, std::optional<std::string>(groups->front().revision));
  }
  // The same group id under another kind has no head for this record.
  store.exec("UPDATE ai_group_heads SET kind = 'paste' WHERE group_id = 'lg'");
  g = guard_of("path_ref", "member");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->group_head, std::nullopt);

  // Records that cannot be read, and kinds that are none.
  add(store, "ocr", "trashed", 10);
  store.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'trashed'");
  for (const auto& [kind, id, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ocr", "trashed", kGone},
           {"paste", "missing", kGone},
           {"ocr", "bare", kGone},
           {"Paste", "bare", "数据格式错误：不支持的标签记录类型：Paste"}}) {
    // A trashed image, an id that does not exist and an id that exists only under another kind all
    // give the same text. A kind with different case is a different error, as kinds are matched
    // exactly.
    auto failed = guard_of(kind, id);
    ASSERT_FALSE(failed) << kind << "/" << id;
    EXPECT_EQ(failed.error().display(), text);
  }

  // Round trip of a receipt with every optional field seen both set and empty. Absent values are
  // written as null and not left out, and the pin list keeps its order and its gap (4, then 1).
  const UnpinReceipt receipt{"paste",
                             {{"b", 4}, {"a", 1}},
                             {"a"},
                             {"z"},
                             {{"a", {{"record", "t"}}, "gh", std::nullopt, UnpinActivity{std::nullopt, 0}},
                              {"z", {}, std::nullopt, "rev", UnpinActivity{12, 3}}}};
  const std::string text = serialize_unpin_receipt(receipt);
  EXPECT_EQ(
      text,
      R"({"kind":"paste","previous_pins":[{"id":"b","position":4},{"id":"a","position":1}],)"
      R"("restored_ids":["a"],"archived_ids":["z"],"guards":[)"
      R"({"id":"a","heads":[["record","t"]],"group_head":"gh","content_group_revision":null,"activity":[null,0]},)"
      R"({"id":"z","heads":[],"group_head":null,"content_group_revision":"rev","activity":[12,3]}]})");
  auto back = json::decode_text<UnpinReceipt>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, receipt);
  // A receipt lacking fields must fail to decode; filling them with empty lists would drop the
  // guards and let an undo run unchecked.
  EXPECT_FALSE(json::decode_text<UnpinReceipt>(R"({"kind":"paste","previous_pins":[]})"));
}

// Follows one pin list through a plain unpin, an unpin with nothing to do, a group unpin and the
// refused requests, counting receipts on the way. Only an unpin that removed at least one pin may
// add a receipt.
TEST_F(UnpinTest, UnpinRemovesThePinnedOnesAndLeavesAReceipt) {
  for (const auto* id : {"a", "b", "c"}) add(store, "paste", id, 10);
  add(store, "paste", "m1", 10, R"({"recordGroup":{"id":"g1","name":"G","position":0}})");
  add(store, "paste", "m2", 10, R"({"recordGroup":{"id":"g1","name":"G","position":1}})");
  pin_on_top(store, "paste", "a");
  pin_on_top(store, "paste", "c");
  pin_on_top(store, "paste", "m1");
  // Each new pin takes the next position above the highest, so a, c and m1 pinned in that order
  // stand at 0, 1 and 2.
  ASSERT_EQ(pins(store, "paste"), "m1=2 c=1 a=0");

  // Ids not pinned are passed over; the receipt keeps the request order of those unpinned.
  auto r = unpin(store, "paste", {"b", "c", "a"});
  EXPECT_EQ(r.change.record_ids, (std::vector<std::string>{"c", "a"}));
  // Both lists cover the whole kind and not just the request. The pin left over keeps its
  // position: m1 stays at 2 although nothing is below it any more.
  EXPECT_EQ(r.change.previous_pins, (std::vector<RecordPin>{{"m1", 2}, {"c", 1}, {"a", 0}}));
  EXPECT_EQ(r.change.pins, (std::vector<RecordPin>{{"m1", 2}}));
  EXPECT_EQ(r.archived_count, 0u);
  ASSERT_TRUE(r.undo_token);
  EXPECT_TRUE(std::regex_match(*r.undo_token, std::regex("[0-9a-f]{32}"))) << *r.undo_token;
  const auto receipt = stored_receipt(store, *r.undo_token);
  EXPECT_EQ(receipt.kind, "paste");
  EXPECT_EQ(receipt.previous_pins, r.change.previous_pins);
  EXPECT_EQ(receipt.restored_ids, (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(receipt.archived_ids.empty());
  EXPECT_EQ(guard_ids(receipt), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(receipt_count(store), 1);

  // Nothing pinned among the ids: no change, no receipt.
  auto none = unpin(store, "paste", {"a", "b"});
  EXPECT_TRUE(none.change.record_ids.empty());
  EXPECT_EQ(none.change.pins, none.change.previous_pins);
  EXPECT_EQ(none.undo_token, std::nullopt);
  EXPECT_EQ(receipt_count(store), 1);

  // A group answers with all its members, pinned or not.
  auto group = try_unpin(store, "paste", {"m1", "m2"}, std::string("g1"));
  ASSERT_TRUE(group) << group.error().display();
  // The answer and the receipt differ here on purpose: record_ids names the whole group, while
  // restored_ids holds only m1, the member that was pinned. Otherwise the undo would pin m2, which
  // never had a pin.
  EXPECT_EQ(group->change.record_ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(stored_receipt(store, *group->undo_token).restored_ids, (std::vector<std::string>{"m1"}));
  auto unpinned_group = try_unpin(store, "paste", {"m1", "m2"}, std::string("g1"));
  ASSERT_TRUE(unpinned_group);
  EXPECT_EQ(unpinned_group->change.record_ids, (std::vector<std::string>{"m1", "m2"}));
  // Members are answered even though no pin was removed, so a non-empty record_ids does not imply
  // that there is a token.
  EXPECT_EQ(unpinned_group->undo_token, std::nullopt);

  // Gives the refused requests a pin they could wrongly remove. The list was empty, hence position
  // 0 in the check after the loop.
  pin_on_top(store, "paste", "a");
  struct Refusal {
    std::string kind;
    std::vector<std::string> ids;
    std::optional<std::string> group;
    std::string text;
  };
  // An empty selection is refused as such even when a group is named. For a group, the ids must be
  // its members, complete and in group order: both a swapped pair and a missing member count as
  // changed members.
  const Refusal refusals[] = {
      {"Paste", {"a"}, std::nullopt, "数据格式错误：不支持的标签记录类型：Paste"},
      {"paste", {}, std::nullopt, "数据格式错误：content_selection_invalid"},
      {"paste", {}, std::string("g1"), "数据格式错误：content_selection_invalid"},
      {"paste", {"a", "a"}, std::nullopt, "数据格式错误：content_selection_invalid"},
      {"paste", {"a"}, std::string("nope"), "数据格式错误：image_group_not_found"},
      {"paste", {"m2", "m1"}, std::string("g1"), "数据格式错误：image_group_members_changed"},
      {"paste", {"m1"}, std::string("g1"), "数据格式错误：image_group_members_changed"},
  };
  for (const auto& refusal : refusals) {
    auto failed = try_unpin(store, refusal.kind, refusal.ids, refusal.group);
    ASSERT_FALSE(failed) << refusal.text;
    EXPECT_EQ(failed.error().display(), refusal.text);
  }
  EXPECT_EQ(pins(store, "paste"), "a=0");
  // The two receipts are those of {b, c, a} and of the group; neither the empty unpins nor the
  // refusals added one.
  EXPECT_EQ(receipt_count(store), 2);
}

// Retention runs inside the unpin, because a record that loses its pin starts to count towards the
// limit. The three kinds get the same ids, so a rule applied to the wrong kind shows at once.
TEST_F(UnpinTest, RetentionArchivesRecordsOfTheRequestKindOnly) {
  set_keys(count_limits(2));
  // Per kind: two unpinned records within the limit and a pinned newest one; paste has a third,
  // older record, so it is over its limit from the start.
  for (const auto& k : kKinds) {
    add(store, k.kind, "x1", 10);
    add(store, k.kind, "x2", 20);
    add(store, k.kind, "p", 40);
    pin_on_top(store, k.kind, "p");
  }
  // With x0, x1 and x2 unpinned, paste holds three units against a limit of two. Nothing has run
  // retention yet, so all three are still there.
  add(store, "paste", "x0", 5);
  // A restored time and order on x1 let the test tell whether the undo puts back the earlier stamp
  // or leaves a new one.
  store.set_activity("ocr", "x1", 10, 12, 4);
  const auto ocr_version = store.query_i64("SELECT row_version FROM ocr_records WHERE id = 'x1'");

  // Unpinning p lets it count, which pushes x1 out; the paste items stay over their limit.
  auto ocr = unpin(store, "ocr", {"p"});
  // Before the unpin only x1 and x2 count, which is exactly the limit. With p that makes three: p
  // (40) and x2 (20) stay, x1 (10) goes.
  EXPECT_EQ(ocr.archived_count, 1u);
  auto receipt = stored_receipt(store, *ocr.undo_token);
  EXPECT_EQ(receipt.restored_ids, (std::vector<std::string>{"p"}));
  EXPECT_EQ(receipt.archived_ids, (std::vector<std::string>{"x1"}));
  EXPECT_EQ(guard_ids(receipt), (std::vector<std::string>{"p", "x1"}));
  EXPECT_NE(archived_month(store, "ocr", "x1"), "-");
  for (const auto* id : {"x0", "x1", "x2"}) EXPECT_EQ(archived_month(store, "paste", id), "-") << id;

  // Every paste item the rules now send away goes, not only the unpinned one's neighbours.
  auto paste = unpin(store, "paste", {"p"});
  EXPECT_EQ(paste.archived_count, 2u);
  // Archived ids run from newest to oldest: p and x2 fill the limit, then x1 (10) comes before x0
  // (5).
  EXPECT_EQ(stored_receipt(store, *paste.undo_token).archived_ids, (std::vector<std::string>{"x1", "x0"}));
  EXPECT_EQ(archived_month(store, "path_ref", "x1"), "-");

  // The undo brings them back with the activity they had: the image with a new row version and
  // the undo's time, the paste items untouched otherwise and, without a row before, an unstamped one.
  clock_->advance(std::chrono::milliseconds(1234));
  ASSERT_EQ(undo_error(store, *ocr.undo_token), "");
  EXPECT_EQ(archived_month(store, "ocr", "x1"), "-");
  // Archiving raised the row version by one and the undo raised it again, hence plus two. Going
  // back to the old number would make the row look unchanged to anyone holding that version.
  EXPECT_EQ(store.query_i64("SELECT row_version FROM ocr_records WHERE id = 'x1'"), ocr_version + 2);
  EXPECT_EQ(store.query_i64("SELECT updated_at_ms FROM ocr_records WHERE id = 'x1'"), kNow + 1234);
  EXPECT_EQ(activity(store, "ocr", "x1"), "10/12/4");
  EXPECT_EQ(pins(store, "ocr"), "p=0");

  ASSERT_EQ(undo_error(store, *paste.undo_token), "");
  for (const auto* id : {"x0", "x1"}) {
    EXPECT_EQ(archived_month(store, "paste", id), "-") << id;
    // The expected creation time is the one given to add(): 5 for x0 and 10 for x1, with no
    // restored time and order 0.
    EXPECT_EQ(activity(store, "paste", id), fmt::format("{}/null/0", id == std::string("x0") ? 5 : 10)) << id;
  }
  EXPECT_EQ(store.query_i64("SELECT modified_at_ms FROM paste_items WHERE id = 'x0'"), 5);
  EXPECT_EQ(pins(store, "paste"), "p=0");
  EXPECT_EQ(receipt_count(store), 0);
}

// A record can be unpinned and archived by the same call, or be archived already when it is
// unpinned. The first must appear in both lists yet be guarded once; the second gives retention no
// reason to run.
TEST_F(UnpinTest, ArchivedRecordsAmongTheUnpinnedAreGuardedOnceOrSkipTheRun) {
  set_keys(count_limits(1));
  // q is the oldest: unpinned, it is archived itself.
  add(store, "path_ref", "q", 1);
  add(store, "path_ref", "n", 30);
  pin_on_top(store, "path_ref", "q");
  auto r = unpin(store, "path_ref", {"q"});
  // The limit is one unit: n (30) takes it, so q (1) is archived as soon as its pin no longer
  // protects it.
  EXPECT_EQ(r.archived_count, 1u);
  auto receipt = stored_receipt(store, *r.undo_token);
  EXPECT_EQ(receipt.restored_ids, (std::vector<std::string>{"q"}));
  EXPECT_EQ(receipt.archived_ids, (std::vector<std::string>{"q"}));
  EXPECT_EQ(guard_ids(receipt), (std::vector<std::string>{"q"}));
  ASSERT_EQ(undo_error(store, *r.undo_token), "");
  EXPECT_EQ(pins(store, "path_ref"), "q=0");
  EXPECT_EQ(archived_month(store, "path_ref", "q"), "-");

  // Unpinning records that are all archived runs no retention, though others exceed the limit.
  add(store, "path_ref", "old", 5, "{}", std::string("2020-01"));
  add(store, "path_ref", "m", 20);
  pin_on_top(store, "path_ref", "old");
  // The plain pin update removes q's pin without archiving q. That leaves q, n and m counting
  // against a limit of one, so a retention run would have to archive two of them.
  pin_on_top(store, "path_ref", "q", false);
  auto skipped = unpin(store, "path_ref", {"old"});
  EXPECT_EQ(skipped.archived_count, 0u);
  ASSERT_TRUE(skipped.undo_token);
  for (const auto* id : {"q", "n", "m"}) EXPECT_EQ(archived_month(store, "path_ref", id), "-") << id;

  // With retention kept off ("keep") the receipt is still written.
  set_keys(no_limits("keep"));
  pin_on_top(store, "path_ref", "n");
  auto kept = unpin(store, "path_ref", {"n"});
  EXPECT_EQ(kept.archived_count, 0u);
  EXPECT_TRUE(kept.undo_token);
  // A settings failure ends the unpin before anything is touched.
  set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(err(std::string("坏"))); });
  auto failed = try_unpin(store, "path_ref", {"m"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "数据格式错误：读取统一留存设置失败：坏");
}

// Pins may be added and removed between an unpin and its undo, so old positions can't simply be
// written back. Each restored pin is placed relative to those of its former neighbours that are
// still pinned.
TEST_F(UnpinTest, RestoredPinsGoBackBetweenTheirOldNeighbours) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::int64_t>> pins;  // top first, with positions
    std::vector<std::string> undone;                         // the unpin that is undone
    std::vector<std::vector<std::string>> later_unpins;
    std::vector<std::string> later_pins;  // each on top
    std::string expected;
  };
  // Take "nearest later neighbour gone": B stood above C and D, C has been unpinned since, so B
  // goes directly above D, giving B=1 D=0. In "only an earlier neighbour left" nothing that stood
  // below C remains, so C goes directly under B, and X stays on top.
  const Case cases[] = {
      {"later neighbour pinned",
       {{"A", 3}, {"B", 2}, {"C", 1}, {"D", 0}},
       {"B", "D"},
       {},
       {"X"},
       "X=4 A=3 B=2 C=1 D=0"},
      {"all unpinned, nothing since", {{"A", 2}, {"B", 1}, {"C", 0}}, {"A", "B", "C"}, {}, {}, "A=2 B=1 C=0"},
      {"restored neighbours anchor each other",
       {{"A", 3}, {"B", 2}, {"C", 1}, {"D", 0}},
       {"C", "A", "B"},
       {},
       {},
       "A=3 B=2 C=1 D=0"},
      {"nearest later neighbour gone", {{"A", 3}, {"B", 2}, {"C", 1}, {"D", 0}}, {"B"}, {{"A"}, {"C"}}, {}, "B=1 D=0"},
      {"only an earlier neighbour left", {{"A", 2}, {"B", 1}, {"C", 0}}, {"C"}, {{"A"}}, {"X"}, "X=2 B=1 C=0"},
      {"every neighbour gone", {{"A", 2}, {"B", 1}, {"C", 0}}, {"B"}, {{"A", "C"}}, {}, "B=0"},
      {"gaps become dense", {{"A", 10}, {"B", 7}, {"C", 3}, {"D", 0}}, {"B"}, {}, {}, "A=3 B=2 C=1 D=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore s;
    std::int64_t at = 100;
    // Pins are written straight to the table with chosen positions, because pinning through the
    // API could not produce the gaps 10, 7, 3, 0.
    for (const auto& [id, position] : c.pins) s.pin("paste_pins", add(s, "paste", id, at--), position);
    add(s, "paste", "X", 200);
    auto undone = unpin(s, "paste", c.undone);
    ASSERT_TRUE(undone.undo_token);
    // These unpins leave receipts of their own; the first receipt must stay usable beside them, as
    // no record it guards is touched.
    for (const auto& ids : c.later_unpins) unpin(s, "paste", ids);
    for (const auto& id : c.later_pins) pin_on_top(s, "paste", id);
    ASSERT_EQ(undo_error(s, *undone.undo_token), "");
    EXPECT_EQ(pins(s, "paste"), c.expected);
  }
}

// One scenario is rebuilt for each case and changed in a single way after the unpin. Each change
// touches a different guarded property, so a property dropped from the comparison makes exactly
// its own case fail.
TEST_F(UnpinTest, EachGuardBrokenInTurnRefusesTheWholeUndo) {
  set_keys(count_limits(2));
  constexpr const char* kGroup = "content:00000000000000000000000000000002";
  constexpr const char* kLegacyGroup = R"({"id":"lg","name":"L","position":0})";
  struct Case {
    std::string name;
    std::function<void(SeedStore&)> change;
    std::string text;  // empty: the undo goes through
  };
  const Case cases[] = {
      {"nothing changed", [](SeedStore&) {}, ""},
      {"archived record restored by hand", [](SeedStore& s) { s.unarchive("ocr_records", "x1"); }, kChanged},
      {"unpinned record pinned again", [](SeedStore& s) { pin_on_top(s, "ocr", "p"); }, kChanged},
      {"content group renamed",
       [kGroup](SeedStore& s) { s.exec("UPDATE content_groups SET name = 'other' WHERE id = ?1", {SqlValue(kGroup)}); },
       kChanged},
      {"legacy group joined by another record",
       [kLegacyGroup](SeedStore& s) { s.set_unknown_member("ocr_records", "z", "imageGroup", kLegacyGroup); },
       kChanged},
      {"activity stamped", [](SeedStore& s) { s.set_activity("ocr", "x1", 10, 99, 9); }, kChanged},
      {"unpinned record deleted", [](SeedStore& s) { s.remove("ocr_records", "p"); }, kGone},
      {"unpinned image trashed",
       [](SeedStore& s) { s.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'q'"); }, kGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore s;
    add(s, "ocr", "x1", 10);
    add(s, "ocr", "x2", 20);
    add(s, "ocr", "p", 40);
    add(s, "ocr", "q", 50);
    // Joining the legacy group gives the group its head.
    s.set_unknown_member("ocr_records", "q", "imageGroup", kLegacyGroup);
    // z stays pinned throughout and is not part of the receipt. It can join q's legacy group later
    // and so change q's guard without q itself being written.
    add(s, "ocr", "z", 60);
    // Sets x1's activity to known values before the receipt is taken, so that the "activity
    // stamped" case is sure to differ from it.
    s.set_activity("ocr", "x1", 10, std::nullopt, 0);
    s.add_group(kGroup, 7, "g");
    s.add_group_member("ocr", "p", kGroup);
    for (const auto* id : {"p", "q", "z"}) pin_on_top(s, "ocr", id);
    // p and q now count, so x2 and x1 leave.
    auto r = unpin(s, "ocr", {"p", "q"});
    ASSERT_TRUE(r.undo_token);
    // Guards follow the order p, q, x2, x1: the limit of two now goes to q (50) and p (40), so x2
    // and x1 are archived. Indexes 0 and 1 below are therefore p and q.
    const auto receipt = stored_receipt(s, *r.undo_token);
    ASSERT_EQ(receipt.archived_ids, (std::vector<std::string>{"x2", "x1"}));
    ASSERT_EQ(receipt.guards.size(), 4u);
    ASSERT_TRUE(receipt.guards[0].content_group_revision);
    ASSERT_TRUE(receipt.guards[1].group_head) << "q's legacy group has a head";

    c.change(s);
    // Both snapshots are taken after the change and before the undo, so any difference afterwards
    // comes from the undo alone. x2 is the record no case touches; were guards checked one at a
    // time while restoring, it could come back before the failure.
    const std::string pins_before = pins(s, "ocr");
    const std::string x2_before = archived_month(s, "ocr", "x2");
    EXPECT_EQ(undo_error(s, *r.undo_token), c.text);
    if (!c.text.empty()) {
      // Nothing of the attempt stays, and the receipt is still there.
      EXPECT_EQ(pins(s, "ocr"), pins_before);
      EXPECT_EQ(archived_month(s, "ocr", "x2"), x2_before);
      EXPECT_EQ(receipt_count(s), 1);
    } else {
      EXPECT_EQ(pins(s, "ocr"), "z=2 q=1 p=0");
      EXPECT_EQ(archived_month(s, "ocr", "x2"), "-");
      EXPECT_EQ(receipt_count(s), 0);
    }
  }
}

// Moves the injected clock over the exact edge of a receipt's life, then fills the table past its
// limit with time standing still.
TEST_F(UnpinTest, ReceiptsExpireAfterFiveMinutesAndOnlyTheNewestHundredStay) {
  add(store, "paste", "a", 10);
  add(store, "paste", "b", 10);
  pin_on_top(store, "paste", "a");

  // Still usable exactly 300,000 ms after it was stored, and only once.
  auto first = unpin(store, "paste", {"a"});
  // The edge is inclusive: an age of 300,000 ms still passes and 300,001 does not.
  clock_->advance(std::chrono::milliseconds(300'000));
  ASSERT_EQ(undo_error(store, *first.undo_token), "");
  EXPECT_EQ(undo_error(store, *first.undo_token), kExpired);

  // One millisecond later it is gone, whether an undo or an unpin starts then.
  auto second = unpin(store, "paste", {"a"});
  clock_->advance(std::chrono::milliseconds(300'001));
  EXPECT_EQ(undo_error(store, *second.undo_token), kExpired);
  EXPECT_EQ(pins(store, "paste"), "");
  pin_on_top(store, "paste", "a");
  pin_on_top(store, "paste", "b");
  auto third = unpin(store, "paste", {"a"});
  clock_->advance(std::chrono::milliseconds(300'001));
  auto fourth = unpin(store, "paste", {"b"});
  // Storing the fourth receipt cleared out the third; the one left is the fourth's own.
  EXPECT_EQ(receipt_count(store), 1);
  EXPECT_EQ(undo_error(store, *third.undo_token), kExpired);
  // A token that never existed gives the same text as an expired or used one, so callers can't
  // tell the three apart.
  EXPECT_EQ(undo_error(store, "never issued"), kExpired);

  // 101 unpins in the same millisecond: the first one falls out, the second is the oldest kept.
  std::vector<std::string> tokens;
  for (int i = 0; i < 101; ++i) {
    const std::string id = fmt::format("r{}", i);
    add(store, "paste", id, 10);
    pin_on_top(store, "paste", id);
    tokens.push_back(*unpin(store, "paste", {id}).undo_token);
  }
  // The fourth receipt was stored in this same millisecond, so 102 compete for 100 places. It and
  // r0 drop out and r1 to r100 stay; with equal times, the order of storing must decide.
  EXPECT_EQ(receipt_count(store), 100);
  EXPECT_EQ(undo_error(store, tokens[0]), kExpired);
  EXPECT_EQ(undo_error(store, tokens[1]), "");
  EXPECT_EQ(pins(store, "paste"), "r1=0");
}

// The undo adds pins and so has to respect the limit for a kind, and a refusal must leave the
// receipt in place for another try once there is room.
TEST_F(UnpinTest, RepinningOverTheLimitFailsAndKeepsTheReceiptUsable) {
  // 9,999 images pinned at 0..9998 below p.
  store.exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 9999) "
      "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
      "SELECT 'bulk-' || x, x, '', x, '{}', x, x FROM c");
  // The position comes from the id: the digits of "bulk-1" begin at character 6, which gives 1 - 1
  // = 0, and "bulk-9999" gives 9998.
  store.exec(
      "INSERT INTO history_pins(record_pk, position, pinned_at_ms) SELECT record_pk, "
      "CAST(substr(id, 6) AS INTEGER) - 1, 1 FROM ocr_records WHERE id LIKE 'bulk-%'");
  add(store, "ocr", "p", 20'000);
  add(store, "ocr", "extra", 20'001);
  pin_on_top(store, "ocr", "p");
  auto r = unpin(store, "ocr", {"p"});
  // Takes the place p gave up: 9,999 bulk pins and extra make 10,000, so restoring p would be the
  // 10,001st.
  pin_on_top(store, "ocr", "extra");
  ASSERT_EQ(store.query_i64("SELECT count(*) FROM history_pins"), kPinLimit);

  EXPECT_EQ(undo_error(store, *r.undo_token), "数据格式错误：每类内容最多置顶 10000 条");
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM history_pins h JOIN ocr_records r USING (record_pk) "
                            "WHERE r.id = 'p'"),
            0);
  EXPECT_EQ(receipt_count(store), 1);

  // Room again: the same token works, p back on top and every pin renumbered densely.
  pin_on_top(store, "ocr", "extra", false);
  ASSERT_EQ(undo_error(store, *r.undo_token), "");
  EXPECT_EQ(store.query_i64("SELECT position FROM history_pins JOIN ocr_records USING (record_pk) WHERE id = 'p'"),
            kPinLimit - 1);
  // Neither check proves density alone. As many distinct positions as pins, together with a span
  // of exactly one less, leave no room for a gap.
  EXPECT_EQ(store.query_i64("SELECT count(DISTINCT position) FROM history_pins"), kPinLimit);
  EXPECT_EQ(store.query_i64("SELECT max(position) - min(position) FROM history_pins"), kPinLimit - 1);
}

// Damaged receipts are written directly under a fixed token. Each must end in an error and keep
// its row, whichever stage of the undo notices the problem.
TEST_F(UnpinTest, TheUndoRefusesReceiptsItCannotRead) {
  add(store, "paste", "a", 10);
  {
    auto conn = lock_writer_connection(store.storage());
    // No unpin has run in this test, so the receipt table has to be created before rows can be
    // inserted.
    ASSERT_TRUE(ensure_unpin_undo_table(**conn));
  }
  struct Case {
    std::string receipt;
    std::string text;
  };
  // Expected texts are compared as prefixes, since the parser's own wording follows the first one.
  // The last two show the order of the checks: a guard for an unknown kind fails while the record
  // is read, but with no guards the same kind is caught only at the pin list.
  const Case cases[] = {
      {"not json", "JSON 解析失败："},
      {R"({"kind":"paste","previous_pins":[]})", "JSON 解析失败：missing field `restored_ids`"},
      {R"({"kind":"image","previous_pins":[],"restored_ids":[],"archived_ids":[],"guards":[]})",
       "数据格式错误：未知的置顶类型或范围"},
      {R"({"kind":"image","previous_pins":[],"restored_ids":["a"],"archived_ids":[],"guards":[)"
       R"({"id":"a","heads":[],"group_head":null,"content_group_revision":null,"activity":null}]})",
       "数据格式错误：不支持的标签记录类型：image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt);
    // Stamped with the current clock time, so the receipt is not expired and the undo gets as far
    // as reading it. REPLACE keeps a single row from case to case.
    store.exec("INSERT OR REPLACE INTO history_unpin_undo VALUES ('t', ?1, ?2)", {SqlValue(kNow), SqlValue(c.receipt)});
    const auto text = undo_error(store, "t");
    EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
    EXPECT_EQ(receipt_count(store), 1);
  }
}

// The commands as the UI calls them.
class UnpinCommandsTest : public RecordCommandTest<UnpinTest> {
 protected:
  // The base SetUp must come first, as it installs the clock and the settings. The temp table
  // lives only on the connection that creates it and must exist before a command notes an intent.
  void SetUp() override {
    UnpinTest::SetUp();
    store.exec(
        "CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, "
        "PRIMARY KEY(kind, id, marker))");
    start_dispatcher(store, register_history_unpin_commands);
  }
  std::int64_t intents() {
    return store.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents WHERE marker = 'pin'");
  }
};

// Checks the JSON that crosses the command boundary: camelCase keys, their order, and null where
// there is no token.
TEST_F(UnpinCommandsTest, UnpinAnswersItsChangeAndTheUndoAnswersNull) {
  add(store, "ocr", "a", 10);
  add(store, "ocr", "b", 20);
  pin_on_top(store, "ocr", "a");
  pin_on_top(store, "ocr", "b");

  // "zz" names no record at all; it is passed over like an unpinned id and causes no error.
  auto r = call("unpin_history_records", R"({"kind":"ocr","recordIds":["a","zz"],"groupId":null})");
  ASSERT_TRUE(r) << r.error().text();
  const std::string answer = json::to_compact(*r);
  EXPECT_TRUE(
      std::regex_match(answer, std::regex(R"(\{"pins":\[\{"id":"b","position":1\}\],)"
                                          R"("previousPins":\[\{"id":"b","position":1\},\{"id":"a","position":0\}\],)"
                                          R"("recordIds":\["a"\],"undoToken":"[0-9a-f]{32}","archivedCount":0\})")))
      << answer;
  EXPECT_EQ(intents(), 0);  // an unpin notes no LAN mark intents

  // groupId is left out here and null in the call above; both mean no group.
  auto nothing = call("unpin_history_records", R"({"kind":"ocr","recordIds":["a"]})");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(json::to_compact(*nothing), R"({"pins":[{"id":"b","position":1}],"previousPins":[{"id":"b","position":1}],)"
                                        R"("recordIds":[],"undoToken":null,"archivedCount":0})");

  const std::string token = r->get("undoToken")->as_string();
  auto undone = call("undo_history_unpin", fmt::format(R"({{"undoToken":"{}"}})", token));
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_TRUE(undone->is_null());
  EXPECT_EQ(pins(store, "ocr"), "b=1 a=0");
  // The two pin_on_top calls had left the count at zero, so this one intent comes from the undo.
  EXPECT_EQ(intents(), 1);  // the re-pin's

  auto again = call("undo_history_unpin", fmt::format(R"({{"undoToken":"{}"}})", token));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), kExpired);
  auto missing = call("undo_history_unpin", "{}");
  ASSERT_FALSE(missing);
  // Only the field name is looked for, so the wording of the argument error may change.
  EXPECT_NE(missing.error().text().find("undoToken"), std::string::npos) << missing.error().text();
  auto bad = call("unpin_history_records", R"({"kind":"ocr","recordIds":[]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "数据格式错误：content_selection_invalid");
}

}  // namespace
}  // namespace tova::testing
