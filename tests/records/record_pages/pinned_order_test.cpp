// The pinned ordering statement: pin order, groups as units, numbering from the bottom, the
// history stamps and the filter's parameters.
#include "records/record_pages/pinned_order.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "seed.h"

namespace tova {
namespace {

using testing::ImageSeed;
using testing::PasteSeed;
using testing::PathRefSeed;
using testing::SeedStore;

// (id, display index) per row, in ordering order.
using Numbered = std::vector<std::pair<std::string, std::int64_t>>;

// Keeps the rows in the order they were loaded, so one comparison checks both the ordering and the
// display numbers; rows of one unit show up as repeated numbers.
Numbered numbered(const PinnedOrder& rows) {
  Numbered out;
  for (const auto& row : rows) out.emplace_back(row.id, row.display_index);
  return out;
}

Result<PinnedOrder, StorageError> order_of(SeedStore& store, std::string_view kind, std::string_view scope,
                                           std::string_view stamp, const PageStatement& filter) {
  // The guard stays in scope until the return value is built, so the statement runs while the read
  // connection is held. The rows come back by value and outlive it.
  auto conn = lock_read_connection(store.storage());
  if (!conn) return err(std::move(conn).error());
  return load_pinned_order(**conn, kind, scope, stamp, filter);
}

// The aliases matter: the stamp expressions the tests pass, such as p.modified_at_ms and
// r.sort_key, are resolved against the p and r of these FROM clauses.
const PageStatement kAllPaste{"SELECT count(*) FROM paste_items p WHERE 1 = 1", {}};
const PageStatement kAllImages{"SELECT count(*) FROM ocr_records r WHERE r.deleted_at_ms IS NULL", {}};

TEST(PinnedOrder, ArchiveScopeKeepsAGroupAsOneUnitPlacedAtItsFirstMember) {
  SeedStore store;
  // By stamp: g1, s1, g2, g3, s2; the group was created after all of them, which the archive
  // scope ignores.
  for (auto [id, t] : {std::pair{"g1", 50}, {"s1", 40}, {"g2", 30}, {"g3", 20}, {"s2", 10}})
    store.add_paste({.id = id, .text = id, .modified_at_ms = t});
  store.add_group("grp", 1000);
  for (const char* id : {"g1", "g2", "g3"}) store.add_group_member("paste", id, "grp");

  // Three units by stamp: the group at 50, s1 at 40 and s2 at 10, so from the bottom s2 is 1, s1
  // is 2 and the group is 3. Members are not pulled together: g2 and g3 keep the places of their
  // own stamps after s1 and only repeat the group's number.
  auto rows = order_of(store, "paste", "archive", "p.modified_at_ms", kAllPaste);
  ASSERT_TRUE(rows) << rows.error().debug();
  EXPECT_EQ(numbered(*rows), (Numbered{{"g1", 3}, {"s1", 2}, {"g2", 3}, {"g3", 3}, {"s2", 1}}));
  // 50 is g1's own time; had the group's creation time counted, the stamp would be 1000.
  EXPECT_EQ(rows->front().stamp, 50);
  EXPECT_EQ(rows->front().pin_position, kUnpinnedPosition);
  EXPECT_EQ(rows->front().restoration, 0);
}

TEST(PinnedOrder, PinnedRecordsComeFirstByPositionAndAreNumberedApart) {
  SeedStore store;
  std::map<std::string, std::int64_t> pk;
  for (auto [id, t] : {std::pair{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}, {"e", 50}})
    pk[id] = store.add_path_ref({.id = id, .created_at_ms = t});
  // The larger position comes first. Rows carry it negated, so ascending order over -5 and -3 puts
  // b ahead of a.
  store.pin("path_reference_favorite_pins", pk["a"], 3);
  store.pin("path_reference_favorite_pins", pk["b"], 5);
  store.pin("path_reference_pins", pk["e"], 7);  // another scope's pin does not count

  const PageStatement all{"SELECT count(*) FROM path_references p WHERE 1 = 1", {}};
  auto rows = order_of(store, "path_ref", "favorites", "p.created_at_ms", all);
  ASSERT_TRUE(rows) << rows.error().debug();
  // Pinned rows are numbered 2, 1 among themselves and the unpinned ones start again: e, d, c give
  // 3, 2, 1 by creation time.
  EXPECT_EQ(numbered(*rows), (Numbered{{"b", 2}, {"a", 1}, {"e", 3}, {"d", 2}, {"c", 1}}));
  EXPECT_EQ((*rows)[0].pin_position, -5);
  EXPECT_EQ((*rows)[1].pin_position, -3);
  EXPECT_EQ((*rows)[0].pk, pk["b"]);
}

TEST(PinnedOrder, PinnedAndUnpinnedMembersOfOneGroupAreTwoUnits) {
  SeedStore store;
  const auto m1 = store.add_image({.id = "m1", .timestamp_ms = 30});
  store.add_image({.id = "m2", .timestamp_ms = 20});
  store.add_image({.id = "s", .timestamp_ms = 25});
  // Without a creation time the group cannot lift its members in the history scope, so only the
  // records' own times order them.
  store.add_group("grp", std::nullopt);
  store.add_group_member("ocr", "m1", "grp");
  store.add_group_member("ocr", "m2", "grp");
  store.pin("history_pins", m1, 1);

  auto rows = order_of(store, "ocr", "history", "r.sort_key", kAllImages);
  ASSERT_TRUE(rows) << rows.error().debug();
  // The pinned half of the group is the one pinned unit, number 1. The other half is placed by
  // m2's time 20, below s at 25; m1's 30 counts only on the pinned side.
  EXPECT_EQ(numbered(*rows), (Numbered{{"m1", 1}, {"s", 2}, {"m2", 1}}));
}

TEST(PinnedOrder, HistoryScopeDatesRecordsByActivityAndGroups) {
  SeedStore store;
  // Content group created at 500 lifts its old member; a legacy group dated by its earliest
  // positive createdAtMs lifts both its members; a restore time replaces the base time.
  store.add_image({.id = "old", .timestamp_ms = 10});
  store.add_image({.id = "new", .timestamp_ms = 400});
  store.add_image({.id = "restored", .timestamp_ms = 5});
  store.add_image({.id = "leg1", .timestamp_ms = 1, .unknown_json = testing::legacy_group_json("imageGroup", "L", 300)});
  // Zero is not positive, so the group is dated 300 from leg1 alone; leg2 still belongs to it and
  // gets the same stamp.
  store.add_image({.id = "leg2", .timestamp_ms = 2, .unknown_json = testing::legacy_group_json("imageGroup", "L", 0)});
  store.add_group("grp", 500);
  store.add_group_member("ocr", "old", "grp");
  store.set_activity("ocr", "restored", 5, 450, 7);

  auto rows = order_of(store, "ocr", "history", "r.sort_key", kAllImages);
  ASSERT_TRUE(rows) << rows.error().debug();
  // The stamps are 500, 450, 400 and twice 300. leg2 precedes leg1 because equal stamps put the
  // larger key first, and both show 1 as one unit.
  EXPECT_EQ(numbered(*rows), (Numbered{{"old", 4}, {"restored", 3}, {"new", 2}, {"leg2", 1}, {"leg1", 1}}));
  EXPECT_EQ((*rows)[0].stamp, 500);
  EXPECT_EQ((*rows)[1].stamp, 450);
  EXPECT_EQ((*rows)[1].restoration, 7);
  EXPECT_EQ((*rows)[3].stamp, 300);

  // Under another scope the same records keep the given stamp expression.
  auto plain = order_of(store, "ocr", "archive", "r.sort_key", kAllImages);
  ASSERT_TRUE(plain) << plain.error().debug();
  // By sort key alone, new has 400 against 10 for old and 5 for restored, so neither the group nor
  // the restore time has an effect here.
  EXPECT_EQ(plain->front().id, "new");
  EXPECT_EQ(plain->front().restoration, 0);
}

TEST(PinnedOrder, EqualStampsFallBackToRestorationThenKey) {
  SeedStore store;
  store.add_paste({.id = "first", .modified_at_ms = 100});
  store.add_paste({.id = "second", .modified_at_ms = 100});
  store.add_paste({.id = "restored", .modified_at_ms = 1});
  // Created at 1 but restored at 100, so all three stamps are equal; its restore order 1 beats the
  // 0 of records never restored.
  store.set_activity("paste", "restored", 1, 100, 1);

  auto rows = order_of(store, "paste", "history", "p.modified_at_ms", kAllPaste);
  ASSERT_TRUE(rows) << rows.error().debug();
  // The other two tie on restoration as well, and the later insert, with the larger key, goes
  // first.
  EXPECT_EQ(numbered(*rows), (Numbered{{"restored", 3}, {"second", 2}, {"first", 1}}));
}

TEST(PinnedOrder, FilterParametersKeepTheirPositionsAndOnlyTheFirstCountIsReplaced) {
  SeedStore store;
  store.add_image({.id = "a", .timestamp_ms = 10, .result = "keep"});
  store.add_image({.id = "b", .timestamp_ms = 20, .result = "drop"});
  store.add_image({.id = "c", .timestamp_ms = 30, .result = "keep"});
  // The inner count has to stay a count: each record finds itself once there, so the comparison
  // with 1 holds. The values are bound to plain question marks by position, so a placeholder put
  // ahead of them would shift all three.
  const PageStatement filter{
      "SELECT count(*) FROM ocr_records r WHERE r.result = ? AND r.timestamp_ms > ? "
      "AND (SELECT count(*) FROM ocr_records x WHERE x.record_pk = r.record_pk) = ?",
      {db::SqlValue(std::string("keep")), db::SqlValue(std::int64_t{5}), db::SqlValue(std::int64_t{1})}};
  auto rows = order_of(store, "ocr", "archive", "r.sort_key", filter);
  ASSERT_TRUE(rows) << rows.error().debug();
  EXPECT_EQ(numbered(*rows), (Numbered{{"c", 2}, {"a", 1}}));

  const PageStatement none{"SELECT count(*) FROM ocr_records r WHERE r.result = ?", {db::SqlValue(std::string("x"))}};
  // A filter that matches nothing is a success with no rows, not an error.
  auto empty = order_of(store, "ocr", "history", "r.sort_key", none);
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(empty->empty());
}

TEST(PinnedOrder, UnknownKindOrScopeFailsBeforeAnyStatement) {
  // Each pair has a part that is not known; OCR in capitals shows that kinds are matched by exact
  // case. No connection is involved, so the error comes from building the text.
  for (auto [kind, scope] : {std::pair{"pdf", "history"}, {"ocr", "pinned"}, {"abc", "archive"}, {"OCR", "history"}}) {
    auto sql = display_units_cte_sql(kind, scope, "SELECT count(*) FROM ocr_records r", "r.sort_key");
    ASSERT_FALSE(sql) << kind << "/" << scope;
    EXPECT_EQ(sql.error().display(), "数据格式错误：未知的置顶类型或范围");
  }
  // An archive scope may carry a month after the colon and is still accepted.
  EXPECT_TRUE(pinned_order_sql("paste", "archive:2024-05", "p.modified_at_ms", kAllPaste.sql));
}

TEST(LegacyGroups, EarliestPositiveTimeOfMembersOutsideContentGroupsPerKind) {
  SeedStore store;
  store.add_image({.id = "i1", .unknown_json = testing::legacy_group_json("imageGroup", "X", 300)});
  store.add_image({.id = "i2", .unknown_json = testing::legacy_group_json("imageGroup", "X", 200)});
  store.add_image({.id = "i3", .unknown_json = testing::legacy_group_json("imageGroup", "X", 100)});
  store.add_image({.id = "i4", .unknown_json = testing::legacy_group_json("imageGroup", "X", 50)});
  store.add_image({.id = "gone", .deleted_at_ms = 1, .unknown_json = testing::legacy_group_json("imageGroup", "X", 1)});
  // This group has only a negative time, so it is listed with a null time. The next record's group
  // id is a number, not a text, and yields no group at all.
  store.add_paste({.id = "p1", .unknown_json = testing::legacy_group_json("recordGroup", "X", -5)});
  store.add_paste({.id = "p2", .unknown_json = R"({"recordGroup":{"id":7,"createdAtMs":9}})"});
  store.add_group("grp", 900);
  store.add_group("empty", std::nullopt);
  store.add_group_member("ocr", "i4", "grp");  // a content group member leaves its legacy group

  auto conn = lock_read_connection(store.storage());
  ASSERT_TRUE(conn);
  auto stmt = (**conn).prepare(legacy_groups_sql({"ocr", "paste", "path_ref"}) + " ORDER BY id");
  ASSERT_TRUE(stmt) << stmt.error().debug();
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> groups;
  while (*stmt->step()) groups.emplace_back(*stmt->get_text(0), *stmt->get_opt_i64(1));
  using G = std::vector<std::pair<std::string, std::optional<std::int64_t>>>;
  // For images the candidates are 300, 200 and 100: i4's 50 is out because of its content group,
  // and the 1 because that record is deleted. path_ref has no records and adds no row.
  EXPECT_EQ(groups, (G{{"empty", std::nullopt}, {"grp", 900}, {"legacy:ocr:X", 100}, {"legacy:paste:X", std::nullopt}}));
}

}  // namespace
}  // namespace tova
