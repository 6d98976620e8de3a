// Pinning one record, the pin lists, the renumbering, the reorder and the selection and group pin
// transaction on a seeded store: scopes, the favourites rule, the limit with live and deleted
// images, gaps and duplicates, the climb towards the highest position.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/pin_update.h"
#include "records/tags_pins/pins.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

using db::SqlValue;

// Exercises the pin operations on a seeded store and compares their results as short texts such as
// "b=5 a=4". Tests that cover all kinds loop over one table of kinds, scopes and pin tables and
// seed their records through the fixture. Two views of the pins are compared: the public list,
// which leaves out soft-deleted images, and the raw rows, which keep them. Pinning one record,
// pinning a selection and reordering are separate operations with different rules for renumbering
// and for records that do not fit the scope, so expected positions do not carry over from one to
// another.
constexpr const char* kFavorite = R"({"favoriteAtMs":5})";

// The key column has the same name in the record table and in the pin tables of its kind, which is
// what lets the fixture join any of them with one query.
struct KindTables {
  std::string kind;
  std::string record_table;
  std::string key_column;
  std::map<std::string, std::string> pins;  // scope -> pin table
};

// The order ocr, paste, path_ref is part of the contract: the fixture's rows() picks its entry by
// index.
const std::vector<KindTables>& kinds() {
  static const std::vector<KindTables> all = {
      {"ocr", "ocr_records", "record_pk",
       {{"history", "history_pins"}, {"favorites", "favorite_pins"}, {"archive", "ocr_archive_pins"}}},
      {"paste", "paste_items", "item_pk",
       {{"history", "paste_pins"}, {"favorites", "paste_favorite_pins"}, {"archive", "paste_archive_pins"}}},
      {"path_ref", "path_references", "path_ref_pk",
       {{"history", "path_reference_pins"},
        {"favorites", "path_reference_favorite_pins"},
        {"archive", "path_reference_archive_pins"}}},
  };
  return all;
}

// Leaves the pins in the order received, highest position first, so comparisons cover the order
// too.
std::string pins_text(const std::vector<RecordPin>& pins) {
  std::string out;
  for (const auto& p : pins) out += fmt::format("{}{}={}", out.empty() ? "" : " ", p.id, p.position);
  return out;
}

// Holds a fresh store for each test and thin wrappers that fill in the storage argument. The clock
// is process-wide, so it is fixed before and cleared after each test; new pins therefore carry the
// time kNow.
class PinsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(std::make_shared<TestClock>(kNow)); }
  void TearDown() override { set_clock(nullptr); }

  std::int64_t add(const std::string& kind, const std::string& id, const std::string& flags = "{}",
                   std::optional<std::string> archived = std::nullopt) {
    // Returns the record's key, which seeding a pin directly needs, while the operations under
    // test take the text id. The flags become the record's unknown_json, where the favourite mark
    // lives. Any kind other than "ocr" and "paste" ends up as a path reference.
    if (kind == "ocr") return store.add_image({.id = id, .archived_month = archived, .unknown_json = flags});
    if (kind == "paste")
      return store.add_paste({.id = id, .text = id, .archived_month = archived, .unknown_json = flags});
    return store.add_path_ref({.id = id, .archived_month = archived, .unknown_json = flags});
  }
  // Works on images only, the one kind these tests soft-delete, and leaves the pin rows as they
  // are.
  void soft_delete(const std::string& id) {
    store.exec("UPDATE ocr_records SET deleted_at_ms = 9 WHERE id = ?1", {SqlValue(id)});
  }
  // n image records "bulk-1".."bulk-n", pinned in `table` at the positions 0..n-1.
  void fill_images(std::int64_t n, const std::string& table) {
    // Every bulk image is marked as a favourite, so the same rows are valid in the favourites
    // scope.
    store.exec(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) "
        "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
        "SELECT 'bulk-' || x, x, '', x, '{\"favoriteAtMs\":1}', x, x FROM c",
        {SqlValue(n)});
    // The position comes from the id: "bulk-" has five characters, so for "bulk-17" the text from
    // character 6 is "17" and the position 16. The LIKE keeps other images in the store without a
    // pin.
    store.exec(fmt::format("INSERT INTO {}(record_pk, position, pinned_at_ms) SELECT record_pk, "
                           "CAST(substr(id, 6) AS INTEGER) - 1, 1 FROM ocr_records WHERE id LIKE 'bulk-%'",
                           table));
  }
  Result<Unit, StorageError> pin(const std::string& kind, const std::string& scope, const std::string& id,
                                 bool pinned = true) {
    // Goes through the single-record operation, which answers no list; tests read the outcome back
    // with list() or rows().
    return update_record_pin_tx(store.storage(), kind, scope, id, pinned);
  }
  std::string list(const std::string& kind, const std::string& scope) {
    // Reports a failed read itself and then returns "", which alone could not be told from an
    // empty list.
    auto pins = read_pinned_ids(store.storage(), kind, scope);
    EXPECT_TRUE(pins) << pins.error().display();
    return pins ? pins_text(*pins) : std::string();
  }
  // Every row of a pin table by record id, soft-deleted images included, in key order.
  std::string rows(const std::string& kind, const std::string& table) {
    const auto& k = kind == "ocr" ? kinds()[0] : kind == "paste" ? kinds()[1] : kinds()[2];
    auto guard = lock_read_connection(store.storage());
    EXPECT_TRUE(guard);
    // Each row reads id=position@time, for example "gone=4@1". The inner query sorts by key so
    // that the joined text has a fixed order, and COALESCE turns the NULL that group_concat gives
    // for an empty table into "".
    auto text = (*guard)->query_text(fmt::format("SELECT COALESCE(group_concat(r.id || '=' || p.position || '@' || "
                                                 "p.pinned_at_ms, ' '), '') FROM (SELECT * FROM {0} ORDER BY {1}) p "
                                                 "JOIN {2} r ON r.{1} = p.{1}",
                                                 table, k.key_column, k.record_table));
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }
  // Needs the intent table, so make_intent_table has to run first in a test that counts intents.
  std::int64_t intents() { return store.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents"); }
  void make_intent_table() {
    store.exec("CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, "
               "PRIMARY KEY(kind, id, marker))");
  }
  Result<PinChange, StorageError> apply(const std::string& kind, const std::string& scope,
                                        const std::vector<std::string>& ids, bool pinned,
                                        std::optional<std::string> group = std::nullopt) {
    // The operation takes the group before the ids; here it comes last so that plain selections
    // can leave it out.
    return apply_pin_update_tx(store.storage(), kind, scope, group, ids, pinned);
  }

  SeedStore store;
};

// Pins and unpins one record in each of the nine kind and scope pairs, and looks into the other
// tables of the kind to see that the pin went to one table only.
TEST_F(PinsTest, EachKindAndScopeHasItsTable) {
  for (const auto& k : kinds()) {
    for (const auto& [scope, table] : k.pins) {
      SCOPED_TRACE(k.kind + "/" + scope);
      const std::string id = k.kind + "-" + scope;
      // A favourite that is also archived fits all three scopes, so one way of seeding serves the
      // whole loop.
      add(k.kind, id, kFavorite, std::string("2024-01"));
      ASSERT_TRUE(pin(k.kind, scope, id)) << scope;
      EXPECT_EQ(rows(k.kind, table), id + "=0@" + std::to_string(kNow));
      EXPECT_EQ(list(k.kind, scope), id + "=0");
      // The other scopes of the kind hold their own pins only.
      for (const auto& [other, other_table] : k.pins)
        if (other != scope) EXPECT_EQ(rows(k.kind, other_table).find(id), std::string::npos) << other;
      ASSERT_TRUE(pin(k.kind, scope, id, false));
      EXPECT_EQ(list(k.kind, scope), "");
    }
  }
  // Pairs outside the table are refused before anything is read, in every operation.
  for (const auto& [kind, scope] : std::vector<std::pair<std::string, std::string>>{
           {"ocr", "History"}, {"Paste", "history"}, {"ocr", "all"}, {"image", "archive"}, {"", ""}}) {
    // Names are compared exactly, case included. Record "x" does not exist, yet the error is about
    // the scope, which shows that the pair is checked before the record; the reorder is refused
    // even with an empty list.
    auto set = pin(kind, scope, "x");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().display(), "数据格式错误：未知的置顶类型或范围");
    EXPECT_FALSE(read_pinned_ids(store.storage(), kind, scope));
    EXPECT_FALSE(apply(kind, scope, {"x"}, true));
    EXPECT_FALSE(reorder_record_pins(store.storage(), kind, scope, {}));
  }
}

// A soft-deleted image counts as missing for pinning and for unpinning, even while it still holds
// a pin row.
TEST_F(PinsTest, MissingAndSoftDeletedRecordsAreNotFound) {
  const auto gone = add("ocr", "gone");
  store.pin("history_pins", gone, 4);
  soft_delete("gone");
  add("ocr", "archived", "{}", std::string("2024-02"));
  // The id with a leading space must not be found: ids are matched as given, without trimming.
  for (const auto& [id, pinned] : std::vector<std::pair<std::string, bool>>{
           {"nope", true}, {"nope", false}, {"gone", true}, {"gone", false}, {" archived", true}}) {
    auto r = pin("ocr", "history", id, pinned);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().display(), "未找到置顶记录：" + id);
  }
  // The deleted image keeps its pin row but is not listed; an archived record pins like any other.
  EXPECT_EQ(rows("ocr", "history_pins"), "gone=4@1");
  EXPECT_EQ(list("ocr", "history"), "");
  ASSERT_TRUE(pin("ocr", "history", "archived"));
  // The deleted image's pin is renumbered from 4 to 0 with the rest of the table, so the new pin
  // gets 1 although the list shows no other.
  EXPECT_EQ(list("ocr", "history"), "archived=1");
}

TEST_F(PinsTest, OnlyFavouritesPinInTheFavouritesScope) {
  struct Case {
    const char* flags;
    bool favorite;
  };
  // A favourite needs a positive integer: zero, a negative number, text, a fraction and null all
  // fail, as does a missing member.
  const Case cases[] = {{"{}", false},
                        {R"({"favoriteAtMs":0})", false},
                        {R"({"favoriteAtMs":-4})", false},
                        {R"({"favoriteAtMs":"5"})", false},
                        {R"({"favoriteAtMs":1.5})", false},
                        {R"({"favoriteAtMs":null})", false},
                        {R"({"favoriteAtMs":7})", true}};
  for (const auto& k : kinds()) {
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(k.kind + " " + c.flags);
      const std::string id = k.kind + std::to_string(++n);
      add(k.kind, id, c.flags, std::string("2024-01"));
      auto favorite = pin(k.kind, "favorites", id);
      // The outcome must match the flag exactly; a refusal also has to carry the favourites text
      // and not the one for a missing record.
      EXPECT_EQ(favorite.ok(), c.favorite);
      if (!favorite) EXPECT_EQ(favorite.error().display(), "数据格式错误：只有收藏记录可以在收藏页置顶");
      // The rule is the favourites scope's alone, and unpinning never asks for it.
      EXPECT_TRUE(pin(k.kind, "history", id));
      EXPECT_TRUE(pin(k.kind, "archive", id));
      // For six of the seven records this unpins something that was never pinned, and it has to
      // succeed. The seventh loses its pin here, which leaves the list empty at the end.
      EXPECT_TRUE(pin(k.kind, "favorites", id, false));
    }
    EXPECT_EQ(list(k.kind, "favorites"), "");
  }
}

TEST_F(PinsTest, RepinChangesNothingAndNewPinsNoteTheirIntent) {
  make_intent_table();
  const auto a = add("paste", "a");
  add("paste", "b");
  // Position 40 and time 77 are values a new pin would not get, so any rewrite or renumbering of
  // the row would show.
  store.pin("paste_pins", a, 40, 77);
  {
    // The flag holds for this block only; the pin after the block is made without it.
    LanMarkIntentScope lan_marks;
    ASSERT_TRUE(pin("paste", "history", "a"));
    // A repeated pin ends before the renumbering, otherwise the position would have dropped to 0.
    EXPECT_EQ(rows("paste", "paste_pins"), "a=40@77");
    EXPECT_EQ(intents(), 0);
    ASSERT_TRUE(pin("paste", "history", "b"));
    EXPECT_EQ(store.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents "
                              "WHERE kind = 'paste' AND id = 'b' AND marker = 'pin'"),
              1);
    ASSERT_TRUE(pin("paste", "history", "b", false));
    // Unpinning adds no intent and does not take back the one noted for b.
    EXPECT_EQ(intents(), 1);
  }
  // Without the thread's flag a pin notes nothing.
  ASSERT_TRUE(pin("paste", "history", "b"));
  EXPECT_EQ(intents(), 1);
}

TEST_F(PinsTest, PinningRenumbersGapsAndDuplicates) {
  // Keys in insertion order; c and b share a position, d sits far up, e is a deleted image.
  std::map<std::string, std::int64_t> keys;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "new"}) keys[id] = add("ocr", id);
  store.pin("history_pins", keys["a"], 7);
  // c is pinned before b on purpose: the tie at position 3 is settled by record key, not by the
  // order in which the pins were inserted.
  store.pin("history_pins", keys["c"], 3);
  store.pin("history_pins", keys["b"], 3);
  store.pin("history_pins", keys["d"], 100);
  store.pin("history_pins", keys["e"], 50);
  store.pin("history_pins", keys["f"], 0);
  soft_delete("e");
  ASSERT_TRUE(pin("ocr", "history", "new"));
  // In ascending order the rows are f, b, c, a, e, d. They are closed up to 0 to 5 and the new pin
  // goes on top at 6; the missing 4 belongs to the deleted e.
  EXPECT_EQ(list("ocr", "history"), "new=6 d=5 a=3 c=2 b=1 f=0");
  EXPECT_EQ(store.query_i64("SELECT position FROM history_pins WHERE record_pk = ?1", {SqlValue(keys["e"])}), 4);

  // Unpinning leaves the gap; the next pin closes it.
  ASSERT_TRUE(pin("ocr", "history", "a", false));
  // Unpinning an unknown record fails and must leave the gap at 3 as it is.
  ASSERT_TRUE(pin("ocr", "history", "nope", false).error().kind() == StorageError::Kind::NotFound);
  EXPECT_EQ(list("ocr", "history"), "new=6 d=5 c=2 b=1 f=0");
  ASSERT_TRUE(pin("ocr", "history", "a"));
  // a returns as a new pin on top: f, b, c, e, d and new close up to 0 to 5, and a gets 6.
  EXPECT_EQ(list("ocr", "history"), "a=6 new=5 d=4 c=2 b=1 f=0");
  // Renumbering touches positions only.
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM history_pins WHERE pinned_at_ms = 1"), 5);
}

TEST_F(PinsTest, LimitCountsLivePinsOnly) {
  // Fills positions 0 to 9,998, so x takes 9,999 as the last pin that fits and y is one too many.
  fill_images(9999, "favorite_pins");
  add("ocr", "x", kFavorite);
  add("ocr", "y", kFavorite);
  add("ocr", "z", kFavorite);
  ASSERT_TRUE(pin("ocr", "favorites", "x"));
  EXPECT_EQ(store.query_i64("SELECT position FROM favorite_pins WHERE record_pk = "
                            "(SELECT record_pk FROM ocr_records WHERE id = 'x')"),
            9999);
  auto full = pin("ocr", "favorites", "y");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "数据格式错误：每类内容最多置顶 10000 条");
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM favorite_pins"), 10000);

  // A deleted image's pin stays in the table but frees its place; a lost favourite does not.
  store.set_unknown_member("ocr_records", "bulk-1", "favoriteAtMs", "0");
  // bulk-1 is no longer a favourite, but its pin still takes a place, so the scope stays full.
  EXPECT_FALSE(pin("ocr", "favorites", "y"));
  soft_delete("bulk-2");
  ASSERT_TRUE(pin("ocr", "favorites", "y"));
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM favorite_pins"), 10001);
  // The 10,000 rows already there, bulk-2's included, are closed up to 0 to 9,999 before y goes on
  // top. The highest position can therefore equal the limit while only 10,000 pins are live.
  EXPECT_EQ(store.query_i64("SELECT max(position) FROM favorite_pins"), 10000);
  EXPECT_FALSE(pin("ocr", "favorites", "z"));

  // The selection transaction counts the same way: 9,999 live pins take one more, not two.
  ASSERT_TRUE(pin("ocr", "favorites", "y", false));
  // The new pins are counted together: 9,999 + 2 passes the limit, so neither y nor z is pinned.
  auto two = apply("ocr", "favorites", {"y", "z"}, true);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().display(), "数据格式错误：每类内容最多置顶 10000 条");
  auto one = apply("ocr", "favorites", {"y"}, true);
  ASSERT_TRUE(one) << one.error().display();
  // x still stands at 9,999, so y gets 10,000 and leads the list.
  EXPECT_EQ(one->pins.front(), (RecordPin{"y", 10000}));
  soft_delete("bulk-3");
  EXPECT_TRUE(apply("ocr", "favorites", {"z"}, true));
}

// Runs the selection transaction over every kind with the same cases. Records that do not fit the
// scope are dropped without an error, unlike in the single-record operation, and only those whose
// pin state really changed are reported.
TEST_F(PinsTest, SelectionPinsPerScope) {
  struct Case {
    std::string scope;
    std::vector<std::string> ids;
    bool pinned;
    // Has to be written in listing order, because it is also compared with the previous pins in
    // the answer.
    std::string before;  // pins seeded, in pin order: "id=position ..."
    std::string after;
    std::vector<std::string> changed;
  };
  // Records: a, b, c favourites and archived; f favourite only; r archived only; p neither.
  const Case cases[] = {
      {"history", {"a", "b", "c"}, true, "", "c=2 b=1 a=0", {"a", "b", "c"}},
      {"history", {"a", "b"}, true, "a=4", "b=5 a=4", {"b"}},
      {"history", {"a", "b"}, true, "a=2 b=1", "a=2 b=1", {}},
      {"history", {"p", "r"}, true, "", "r=1 p=0", {"p", "r"}},
      {"favorites", {"a", "b"}, false, "c=9 a=3", "c=9", {"a"}},
      {"favorites", {"p", "f", "r"}, true, "", "f=0", {"f"}},
      {"favorites", {"p"}, false, "a=1", "a=1", {}},
      {"archive", {"p", "f", "r", "a"}, true, "a=0", "r=1 a=0", {"r"}},
      {"archive", {"r", "f"}, false, "r=2 f=1", "f=1", {"r"}},
      {"archive", {"a"}, false, "", "", {}},
  };
  for (const auto& k : kinds()) {
    std::map<std::string, std::int64_t> keys;
    keys["a"] = add(k.kind, "a", kFavorite, std::string("2024-01"));
    keys["b"] = add(k.kind, "b", kFavorite, std::string("2024-01"));
    keys["c"] = add(k.kind, "c", kFavorite, std::string("2024-01"));
    keys["f"] = add(k.kind, "f", kFavorite);
    keys["r"] = add(k.kind, "r", "{}", std::string("2024-01"));
    keys["p"] = add(k.kind, "p");
    for (const auto& c : cases) {
      SCOPED_TRACE(k.kind + " " + c.scope + " " + c.before + " -> " + c.after);
      const std::string table = k.pins.at(c.scope);
      store.exec("DELETE FROM " + table);
      std::istringstream seeded(c.before);
      for (std::string pin; seeded >> pin;)
        store.pin(table, keys[pin.substr(0, 1)], std::stoll(pin.substr(2)));
      auto change = apply(k.kind, c.scope, c.ids, c.pinned);
      ASSERT_TRUE(change) << change.error().display();
      EXPECT_EQ(pins_text(change->previous_pins), c.before);
      EXPECT_EQ(pins_text(change->pins), c.after);
      // Ids come back in request order, without those already in the wanted state; an empty list
      // is still a success.
      EXPECT_EQ(change->record_ids, c.changed);
      EXPECT_EQ(list(k.kind, c.scope), c.after);
    }
    store.exec("DELETE FROM " + k.record_table);
  }
}

// Refusals hold for the whole selection: b is valid and stands first, so a partial write would add
// its row.
TEST_F(PinsTest, SelectionRefusalsWriteNothing) {
  const auto a = add("ocr", "a");
  add("ocr", "b");
  add("ocr", "gone");
  soft_delete("gone");
  store.pin("history_pins", a, 3);
  struct Case {
    std::vector<std::string> ids;
    std::string error;
  };
  // A missing record gives the database's own no-rows error here, not the not-found text of the
  // single-record operation.
  const Case cases[] = {
      {{}, "数据格式错误：content_selection_invalid"},
      {{"b", "b"}, "数据格式错误：content_selection_invalid"},
      {{"b", "missing"}, "SQLite 错误：Query returned no rows"},
      {{"b", "gone"}, "SQLite 错误：Query returned no rows"},
      {{"b", " a"}, "SQLite 错误：Query returned no rows"},
  };
  // The selection is checked in the same way for pinning and unpinning, so both directions expect
  // the same errors.
  for (const bool pinned : {true, false}) {
    for (const auto& c : cases) {
      auto r = apply("ocr", "history", c.ids, pinned);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_EQ(rows("ocr", "history_pins"), "a=3@1");
    }
  }
}

TEST_F(PinsTest, GroupPinsTakeEveryMemberInOrder) {
  make_intent_table();
  LanMarkIntentScope lan_marks;
  std::map<std::string, std::int64_t> keys;
  // m2 is the one member that is not a favourite. The comparison goes through std::string because
  // two char pointers would be compared by address.
  for (const char* id : {"m1", "m2", "m3"}) keys[id] = add("paste", id, id == std::string("m2") ? "{}" : kFavorite);
  store.add_group("content:g", 1);
  store.add_group_member("paste", "m1", "content:g", 0);
  store.add_group_member("paste", "m2", "content:g", 1);
  store.add_group_member("paste", "m3", "content:g", 2);
  store.pin("paste_archive_pins", keys["m2"], 0);

  // Partly pinned: only the others are inserted, every member is reported; archive takes members
  // that are not archived.
  auto change = apply("paste", "archive", {"m1", "m2", "m3"}, true, "content:g");
  ASSERT_TRUE(change) << change.error().display();
  EXPECT_EQ(pins_text(change->previous_pins), "m2=0");
  // m2 keeps 0, and m1 and m3 take the next positions in member order.
  EXPECT_EQ(pins_text(change->pins), "m3=2 m1=1 m2=0");
  // A group reports m2 as well, though it was already pinned; a plain selection would leave it
  // out. The intents below number two, one per pin really inserted.
  EXPECT_EQ(change->record_ids, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(intents(), 2);
  // In favourites the member that is not a favourite stays out.
  auto favorites = apply("paste", "favorites", {"m1", "m2", "m3"}, true, "content:g");
  ASSERT_TRUE(favorites);
  EXPECT_EQ(favorites->record_ids, (std::vector<std::string>{"m1", "m3"}));
  auto unpin = apply("paste", "archive", {"m1", "m2", "m3"}, false, "content:g");
  ASSERT_TRUE(unpin);
  EXPECT_EQ(pins_text(unpin->pins), "");
  EXPECT_EQ(unpin->record_ids, (std::vector<std::string>{"m1", "m2", "m3"}));

  struct Refusal {
    std::string group;
    std::vector<std::string> ids;
    std::string error;
  };
  // The ids must equal the group's members in the same order: swapping m2 and m3 or leaving m3 out
  // counts as a change. The pair m1, m1 fails as a selection, so duplicates are refused before
  // members are compared.
  const Refusal refusals[] = {
      {"content:nope", {"m1", "m2", "m3"}, "数据格式错误：image_group_not_found"},
      {"content:g", {"m1", "m3", "m2"}, "数据格式错误：image_group_members_changed"},
      {"content:g", {"m1", "m2"}, "数据格式错误：image_group_members_changed"},
      {"content:g", {"m1", "m1"}, "数据格式错误：content_selection_invalid"},
  };
  for (const auto& r : refusals) {
    auto refused = apply("paste", "history", r.ids, true, r.group);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), r.error);
  }
  EXPECT_EQ(list("paste", "history"), "");
}

TEST_F(PinsTest, PositionsNearTheCeilingAreRenumberedFirst) {
  std::map<std::string, std::int64_t> keys;
  for (const char* id : {"low", "high", "top", "gone", "n1", "n2"}) keys[id] = add("ocr", id);
  store.pin("history_pins", keys["low"], 10);
  store.pin("history_pins", keys["gone"], 500);
  // Two below the ceiling of 1,000,000, so exactly two more pins fit without renumbering.
  store.pin("history_pins", keys["high"], 999'998);
  soft_delete("gone");

  // Two new pins still fit below the ceiling: no renumbering.
  auto fits = apply("ocr", "history", {"n1", "top"}, true);
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(pins_text(fits->pins), "top=1000000 n1=999999 high=999998 low=10");
  // Repeating the request at the ceiling adds no pin and so must not trigger the renumbering; the
  // previous pins checked below still show the high positions.
  ASSERT_TRUE(apply("ocr", "history", {"n1", "top"}, true));  // already pinned: no climb

  // One more would pass it: the table (the deleted image's pin included) is renumbered first.
  auto climbs = apply("ocr", "history", {"n2"}, true);
  ASSERT_TRUE(climbs) << climbs.error().display();
  // The previous pins are read before the renumbering, so the caller sees the positions that were
  // really in place.
  EXPECT_EQ(pins_text(climbs->previous_pins), "top=1000000 n1=999999 high=999998 low=10");
  // low, gone, high, n1 and top become 0 to 4 and n2 gets 5. The list skips 1, which gone holds.
  EXPECT_EQ(pins_text(climbs->pins), "n2=5 top=4 n1=3 high=2 low=0");
  EXPECT_EQ(store.query_i64("SELECT position FROM history_pins WHERE record_pk = ?1", {SqlValue(keys["gone"])}), 1);
}

// Reordering creates no positions: the named pins hand their own positions round among themselves,
// highest to the first id, and unnamed pins stay put.
TEST_F(PinsTest, ReorderMovesNamedPinsAmongTheirSlots) {
  std::map<std::string, std::int64_t> keys;
  for (const char* id : {"a", "b", "c", "d", "e", "gone", "free"}) keys[id] = add("path_ref", id);
  auto reset = [&] {
    store.exec("DELETE FROM path_reference_pins");
    store.pin("path_reference_pins", keys["a"], 5);
    store.pin("path_reference_pins", keys["b"], 3);
    store.pin("path_reference_pins", keys["c"], 1);
    store.pin("path_reference_pins", keys["d"], 0);
    // d and e share position 0, where the list puts the larger key first, hence "e=0 d=0".
    store.pin("path_reference_pins", keys["e"], 0);
  };
  struct Case {
    std::vector<std::string> ids;
    std::string after;
  };
  // For c, a the free slots are 5 and 1, so c gets 5 and a gets 1 while b keeps 3. For d, e, a the
  // slots are 5, 0 and 0, so d rises to 5 and the other two share 0.
  const Case cases[] = {
      {{"c", "a"}, "c=5 b=3 a=1 e=0 d=0"},
      {{}, "a=5 b=3 c=1 e=0 d=0"},
      {{"d", "e", "a"}, "d=5 b=3 c=1 e=0 a=0"},
      {{"d", "e"}, "a=5 b=3 c=1 e=0 d=0"},  // a shared position stays shared, in key order
      {{"b", "a", "c", "d", "e"}, "b=5 a=3 c=1 e=0 d=0"},
  };
  for (const auto& c : cases) {
    // Every case writes to the table, so the starting positions are put back first.
    reset();
    auto pins = reorder_record_pins(store.storage(), "path_ref", "history", c.ids);
    ASSERT_TRUE(pins) << pins.error().display();
    EXPECT_EQ(pins_text(*pins), c.after);
  }

  reset();
  // One more than the pin limit. The copies are duplicates as well, and both faults give the same
  // text.
  const std::vector<std::string> too_many(10001, "a");
  struct Refusal {
    std::vector<std::string> ids;
    std::string error;
  };
  // "free" exists but holds no pin and is answered like a missing record, since a reorder may name
  // pinned records only.
  const Refusal refusals[] = {
      {{"a", "c", "a"}, "数据格式错误：置顶排序包含重复项或超过数量上限"},
      {too_many, "数据格式错误：置顶排序包含重复项或超过数量上限"},
      {{"a", "free"}, "数据格式错误：置顶内容已变化，请刷新后重试"},
      {{"a", "missing"}, "数据格式错误：置顶内容已变化，请刷新后重试"},
      {{"a", " b"}, "数据格式错误：置顶内容已变化，请刷新后重试"},
  };
  for (const auto& r : refusals) {
    auto refused = reorder_record_pins(store.storage(), "path_ref", "history", r.ids);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), r.error);
    EXPECT_EQ(list("path_ref", "history"), "a=5 b=3 c=1 e=0 d=0");
  }

  // A soft-deleted image that still holds a pin can be named, though it is not listed.
  const auto img = add("ocr", "img");
  const auto gone = add("ocr", "gone-img");
  store.pin("ocr_archive_pins", img, 2);
  store.pin("ocr_archive_pins", gone, 8);
  soft_delete("gone-img");
  // The slots are 8 and 2. img takes 8 and the deleted image moves to 2, which the raw rows show
  // and the list does not.
  auto with_deleted = reorder_record_pins(store.storage(), "ocr", "archive", {"img", "gone-img"});
  ASSERT_TRUE(with_deleted) << with_deleted.error().display();
  EXPECT_EQ(pins_text(*with_deleted), "img=8");
  EXPECT_EQ(rows("ocr", "ocr_archive_pins"), "img=8@1 gone-img=2@1");
}

TEST_F(PinsTest, PinChangeJsonKeepsItsKeyOrder) {
  // Filled by position: the pins after the change, the pins before it, then the changed ids.
  const PinChange change{{{"b", 2}, {"a", 1}}, {{"a", 1}}, {"b"}};
  // Compares the exact text, because comparing parsed objects would not notice a changed key
  // order.
  EXPECT_EQ(json::to_compact(serialize_pin_change(change)),
            R"({"pins":[{"id":"b","position":2},{"id":"a","position":1}],"previousPins":[{"id":"a","position":1}],)"
            R"("recordIds":["b"]})");
  // A pin reads from its object or its array form; a real position does not read.
  EXPECT_EQ(json::decode<RecordPin>(json::parse(R"(["x",-3])").value()).value(), (RecordPin{"x", -3}));
  // Members may come in any order and the unknown "z" is ignored, but a pin without a position is
  // refused below.
  EXPECT_EQ(json::decode<RecordPin>(json::parse(R"({"position":4,"id":"y","z":1})").value()).value(),
            (RecordPin{"y", 4}));
  EXPECT_FALSE(json::decode<RecordPin>(json::parse(R"({"id":"x","position":1.5})").value()));
  EXPECT_FALSE(json::decode<RecordPin>(json::parse(R"({"id":"x"})").value()));
}

}  // namespace
}  // namespace tova::testing
