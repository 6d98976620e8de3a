// Applying a received organisation to one record: each part only while the user left it as it was
// at the last exchange, groups by the session's key table or a derived "lan-auto-group-" id up to
// 1,000 members, tags by name key with the system tags kept and the private-tag follow-up muted,
// favourites-only pins, transferred groups that must agree, and the base kept for local changes.
#include "lan_sync/data/apply/organization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/data/apply/received_store.h"
#include "lan_sync/model/change.h"
#include "records/tags_pins/tag_edit.h"

namespace tova::lan_sync {
namespace {

using received_store::ReceivedStore;

// The wire key most groups here travel under. The derived local id hashes it behind the record
// kind, so "path_ref:peer-a:group-1" and "ocr:peer-a:group-1" lead to different groups.
constexpr const char* kGroupKey = "peer-a:group-1";

// A group as it arrives, named by its wire key. The creation time 5000 is the same value
// group_part() uses and comes back as createdAtMs in the stored JSON.
SyncGroup sync_group(std::string key = kGroupKey, std::string name = "Trip", std::uint64_t position = 0) {
  SyncGroup g;
  g.key = std::move(key);
  g.name = std::move(name);
  g.position = position;
  g.created_at_ms = 5000;
  return g;
}

// The local form of a group. Its first argument is a local group id, not a wire key, so a received
// group has to go through lan_auto_group_id() before it can be compared with one of these.
RecordGroupPart group_part(std::string id, std::string name = "Trip", std::uint64_t position = 0) {
  return RecordGroupPart{std::move(id), std::move(name), position, 5000};
}

class ReceivedOrganizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"r1", "r2", "r3"}) store_.insert_path_reference(id);
  }
  // The hook is set through a free function and outlives the test that set it. The lambda below
  // captures a local counter by reference, so a hook left in place would write to a dead variable.
  // TearDown also runs after a failed ASSERT.
  void TearDown() override { set_private_tag_change_hook(nullptr); }

  // Runs in a transaction of its own and returns the Result, so a test can look at the stored
  // state after a refusal. Leaving out local and base means there is nothing to compare, and every
  // carried part is applied.
  Result<bool, StorageError> apply(const std::string& id, const std::optional<SyncOrganization>& org,
                                   const std::optional<RecordOrganizationPart>& local = std::nullopt,
                                   const std::optional<RecordOrganizationPart>& base = std::nullopt) {
    return store_.in_transaction([&](db::Connection& conn) {
      return apply_received_organization(conn, RecordKind::PathRef, id, org, local, base);
    });
  }
  // Returns void because ASSERT_TRUE needs it. A failure here leaves only this helper; the calling
  // test runs on to its next line.
  void apply_ok(const std::string& id, const SyncOrganization& org,
                const std::optional<RecordOrganizationPart>& local = std::nullopt,
                const std::optional<RecordOrganizationPart>& base = std::nullopt) {
    auto r = apply(id, org, local, base);
    ASSERT_TRUE(r) << r.error().display();
  }

  // Membership lives in the record's own JSON, not in a join table. Image records keep theirs
  // under imageGroup, so this helper fits path references only.
  std::optional<std::string> group_of(const std::string& id) {
    return store_.text("SELECT json_extract(unknown_json, '$.recordGroup.id') FROM path_references WHERE id = ?1",
                       {id});
  }
  std::optional<std::string> note_of(const std::string& id) {
    return store_.text("SELECT content FROM record_notes WHERE kind = 'path_ref' AND record_id = ?1", {id});
  }
  // Tag names (system tags by id) in byte order, comma-separated ("" for none); system tags by id.
  std::string tags_of(const std::string& id) {
    // The labels are sorted in the inner query because group_concat takes them as they come. Byte
    // order puts capitals first, as in "New,Work,system:private". Over no rows group_concat gives
    // NULL, hence the fallback to an empty string.
    return store_
        .text(
            "SELECT group_concat(label, ',') FROM (SELECT CASE WHEN t.id LIKE 'system:%' THEN t.id ELSE t.name "
            "END AS label FROM path_reference_tags l JOIN tags t USING(tag_pk) JOIN path_references r "
            "USING(path_ref_pk) WHERE r.id = ?1 ORDER BY label)",
            {id})
        .value_or("");
  }
  // The table name is joined into the SQL because a bound parameter cannot stand for an
  // identifier, so pass literals only.
  bool pinned(const std::string& id, const std::string& table) {
    return store_.integer(
               "SELECT count(*) FROM " + table + " p JOIN path_references r USING(path_ref_pk) WHERE r.id = ?1",
               {id}) == 1;
  }

  ReceivedStore store_;
};

TEST_F(ReceivedOrganizationTest, WithoutBaseEveryCarriedPartIsApplied) {
  SyncOrganization org;
  org.note = "from the peer";
  org.group = GroupChange{sync_group()};
  org.tags = std::vector<std::string>{"Work", "Later"};
  // The flags are positional: history, favourite, archive. Favourite stays false here because r1
  // is not a favourite and could not take that pin.
  org.pins = SyncPins{true, false, true};
  apply_ok("r1", org);

  EXPECT_EQ(note_of("r1"), "from the peer");
  EXPECT_EQ(group_of("r1"), lan_auto_group_id(RecordKind::PathRef, kGroupKey));
  EXPECT_EQ(tags_of("r1"), "Later,Work");
  EXPECT_TRUE(pinned("r1", "path_reference_pins"));
  EXPECT_TRUE(pinned("r1", "path_reference_archive_pins"));
  // Compares the whole JSON text, so the order of the keys counts, and an extra key such as the
  // transferCount of transferred groups would fail it.
  EXPECT_EQ(store_.text("SELECT unknown_json FROM path_references WHERE id = 'r1'"),
            R"({"recordGroup":{"id":")" + lan_auto_group_id(RecordKind::PathRef, kGroupKey) +
                R"(","name":"Trip","position":0,"createdAtMs":5000}})");
  // The mapping the session sends the group back under.
  EXPECT_EQ(store_.text("SELECT wire_key FROM temp.tovaline_lan_group_keys WHERE kind = 'path_ref' AND local_id = ?1",
                        {lan_auto_group_id(RecordKind::PathRef, kGroupKey)}),
            kGroupKey);
}

// One part changed here since the last exchange keeps the local value while the others take the
// received ones; the remembered base then keeps the old base value of that part only.
TEST_F(ReceivedOrganizationTest, PartsChangedLocallyKeepTheLocalValueAndTheBase) {
  // One row per part that can change locally. The function pointer takes lambdas without captures,
  // and in each row exactly one flag is false: that of the part the lambda changes.
  struct Case {
    const char* name;
    void (*change_locally)(RecordOrganizationPart&);
    bool note_applied, group_applied, tags_applied, history_pin_applied;
  };
  const Case cases[] = {
      {"note", [](RecordOrganizationPart& s) { s.note = "local note"; }, false, true, true, true},
      {"group", [](RecordOrganizationPart& s) { s.group = group_part("local-group"); }, true, false, true, true},
      {"tags", [](RecordOrganizationPart& s) { s.tags = {"Mine"}; }, true, true, false, true},
      {"history pin", [](RecordOrganizationPart& s) { s.pinned_history = true; }, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("case-") + c.name;
    // A fresh record for each row, since parts applied in one round would otherwise still be there
    // in the next.
    store_.insert_path_reference(id);
    RecordOrganizationPart base;
    base.note = "";
    RecordOrganizationPart local = base;
    // The edit is made in the struct handed to apply(), not in the store. A skipped part therefore
    // shows up below as missing, not as the local value.
    c.change_locally(local);

    SyncOrganization org;
    org.note = "received";
    org.group = GroupChange{sync_group()};
    org.tags = std::vector<std::string>{"Theirs"};
    org.pins = SyncPins{true, false, false};
    auto changed = apply(id, org, local, base);
    ASSERT_TRUE(changed) << changed.error().display();
    // True in every row, because the three parts that were left alone still take the received
    // values.
    EXPECT_TRUE(*changed);

    EXPECT_EQ(note_of(id).has_value(), c.note_applied);
    EXPECT_EQ(group_of(id).has_value(), c.group_applied);
    EXPECT_EQ(tags_of(id) == "Theirs", c.tags_applied);
    // In the history pin row local and received both say pinned while the base says not. The part
    // still counts as changed here, so no pin row is written.
    EXPECT_EQ(pinned(id, "path_reference_pins"), c.history_pin_applied);

    // What is remembered: the state read after the apply, with the skipped part back at its base.
    RecordOrganizationPart stored;
    stored.note = "received";
    stored.group = group_part(lan_auto_group_id(RecordKind::PathRef, kGroupKey));
    stored.tags = {"Theirs"};
    stored.pinned_history = true;
    // Edits stored in place by comparing local with base, part by part. In the tags row local
    // {"Mine"} differs from the empty base, so stored goes from {"Theirs"} back to empty; the next
    // comparison then still sees the local edit.
    retain_locally_changed_organization(stored, local, base);
    EXPECT_EQ(stored.note, c.note_applied ? std::optional<std::string>("received") : base.note);
    EXPECT_EQ(stored.group.has_value(), c.group_applied);
    EXPECT_EQ(stored.tags, c.tags_applied ? std::vector<std::string>{"Theirs"} : base.tags);
    EXPECT_EQ(stored.pinned_history, c.history_pin_applied);
  }
}

// Without stamps (a peer that sends none), every part changed here since the last exchange goes
// back to its base value in the remembered state, so the local edit goes out at the next exchange.
TEST_F(ReceivedOrganizationTest, APartChangedHereKeepsItsBaseInTheRememberedState) {
  // Group and pins are left unset in the base, so going back to it must also be able to remove a
  // group and drop a pin.
  RecordOrganizationPart base;
  base.note = "base note";
  base.tags = {"Base"};
  RecordOrganizationPart local = base;
  local.note = "local note";
  local.tags = {"Mine"};
  local.group = group_part("local-group");
  local.pinned_archive = true;

  // Note, tags and group hold values found in neither local nor base, so the checks can tell which
  // side a result came from.
  RecordOrganizationPart stored;
  stored.note = "read back";
  stored.tags = {"Read"};
  stored.group = group_part("read-group");
  stored.pinned_archive = true;
  stored.pinned_history = true;
  retain_locally_changed_organization(stored, local, base);
  EXPECT_EQ(stored.note, base.note);
  EXPECT_EQ(stored.tags, base.tags);
  EXPECT_EQ(stored.group, base.group);
  EXPECT_EQ(stored.pinned_archive, base.pinned_archive);
  // A part the user left as it was keeps what was read back.
  EXPECT_TRUE(stored.pinned_history);
}

// Without both states there is no telling whether the user changed anything, so what was read back
// stands. The notes "new" and "old" differ so that a stray copy would show.
TEST_F(ReceivedOrganizationTest, RetainChangesNothingWithoutBothStates) {
  RecordOrganizationPart stored;
  stored.note = "new";
  RecordOrganizationPart other;
  other.note = "old";
  const RecordOrganizationPart before = stored;
  retain_locally_changed_organization(stored, other, std::nullopt);
  retain_locally_changed_organization(stored, std::nullopt, other);
  EXPECT_EQ(stored, before);
}

TEST_F(ReceivedOrganizationTest, AGroupKeyMapsToOneLocalGroupPerKind) {
  SyncOrganization org;
  org.group = GroupChange{sync_group()};
  apply_ok("r1", org);
  apply_ok("r2", org);
  // The id depends on nothing but kind and key, so two records applied in separate transactions
  // meet in the same group.
  const std::string expected = "lan-auto-group-" + sha256_hex_of(std::string("path_ref:") + kGroupKey);
  EXPECT_EQ(lan_auto_group_id(RecordKind::PathRef, kGroupKey), expected);
  EXPECT_EQ(group_of("r1"), expected);
  EXPECT_EQ(group_of("r2"), expected);
  // The second record reuses the mapping of the first; a repeated apply adds no row.
  EXPECT_EQ(store_.integer("SELECT count(*) FROM temp.tovaline_lan_group_keys"), 1);
  EXPECT_NE(lan_auto_group_id(RecordKind::Paste, kGroupKey), expected);

  // A key the session already maps lands in the mapped group.
  store_.execute("INSERT INTO temp.tovaline_lan_group_keys VALUES ('path_ref', 'local-g', 'peer-b:g')");
  org.group = GroupChange{sync_group("peer-b:g")};
  apply_ok("r3", org);
  EXPECT_EQ(group_of("r3"), "local-g");

  // Cleared: the record leaves its group.
  org.group = GroupChange{};
  apply_ok("r3", org);
  EXPECT_EQ(group_of("r3"), std::nullopt);
}

TEST_F(ReceivedOrganizationTest, ImageRecordsKeepTheirGroupUnderTheirOwnKey) {
  store_.execute(
      "INSERT INTO ocr_records (id, timestamp_ms, sort_key, created_at_ms, updated_at_ms) VALUES ('img', 1, 1, 1, 1)");
  SyncOrganization org;
  org.group = GroupChange{sync_group()};
  // Opens the transaction directly because the apply() helper is fixed to path references.
  auto applied = store_.in_transaction([&](db::Connection& conn) {
    return apply_received_organization(conn, RecordKind::Ocr, "img", org, std::nullopt, std::nullopt);
  });
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(store_.text("SELECT json_extract(unknown_json, '$.imageGroup.id') FROM ocr_records WHERE id = 'img'"),
            "lan-auto-group-" + sha256_hex_of(std::string("ocr:") + kGroupKey));
  EXPECT_EQ(store_.integer("SELECT count(*) FROM temp.tovaline_lan_group_keys WHERE kind = 'ocr'"), 1);
}

TEST_F(ReceivedOrganizationTest, AGroupTakesAThousandRecordsAndRefusesTheNext) {
  const std::string group = lan_auto_group_id(RecordKind::PathRef, kGroupKey);
  // The recursion starts at 1 and adds rows while i is below 999, giving 999 members that carry
  // the derived id in their JSON. r1 then makes 1,000 and r2 would be number 1,001.
  store_.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms, unknown_json) "
      "SELECT 'member-' || i, '/m', 'm', 1, 1000, json_object('recordGroup', json_object('id', ?1, 'name', 'Trip', "
      "'position', 0)) FROM n",
      {group});
  SyncOrganization org;
  org.group = GroupChange{sync_group()};
  apply_ok("r1", org);  // the 1000th
  EXPECT_EQ(group_of("r1"), group);

  auto refused = apply("r2", org);
  ASSERT_FALSE(refused);
  // The error code says image_group for path references as well.
  EXPECT_EQ(refused.error().display(), "数据格式错误：image_group_too_large");
  EXPECT_EQ(group_of("r2"), std::nullopt);
}

TEST_F(ReceivedOrganizationTest, TagsMapByNameKeyAndKeepSystemTagsWithoutPrivacyFollowUp) {
  int privacy_calls = 0;
  // The hook reports success, so a call to it would not fail the apply; only the counter would
  // give it away.
  set_private_tag_change_hook([&](const db::Connection&, RecordKind, std::string_view, bool, bool) {
    ++privacy_calls;
    return Result<Unit, StorageError>(Unit{});
  });
  store_.execute("INSERT INTO tags (id, name, name_key) VALUES ('tag-work', 'Work', 'work')");
  // OR IGNORE lets this pass whether or not the store already has the system tag.
  store_.execute(
      "INSERT OR IGNORE INTO tags (id, name, name_key) VALUES ('system:private', 'Private', 'system:private')");
  store_.execute("INSERT INTO tags (id, name, name_key) VALUES ('tag-old', 'Old', 'old')");
  // The link table refers to records by integer key, not by the text id the other helpers use.
  const std::int64_t pk = store_.integer("SELECT path_ref_pk FROM path_references WHERE id = 'r1'");
  store_.execute(
      "INSERT INTO path_reference_tags (path_ref_pk, tag_pk) SELECT ?1, tag_pk FROM tags "
      "WHERE id IN ('system:private', 'tag-old')",
      {pk});

  SyncOrganization org;
  org.tags = std::vector<std::string>{"WORK", "New"};
  apply_ok("r1", org);
  // "WORK" has the name key "work", so it finds the existing tag and keeps its spelling "Work".
  // "New" is created, "Old" is dropped for not being in the list, and the system tag stays
  // although the peer did not send it.
  EXPECT_EQ(tags_of("r1"), "New,Work,system:private");
  EXPECT_EQ(store_.integer("SELECT count(*) FROM tags WHERE name_key = 'work'"), 1);
  EXPECT_EQ(store_.text("SELECT id FROM tags WHERE name_key = 'new'").value_or("").substr(0, 4), "tag_");
  EXPECT_EQ(privacy_calls, 0);
  // The muting must end with the apply, or later private-tag edits would miss their follow-up too.
  EXPECT_FALSE(private_tag_hook_suppressed());

  // An empty list removes the user tags only; an absent list leaves the tags alone.
  org.tags = std::vector<std::string>{};
  apply_ok("r1", org);
  EXPECT_EQ(tags_of("r1"), "system:private");
  SyncOrganization note_only;
  note_only.note = "x";
  apply_ok("r1", note_only);
  EXPECT_EQ(tags_of("r1"), "system:private");
}

TEST_F(ReceivedOrganizationTest, NotesReplaceWhateverIsThereAndAnEmptyNoteClears) {
  SyncOrganization org;
  org.note = "first";
  apply_ok("r1", org);
  org.note = "second";
  apply_ok("r1", org);
  EXPECT_EQ(note_of("r1"), "second");
  org.note = "";
  apply_ok("r1", org);
  // Accepts a missing row as well as an empty one; either counts as cleared.
  EXPECT_EQ(note_of("r1").value_or(""), "");
}

TEST_F(ReceivedOrganizationTest, FavouritesPinOnlyAFavourite) {
  // The favoriteAtMs entry is what makes this record a favourite. r1 lacks it, so the same pin is
  // passed over there without an error.
  store_.insert_path_reference("fav", R"({"favoriteAtMs":10})");
  SyncOrganization org;
  org.pins = SyncPins{false, true, false};
  apply_ok("r1", org);
  apply_ok("fav", org);
  EXPECT_FALSE(pinned("r1", "path_reference_favorite_pins"));
  EXPECT_TRUE(pinned("fav", "path_reference_favorite_pins"));

  org.pins = SyncPins{false, false, false};
  apply_ok("fav", org);
  EXPECT_FALSE(pinned("fav", "path_reference_favorite_pins"));
}

TEST_F(ReceivedOrganizationTest, ReportsWhetherTheOrganisationChanged) {
  SyncOrganization org;
  org.note = "same";
  org.tags = std::vector<std::string>{"A"};
  auto first = apply("r1", org);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(*first);  // no local state: always a change

  RecordOrganizationPart local;
  local.note = "same";
  local.tags = {"A"};
  // The same state serves as local and base, so no part counts as changed here. The false result
  // comes from received values that equal the stored ones, not from parts being skipped.
  auto again = apply("r1", org, local, local);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(*again);

  auto none = apply("r1", std::nullopt, local, local);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ReceivedOrganizationTest, RefusedOrganisationsChangeNothing) {
  SyncOrganization blank_group;
  blank_group.note = "never written";
  // A name of nothing but spaces is refused. The valid note in the same organisation must not be
  // written either: it is all or nothing.
  blank_group.group = GroupChange{sync_group(kGroupKey, "   ")};
  auto refused = apply("r1", blank_group);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "数据格式错误：SYNC_INVALID_DATA");
  EXPECT_EQ(note_of("r1"), std::nullopt);

  SyncOrganization bad_tag;
  // A control character inside the name makes the tag invalid.
  bad_tag.tags = std::vector<std::string>{"a\x01"};
  EXPECT_FALSE(apply("r1", bad_tag));
  EXPECT_EQ(tags_of("r1"), "");
}

TEST_F(ReceivedOrganizationTest, CollectedMarkIsSetOnlyWhenCollected) {
  auto mark = [&](const std::string& id, bool collected) {
    auto r = store_.in_transaction(
        [&](db::Connection& conn) { return mark_lan_clipboard_collected(conn, RecordKind::PathRef, id, collected); });
    ASSERT_TRUE(r) << r.error().display();
  };
  // An uncollected record gets no key at all, not a false one, so its JSON stays "{}". Marking r2
  // twice must give the same JSON as marking it once.
  mark("r1", false);
  mark("r2", true);
  mark("r2", true);
  EXPECT_EQ(store_.text("SELECT unknown_json FROM path_references WHERE id = 'r1'"), "{}");
  EXPECT_EQ(store_.text("SELECT unknown_json FROM path_references WHERE id = 'r2'"),
            R"({"lanSyncClipboardCollected":true})");
}

class ReceivedTransferGroupTest : public ReceivedOrganizationTest {
 protected:
  // The defaults make a change that can be placed: a creation, a "dev:transfer-" key and a group
  // of three. A test then spoils one property at a time.
  SyncChange transfer_change(std::string key, std::uint64_t position, std::string name = "Batch") {
    SyncChange change;
    change.key = std::move(key);
    change.record_kind = SyncRecordKind::PathFile;
    change.created = true;
    TransferGroup group;
    group.id = "g1";
    group.source_id = "src";
    group.name = std::move(name);
    group.position = position;
    group.count = 3;
    change.group = group;
    return change;
  }
  Result<Unit, StorageError> place(const SyncChange& change, const std::string& id) {
    return store_.in_transaction(
        [&](db::Connection& conn) { return apply_received_transfer_group(conn, change, RecordKind::PathRef, id); });
  }
};

TEST_F(ReceivedTransferGroupTest, MembersShareOneGroupThatMustAgree) {
  ASSERT_TRUE(place(transfer_change("dev:transfer-1", 0), "r1"));
  ASSERT_TRUE(place(transfer_change("dev:transfer-2", 1), "r2"));
  // The member's own number plays no part: "dev:transfer-1" and "dev:transfer-2" both reduce to
  // "dev", which is how the members meet. The kind is spelled "PathRef" here, while the derived
  // group ids use "path_ref".
  const std::string group = lan_transfer_group_id("dev:transfer-1", "g1", "src", RecordKind::PathRef);
  EXPECT_EQ(group, "lan-group-" + sha256_hex_of("dev:g1:src:PathRef"));
  EXPECT_EQ(group_of("r1"), group);
  EXPECT_EQ(group_of("r2"), group);
  // Each member stores its own position plus the expected total. The creation time is null, unlike
  // in a synced group.
  EXPECT_EQ(store_.text("SELECT json_extract(unknown_json, '$.recordGroup') FROM path_references WHERE id = 'r1'"),
            R"({"id":")" + group + R"(","name":"Batch","position":0,"createdAtMs":null,"transferCount":3})");

  struct Case {
    const char* name;
    SyncChange change;
    const char* error;
  };
  SyncChange not_created = transfer_change("dev:transfer-3", 2);
  not_created.created = false;
  // Positions 0 and 1 are taken by now, so the rows that are not about the position use the free 2
  // and fail for their own reason alone.
  const Case refused[] = {
      {"position taken", transfer_change("dev:transfer-3", 1), "数据格式错误：SYNC_TRANSFER_CHANGED"},
      {"other name", transfer_change("dev:transfer-3", 2, "Other"), "数据格式错误：SYNC_TRANSFER_CHANGED"},
      {"no creation", not_created, "数据格式错误：SYNC_INVALID_DATA"},
      {"no transfer key", transfer_change("dev:paste-3", 2), "数据格式错误：SYNC_INVALID_DATA"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = place(c.change, "r3");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    // r3 must stay without a group, which also lets every row start from the same state.
    EXPECT_EQ(group_of("r3"), std::nullopt);
  }
  // A record that already has a group is not moved.
  auto again = place(transfer_change("dev:transfer-1", 0), "r1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "数据格式错误：SYNC_TRANSFER_CHANGED");

  // A change without a group is no error: the call succeeds and writes no group, even with the key
  // left empty.
  SyncChange without_group;
  without_group.created = true;
  EXPECT_TRUE(place(without_group, "r3"));
  EXPECT_EQ(group_of("r3"), std::nullopt);
}

}  // namespace
}  // namespace tova::lan_sync
