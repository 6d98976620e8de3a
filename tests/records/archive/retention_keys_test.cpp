// Retention read from the list keys against the computed statement over the record tables: the
// same records listed in the same order with the same first-seen times, the same remaining units,
// and the tally's counts equal to the listing's, for every mix of limits on a store with ties,
// pins, groups, restorations, soft deletion and archive, and again after writes between the runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "records/record_pages/seed.h"
#include "storage/record_kind.h"
#include "storage/retention.h"

namespace tova {
// Checks three ways of working out retention against each other, with the computed listing as the
// reference: the default listing must give the same text, and the tally the same two counts. The
// fixture gives each kind the same set of records under its own id prefix, and expect_same then
// walks every mix of limits for every kind. The test calls it after seeding and again after each
// group of writes; the writes build on one another, so their order matters. This printer sits in
// the namespace of its argument, where GoogleTest finds it by argument-dependent lookup and can
// show a failed tally in words.
void PrintTo(const RetentionTally& t, std::ostream* os) {
  *os << "archived " << t.archived << ", remaining " << t.remaining_units;
}
}  // namespace tova

namespace tova::testing {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kSpringForwardNow = 1'711'846'800'000;  // 2024-03-31 01:00 UTC: summer time begins in Europe
// 2024-03-30 01:00 UTC. The day is a fixed 24 hours, whatever the clocks do.
constexpr std::int64_t kCutoff = kSpringForwardNow - kDay;     // the cutoff of an age limit of one day

// A kind's facts and its history pins, which alone keep a unit from retention.
struct KindTables {
  RecordKind kind;
  // Serves both as the prefix of the seeded ids and as the kind value of group members and
  // activity rows.
  std::string_view name;
  std::string_view table;
  // The member of a record's unknown_json that holds a legacy group mark, in the form {"id":...}.
  std::string_view group_marker;
  std::string_view pins;
};
KindTables kind_tables(RecordKind kind, std::string_view pins) {
  const RecordKindFacts& f = record_kind_facts(kind);
  return {kind, f.name, f.table, f.group_field, pins};
}
const KindTables kKinds[] = {kind_tables(RecordKind::Ocr, "history_pins"), kind_tables(RecordKind::Paste, "paste_pins"),
                             kind_tables(RecordKind::PathRef, "path_reference_pins")};

// Puts the whole plan on one line, such as "remaining 3: ocr-zero/9@0", so a single comparison
// covers the unit count, the order, the ids, the keys and the times.
std::string plan_text(const RetentionPlan& plan) {
  std::string out = "remaining " + std::to_string(plan.remaining_units) + ":";
  for (const auto& e : plan.to_archive)
    out += " " + e.id + "/" + std::to_string(e.pk) + "@" + std::to_string(e.created_at_ms);
  return out;
}

class RetentionKeysTest : public ::testing::Test {
 protected:
  // Puts the time into the field that dates the kind: timestamp_ms, modified_at_ms or
  // created_at_ms. Returns the record's key, which pinning needs.
  std::int64_t add(const KindTables& k, const std::string& id, std::int64_t time, const std::string& json = "{}") {
    switch (k.kind) {
      case RecordKind::Ocr:
        return store_.add_image({.id = id, .timestamp_ms = time, .result = "t", .unknown_json = json});
      case RecordKind::Paste:
        return store_.add_paste({.id = id, .text = "t", .modified_at_ms = time, .unknown_json = json});
      case RecordKind::PathRef:
        return store_.add_path_ref({.id = id, .created_at_ms = time, .unknown_json = json});
    }
    return 0;
  }

  // Per kind: records of their own and in groups around the cutoff, on it, at and below 0, with
  // equal times and equal restore orders, restored and re-imported, pinned, archived, deleted.
  void seed() {
    // The groups are made once, outside the loop over kinds, so each of them holds members of all
    // three kinds.
    store_.add_group("g-mixed", 5);
    store_.add_group("g-aged", 5);
    store_.add_group("g-late", 5);
    store_.add_group("g-pinned", 5);
    store_.add_group("g-archived", 5);
    for (const KindTables& k : kKinds) {
      const std::string p = std::string(k.name) + "-";
      const std::string legacy = legacy_group_json(k.group_marker, "L1");
      // A legacy mark whose id is the number 7 instead of text; both forms have to treat it alike.
      const std::string numeric = "{\"" + std::string(k.group_marker) + R"(":{"id":7}})";
      struct Row {
        const char* id;
        std::int64_t time;
        std::string json;
      };
      // Times hang on now or on the one-day cutoff, so rows fall on either side of it by a known
      // distance: at-cutoff lies exactly on it, below-cutoff 1 ms under. Some JSON values have an
      // unexpected type, such as text in favoriteAtMs or 1.5 in lastImportedAtMs.
      const std::vector<Row> rows = {
          {"new", kSpringForwardNow + 5, "{}"},
          {"tie-a", kSpringForwardNow - 1000, "{}"},
          {"tie-b", kSpringForwardNow - 1000, "{}"},
          {"tie-c", kSpringForwardNow - 1000, R"({"favoriteAtMs":"x","lastImportedAtMs":9999999999999})"},
          {"at-cutoff", kCutoff, "{}"},
          {"below-cutoff", kCutoff - 1, "{}"},
          {"old-1", kCutoff - 10 * kDay, R"({"favoriteAtMs":-3})"},
          {"old-2", kCutoff - 20 * kDay, R"({"lastImportedAtMs":1.5})"},
          {"zero", 0, "{}"},
          {"negative", -5, "{}"},
          {"legacy-new", kSpringForwardNow - 50, legacy},
          {"legacy-old", kCutoff - 3 * kDay, legacy},
          {"numeric-1", kSpringForwardNow - 60, numeric},
          {"numeric-2", kSpringForwardNow - 61, numeric},
          {"mixed-new", kSpringForwardNow - 70, "{}"},
          {"mixed-old", kCutoff - 4 * kDay, "{}"},
          {"aged-1", kCutoff - 5 * kDay, "{}"},
          {"aged-2", kCutoff - 6 * kDay, "{}"},
          {"late-newest", kCutoff - 7 * kDay, "{}"},  // its group keeps only a member at 0
          {"late-zero", 0, "{}"},
          {"late-minus", -1, "{}"},
          {"lone-zero-b", 0, "{}"},
          {"pinned-member", kCutoff - 8 * kDay, "{}"},
          {"pinned-other", kSpringForwardNow - 80, "{}"},
          {"pinned-alone", kCutoff - 9 * kDay, "{}"},
          {"pinned-new", kSpringForwardNow - 90, "{}"},
          {"archived", kSpringForwardNow - 100, "{}"},
          {"archived-pinned", kSpringForwardNow - 110, "{}"},
          {"archived-member", kSpringForwardNow - 120, "{}"},
          {"restored", kCutoff - 30 * kDay, "{}"},
          {"restored-tie", kCutoff - 31 * kDay, "{}"},
          {"dst-before", kSpringForwardNow - 1, "{}"},
          {"dst-after", kSpringForwardNow, "{}"},
          {"month-end", 1'711'929'599'999, "{}"},  // 2024-03-31 23:59:59.999 UTC, April in Berlin
      };
      // Pins go by key while groups, activity and archiving go by id, so the key is kept under the
      // prefixed id.
      for (const Row& r : rows) pk_[p + r.id] = add(k, p + r.id, r.time, r.json);
      // Six plain records 1 ms apart, all within the last day, so with the one-day limit at the
      // usual now their own times do not make them leave by age.
      for (int i = 0; i < 6; ++i)
        pk_[p + "run-" + std::to_string(i)] = add(k, p + "run-" + std::to_string(i), kSpringForwardNow - 2000 - i);
      // The activity rows: a first-seen time apart from the row's own, restorations with their order.
      store_.set_activity(k.name, p + "tie-a", kSpringForwardNow - 1000, std::nullopt, 0);
      store_.set_activity(k.name, p + "tie-b", kSpringForwardNow - 1000, std::nullopt, 3);
      // Both restored records share the restoration time and the order 7, and that time is also
      // the one of the three tie rows. Neither value can rank these two, so both forms must settle
      // the tie the same way.
      store_.set_activity(k.name, p + "restored", kCutoff - 40 * kDay, kSpringForwardNow - 1000, 7);
      store_.set_activity(k.name, p + "restored-tie", kCutoff - 41 * kDay, kSpringForwardNow - 1000, 7);
      store_.set_activity(k.name, p + "old-1", kCutoff - 12 * kDay, std::nullopt, 0);
      // A first-seen time below 0 on a record whose own time is recent.
      store_.set_activity(k.name, p + "run-2", -77, std::nullopt, 0);
      // This group straddles the cutoff, with one member 70 ms old and one four days below it;
      // both members of g-aged lie below it.
      store_.add_group_member(k.name, p + "mixed-new", "g-mixed");
      store_.add_group_member(k.name, p + "mixed-old", "g-mixed", 1);
      store_.add_group_member(k.name, p + "aged-1", "g-aged");
      store_.add_group_member(k.name, p + "aged-2", "g-aged", 1);
      store_.add_group_member(k.name, p + "late-newest", "g-late");
      store_.add_group_member(k.name, p + "late-zero", "g-late", 1);
      store_.add_group_member(k.name, p + "late-minus", "g-late", 2);
      // The pinned member is old and its partner recent and unpinned. As a pin keeps the whole
      // unit, the partner must stay even under a count limit of 0.
      store_.add_group_member(k.name, p + "pinned-member", "g-pinned");
      store_.add_group_member(k.name, p + "pinned-other", "g-pinned", 1);
      // One member is archived further down and the other, run-4, stays active, so the group is
      // only partly there for retention.
      store_.add_group_member(k.name, p + "archived-member", "g-archived");
      store_.add_group_member(k.name, p + "run-4", "g-archived", 1);
      store_.pin(k.pins, pk_[p + "pinned-member"], 1);
      store_.pin(k.pins, pk_[p + "pinned-alone"], 2);
      store_.pin(k.pins, pk_[p + "pinned-new"], 3);
      store_.pin(k.pins, pk_[p + "archived-pinned"], 4);
      for (const char* id : {"archived", "archived-pinned", "archived-member"})
        store_.archive(k.table, p + id, "2024-02");
    }
    // Only images can be soft-deleted. One plain, one pinned and one tied record are taken, so
    // that each of these roles is tried with a deleted row.
    store_.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id IN ('ocr-run-5', 'ocr-pinned-new', 'ocr-tie-c')");
  }

  // Every mix of limits, each kind: the keyed listing and the tally against the computed listing.
  void expect_same(const std::string& after) {
    const db::Connection& conn = store_.storage().writer().conn;
    // An absent limit is switched off; a 0 is a limit that is on.
    struct Limits {
      std::optional<std::uint32_t> count;
      std::optional<std::uint32_t> days;
      std::int64_t now;
    };
    std::vector<Limits> limits;
    // Nine counts times the eight lines below give 72 rules per kind. The last count, 1000, is
    // above the 40 records seeded per kind, so it is on without ever being reached.
    for (const std::optional<std::uint32_t> count :
         {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0), std::optional<std::uint32_t>(1),
          std::optional<std::uint32_t>(2), std::optional<std::uint32_t>(3), std::optional<std::uint32_t>(5),
          std::optional<std::uint32_t>(8), std::optional<std::uint32_t>(13), std::optional<std::uint32_t>(1000)}) {
      limits.push_back({count, std::nullopt, kSpringForwardNow});
      limits.push_back({count, 1, kSpringForwardNow});
      // The cutoff becomes kCutoff + 1, which puts at-cutoff 1 ms below it; the line before leaves
      // that record exactly on the cutoff.
      limits.push_back({count, 0, kSpringForwardNow + 1});  // 0 acts as 1: every time just below the cutoff leaves too
      // This cutoff is 24 days below kCutoff, between the time of old-2 (20 days below) and those
      // of the restored records (30 and 31 days below).
      limits.push_back({count, 25, kSpringForwardNow});
      limits.push_back({count, 1, kDay + 3});    // a cutoff of 3: only a few positive times leave
      limits.push_back({count, 1, kDay - 10});   // a cutoff below 0: nothing leaves by age
      // 100,000 days are 8,640,000,000,000 ms, more than the time since 1970, so the cutoff is
      // negative and the product needs 64 bits.
      limits.push_back({count, 100'000, kSpringForwardNow});  // a cutoff far below every record
      limits.push_back(
          {count, 1, kSpringForwardNow + 30 * kDay});  // every positive time leaves: the units kept at 0 or below decide
    }
    for (const KindTables& k : kKinds) {
      for (const Limits& l : limits) {
        // The 0 from value_or only fills the field of a limit that is off; the flag before it
        // tells the two apart.
        const RetentionRule rule{l.count.has_value(), l.count.value_or(0), l.days.has_value(), l.days.value_or(0)};
        SCOPED_TRACE(after + ": " + std::string(k.name) + " count " + (l.count ? std::to_string(*l.count) : "off") +
                     " days " + (l.days ? std::to_string(*l.days) : "off") + " at " + std::to_string(l.now));
        auto computed = list_retention_units(conn, k.kind, rule, l.now, {}, RetentionForm::Computed);
        // A failed ASSERT leaves only this helper, not the test: the remaining kinds are skipped
        // and the next group of writes still runs.
        ASSERT_TRUE(computed) << computed.error().display();
        // Leaving out the last argument selects the form that reads the list keys.
        auto keyed = list_retention_units(conn, k.kind, rule, l.now, {});
        ASSERT_TRUE(keyed) << keyed.error().display();
        EXPECT_EQ(plan_text(*keyed), plan_text(*computed));
        auto tally = tally_retention_units(conn, k.kind, rule, l.now);
        ASSERT_TRUE(tally) << tally.error().display();
        // Compared with the computed plan rather than the keyed one, so a mistake shared by the
        // two keyed readings would still show.
        EXPECT_EQ(*tally, (RetentionTally{computed->to_archive.size(), computed->remaining_units}));
        // Protected records stay and keep their unit in place.
        const std::string p = std::string(k.name) + "-";
        // One old record on its own, one member of an aged group whose partner is not protected,
        // and one recent record that mainly the count limits reach.
        const std::vector<std::string> protected_ids = {p + "old-2", p + "aged-1", p + "run-3"};
        auto computed_kept = list_retention_units(conn, k.kind, rule, l.now, protected_ids, RetentionForm::Computed);
        auto keyed_kept = list_retention_units(conn, k.kind, rule, l.now, protected_ids);
        ASSERT_TRUE(computed_kept && keyed_kept);
        EXPECT_EQ(plan_text(*keyed_kept), plan_text(*computed_kept));
      }
      // Counting takes no rule, so it has to equal what a default rule leaves.
      auto remaining = count_remaining_units(conn, k.kind);
      auto computed = list_retention_units(conn, k.kind, RetentionRule{}, kSpringForwardNow, {}, RetentionForm::Computed);
      ASSERT_TRUE(remaining && computed);
      EXPECT_EQ(*remaining, computed->remaining_units) << after << ": " << k.name;
    }
  }

  SeedStore store_;
  // Read with operator[], so a misspelt id gives key 0 instead of an error.
  std::map<std::string, std::int64_t> pk_;
};

TEST_F(RetentionKeysTest, TheKeysListAndTallyWhatTheComputedStatementLists) {
  seed();
  expect_same("seeding");
  // Nothing is undone between the entries: a pin or group change made in one still holds in those
  // after it.
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"a record restored (newest now) and another re-imported",
       [&] {
         for (const KindTables& k : kKinds) {
           const std::string p = std::string(k.name) + "-";
           store_.set_activity(k.name, p + "old-2", kCutoff - 50 * kDay, kSpringForwardNow + 10, 9);
           // The record's own time stays 1 ms below the cutoff; only the import mark is newer than
           // now.
           store_.set_unknown_member(k.table, p + "below-cutoff", "lastImportedAtMs", std::to_string(kSpringForwardNow + 20));
         }
       }},
      {"pins moved",
       [&] {
         for (const KindTables& k : kKinds) {
           const std::string p = std::string(k.name) + "-";
           // pinned-alone loses its protection, while the pin on aged-2 now holds aged-1 as well
           // through their group.
           store_.unpin(k.pins, pk_[p + "pinned-alone"]);
           store_.pin(k.pins, pk_[p + "aged-2"], 5);
           store_.pin(k.pins, pk_[p + "zero"], 6);
         }
       }},
      {"groups changed: a member moved, a legacy mark added, a group ended",
       [&] {
         for (const KindTables& k : kKinds) {
           const std::string p = std::string(k.name) + "-";
           // Moves the membership instead of adding one, which leaves mixed-new as the only member
           // of this kind in g-mixed.
           store_.exec("UPDATE content_group_members SET group_id = 'g-late' WHERE kind = ?1 AND record_id = ?2",
                       {db::SqlValue(std::string(k.name)), db::SqlValue(p + "mixed-old")});
           // Both records join legacy-new and legacy-old under L1, so that unit now reaches from a
           // time below 0 to a recent one.
           store_.set_unknown_member(k.table, p + "negative", k.group_marker, R"({"id":"L1"})");
           store_.set_unknown_member(k.table, p + "tie-b", k.group_marker, R"({"id":"L1"})");
         }
         // aged-2 was pinned two entries earlier, so this tests whether both forms agree on aged-1
         // once the group no longer ties it to that pin.
         store_.exec("DELETE FROM content_groups WHERE id = 'g-aged'");
       }},
      {"archived, brought back, deleted and soft-deleted",
       [&] {
         for (const KindTables& k : kKinds) {
           const std::string p = std::string(k.name) + "-";
           store_.archive(k.table, p + "new", "2024-03");
           // g-archived now has two active members of this kind, this one and run-4.
           store_.unarchive(k.table, p + "archived-member");
           store_.remove(k.table, p + "tie-a");
         }
         // Takes away the image at time 0 in g-late, whose place in the unit must then be ignored
         // by both forms.
         store_.exec("UPDATE ocr_records SET deleted_at_ms = 2 WHERE id = 'ocr-late-zero'");
         store_.exec("UPDATE ocr_records SET deleted_at_ms = NULL WHERE id = 'ocr-run-5'");
       }},
      {"new records, one of them in a pinned group",
       [&] {
         for (const KindTables& k : kKinds) {
           const std::string p = std::string(k.name) + "-";
           pk_[p + "fresh"] = add(k, p + "fresh", kSpringForwardNow + 1000);
           // The pin on pinned-member is still there, so this new record is protected from the
           // start, while fresh-2, with the same time, is not.
           store_.add_group_member(k.name, p + "fresh", "g-pinned", 2);
           pk_[p + "fresh-2"] = add(k, p + "fresh-2", kSpringForwardNow + 1000);
         }
       }},
  };
  for (const auto& [what, write] : writes) {
    write();
    // The description goes into the trace, so a failure names the writes it followed.
    expect_same(what);
  }
}

}  // namespace
}  // namespace tova::testing
