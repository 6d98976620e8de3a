// The pin-table lookup, the history-scope key condition and the system tag filters: their texts,
// and what they select on a seeded store.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record_pages/seed.h"
#include "records/tags_pins/pin_sql.h"
#include "records/tags_pins/system_tag_filters.h"
#include "storage/schema.h"

namespace tova {
namespace {

using db::SqlValue;
using testing::ImageSeed;
using testing::PasteSeed;
using testing::PathRefSeed;
using testing::SeedStore;

// The builders tested here return SQL fragments, which are checked in two ways: some tests compare
// the exact text, others run the fragment on a seeded store. For the second way, a fragment goes
// into matching(), which puts it in a WHERE clause and returns the selected ids. Builders that
// need values append them to a parameter vector, and the same vector is then bound in that order.
// This helper evens out whitespace where line breaks in the SQL don't matter.
std::string normalized(std::string_view sql) { return normalize_sql_whitespace(sql); }

// The ids of `table` (aliased) whose row satisfies `predicate`, in id order.
std::vector<std::string> matching(SeedStore& store, std::string_view table, std::string_view alias,
                                  const std::string& predicate, const std::vector<SqlValue>& params = {}) {
  auto guard = lock_read_connection(store.storage());
  EXPECT_TRUE(guard.ok());
  // The predicate names its columns through the alias, so a caller must pass the alias it built
  // the predicate with. Ordering by id lets callers compare against a plain sorted list.
  const std::string sql = fmt::format("SELECT {1}.id FROM {0} {1} WHERE {2} ORDER BY {1}.id", table, alias, predicate);
  auto stmt = (**guard).prepare(sql);
  EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error().debug()) << "\n" << sql;
  std::vector<std::string> ids;
  // Returning here after the recorded failure keeps the code below from using a statement that was
  // never prepared.
  if (!stmt.ok()) return ids;
  // Binding follows vector order, so the parameters must line up with the question marks in the
  // predicate.
  EXPECT_TRUE(stmt->bind_all(params).ok());
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error().debug());
    // Ends the loop on a step error as well as after the last row; an error has already been
    // reported by the line above.
    if (!row.ok() || !*row) break;
    ids.push_back(stmt->column_text(0));
  }
  return ids;
}

TEST(PinTableForScope, KnownPairsAndRefusals) {
  struct Case {
    const char* kind;
    const char* scope;
    const char* record_table;
    const char* pin_table;
    const char* key;
  };
  // The names follow no single pattern, so the full table is spelled out: image pins are
  // `history_pins` and `favorite_pins` without a kind prefix, yet `ocr_archive_pins` has one, and
  // path references insert the scope before "pins".
  const Case cases[] = {
      {"ocr", "history", "ocr_records", "history_pins", "record_pk"},
      {"ocr", "archive", "ocr_records", "ocr_archive_pins", "record_pk"},
      {"ocr", "favorites", "ocr_records", "favorite_pins", "record_pk"},
      {"paste", "history", "paste_items", "paste_pins", "item_pk"},
      {"paste", "archive", "paste_items", "paste_archive_pins", "item_pk"},
      {"paste", "favorites", "paste_items", "paste_favorite_pins", "item_pk"},
      {"path_ref", "history", "path_references", "path_reference_pins", "path_ref_pk"},
      {"path_ref", "archive", "path_references", "path_reference_archive_pins", "path_ref_pk"},
      {"path_ref", "favorites", "path_references", "path_reference_favorite_pins", "path_ref_pk"},
  };
  for (const Case& c : cases) {
    auto t = pin_table_for_scope(c.kind, c.scope);
    ASSERT_TRUE(t.ok()) << c.kind << "/" << c.scope;
    EXPECT_EQ(t->record_table, c.record_table);
    EXPECT_EQ(t->pin_table, c.pin_table);
    EXPECT_EQ(t->key_column, c.key);
  }
  // Both words must match exactly: a capital letter, the singular "favorite" as a scope, or a
  // scope-like word in the kind position is refused with the same message.
  const std::pair<const char*, const char*> bad[] = {
      {"ocr", "History"}, {"favorite", "history"}, {"path_ref", "favorite"}, {"", "history"}, {"paste", ""}};
  for (const auto& [kind, scope] : bad) {
    auto t = pin_table_for_scope(kind, scope);
    ASSERT_FALSE(t.ok()) << kind << "/" << scope;
    EXPECT_EQ(t.error().display(), "数据格式错误：未知的置顶类型或范围");
  }
}

TEST(HistoryPinnedKeysSql, TextsPerKind) {
  auto ocr = history_pinned_keys_sql(RecordKind::Ocr, "r");
  ASSERT_TRUE(ocr.ok());
  // UNION ALL may list a key twice when a live record is also pinned, which doesn't matter inside
  // IN. The line break is part of the compared text.
  EXPECT_EQ(*ocr,
            "r.record_pk IN (SELECT record_pk FROM ocr_records WHERE archived_month IS NULL AND deleted_at_ms IS NULL\n"
            "UNION ALL SELECT record_pk FROM history_pins)");
  auto paste = history_pinned_keys_sql(RecordKind::Paste, "p");
  ASSERT_TRUE(paste.ok());
  // Pastes have no deletion condition here, so a constant 1 takes its place and keeps the AND
  // valid. The alias qualifies only the outer column.
  EXPECT_EQ(*paste,
            "p.item_pk IN (SELECT item_pk FROM paste_items WHERE archived_month IS NULL AND 1\n"
            "UNION ALL SELECT item_pk FROM paste_pins)");
  auto path = history_pinned_keys_sql(RecordKind::PathRef, "q");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path,
            "q.path_ref_pk IN (SELECT path_ref_pk FROM path_references WHERE archived_month IS NULL AND 1\n"
            "UNION ALL SELECT path_ref_pk FROM path_reference_pins)");
}

TEST(HistoryPinnedKeysSql, SelectsLiveAndHistoryPinnedRecords) {
  SeedStore store;
  store.add_image({.id = "live"});
  // Archived, so the first half of the condition misses it; the history pin added below brings it
  // back.
  const auto pinned_archived = store.add_image({.id = "pinned-archived", .archived_month = "2024-01"});
  store.add_image({.id = "archived", .archived_month = "2024-01"});
  // Pinned as well, but in the favorites table, which must not bring an archived record into the
  // history scope.
  const auto fav_archived = store.add_image({.id = "fav-pinned-archived", .archived_month = "2024-01"});
  store.add_image({.id = "deleted", .deleted_at_ms = 5});
  store.pin("history_pins", pinned_archived, 1);
  store.pin("favorite_pins", fav_archived, 1);
  auto cond = history_pinned_keys_sql(RecordKind::Ocr, "r");
  ASSERT_TRUE(cond.ok());
  // "live" comes from the unarchived, undeleted half and "pinned-archived" from the pin half. The
  // unpinned archived image, the favorite and the deleted image match neither.
  EXPECT_EQ(matching(store, "ocr_records", "r", *cond), (std::vector<std::string>{"live", "pinned-archived"}));
}

TEST(SystemTagFilterSql, ExamplePredicateAndParameters) {
  // Starts with a value already in the vector, as when the filter joins a larger query, to show
  // that the builder appends and does not clear or prepend.
  std::vector<SqlValue> params{SqlValue(std::int64_t{7})};
  auto sql = system_tag_filter_sql(RecordKind::Ocr, "r", {"system:archive", "A", "system:note", "B"}, params);
  ASSERT_TRUE(sql.has_value());
  // The system tags become separate conditions in selection order, while "A" and "B" are gathered
  // into one IN list at the end, although "A" was selected between the two system tags. The
  // conditions are joined by OR.
  EXPECT_EQ(*sql,
            "(r.archived_month IS NOT NULL OR EXISTS(SELECT 1 FROM record_notes rn WHERE rn.kind='ocr' AND "
            "rn.record_id=r.id AND rn.content<>'') OR r.record_pk IN (SELECT rt.record_pk FROM ocr_record_tags rt "
            "JOIN tags tf ON tf.tag_pk = rt.tag_pk WHERE tf.id IN (?, ?)))");
  // Appended after the caller's values, in selection order.
  EXPECT_EQ(params, (std::vector<SqlValue>{SqlValue(std::int64_t{7}), SqlValue("A"), SqlValue("B")}));
}

TEST(SystemTagFilterSql, ConstantAndEmptyCases) {
  struct Case {
    RecordKind kind;
    std::vector<std::string> ids;
    std::optional<std::string> expected;
  };
  // An empty optional means there is no condition to apply, whereas "(0)" is a condition that
  // matches no row. Mixing them up would turn a filter that should select nothing into one that
  // selects everything. The last case shows that a repeated system tag repeats its condition.
  const Case cases[] = {
      {RecordKind::Ocr, {}, std::nullopt},
      {RecordKind::Ocr, {"system:recollected"}, std::nullopt},
      {RecordKind::Ocr, {"system:paste-versions"}, "(0)"},
      {RecordKind::PathRef, {"system:ai-cleanup"}, "(0)"},
      {RecordKind::PathRef, {"system:paste-versions"}, "(0)"},
      {RecordKind::Paste,
       {"system:archive", "system:archive"},
       "(p.archived_month IS NOT NULL OR p.archived_month IS NOT NULL)"},
  };
  for (const Case& c : cases) {
    std::vector<SqlValue> params;
    const std::string_view alias = c.kind == RecordKind::Ocr ? "r" : "p";
    EXPECT_EQ(system_tag_filter_sql(c.kind, alias, c.ids, params), c.expected);
    // None of these selections contains a stored tag, so no value may be appended.
    EXPECT_TRUE(params.empty());
  }
  // "system:private" and unknown "system:" ids are stored tags; repeats repeat their parameter.
  std::vector<SqlValue> params;
  // Ids that start with "system:" but have no condition of their own go through the tag link
  // table. Repeats are not merged: three ids give three placeholders and three values.
  auto sql =
      system_tag_filter_sql(RecordKind::Paste, "p", {"system:private", "system:other", "system:private"}, params);
  ASSERT_TRUE(sql.has_value());
  EXPECT_EQ(normalized(*sql),
            "(p.item_pk IN (SELECT rt.item_pk FROM paste_item_tags rt JOIN tags tf ON tf.tag_pk = rt.tag_pk WHERE "
            "tf.id IN (?, ?, ?)))");
  EXPECT_EQ(params,
            (std::vector<SqlValue>{SqlValue("system:private"), SqlValue("system:other"), SqlValue("system:private")}));
}

TEST(SystemTagFilterSql, MatchesRecordsOnAStore) {
  SeedStore store;
  const std::string hex(64, 'a');
  store.add_paste({.id = "lan-live-" + hex});
  // One upper-case character among the 64 is enough to miss the LAN form, so this paste must not
  // appear under the transfer tag.
  store.add_paste({.id = "lan-live-" + std::string(63, 'a') + "A"});
  store.add_paste({.id = "lan-paste-" + hex});
  store.add_paste({.id = "plain"});
  const auto versioned = store.add_paste({.id = "versioned"});
  // Has a stored text version just like "versioned", but its image kind keeps it out of the
  // version filter.
  const auto image_versioned = store.add_paste({.id = "image-versioned", .kind = "image"});
  // Carries both LAN flags. The transfer flag takes precedence, so it is listed under transfer and
  // not under sync.
  store.add_paste({.id = "transferred", .unknown_json = R"({"lanTransferReceived":true,"lanSyncReceived":true})"});
  store.add_paste({.id = "collected", .unknown_json = R"({"clipboard_collection":{}})"});
  // The manual flag cancels the collection mark, so only "collected" matches the clipboard tag.
  store.add_paste({.id = "kept", .unknown_json = R"({"clipboard_collection":{},"clipboard_collection_manual":true})"});
  store.exec(
      "INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) VALUES ('v1', ?1, 1, 1, 'x'), "
      "('v2', ?2, 1, 1, 'x')",
      {SqlValue(versioned), SqlValue(image_versioned)});
  // Only state 'suggested' counts, so "plain" matches the cleanup tag and "versioned" with 'kept'
  // doesn't.
  store.exec(
      "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, created_at_ms) "
      "VALUES ('paste', 'plain', 'r', 'c', 'suggested', 1), ('paste', 'versioned', 'r', 'c', 'kept', 1)");
  const auto tag = store.add_tag("user-a", "A");
  store.tag("paste", versioned, tag);

  // Each call starts with an empty parameter vector, because the builder appends to what it gets.
  // If no condition came back, the fallback "0" would select nothing after the failed expectation.
  auto select = [&](std::vector<std::string> ids) {
    std::vector<SqlValue> params;
    auto sql = system_tag_filter_sql(RecordKind::Paste, "p", ids, params);
    EXPECT_TRUE(sql.has_value());
    return matching(store, "paste_items", "p", sql.value_or("0"), params);
  };
  EXPECT_EQ(select({"system:transfer"}), (std::vector<std::string>{"lan-live-" + hex, "transferred"}));
  EXPECT_EQ(select({"system:sync"}), (std::vector<std::string>{"lan-paste-" + hex}));
  EXPECT_EQ(select({"system:paste-versions"}), (std::vector<std::string>{"versioned"}));
  EXPECT_EQ(select({"system:ai-cleanup"}), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(select({"system:clipboard"}), (std::vector<std::string>{"collected"}));
  // A selection of several tags is a union: "versioned" qualifies through the user tag and "plain"
  // through the suggestion, although neither has both.
  EXPECT_EQ(select({"user-a", "system:ai-cleanup"}), (std::vector<std::string>{"plain", "versioned"}));
}

TEST(SystemTagFilterSql, OcrSyncAndGroups) {
  SeedStore store;
  store.add_image({.id = "synced", .unknown_json = R"({"lanSyncReceived":true})"});
  // Digits count as hexadecimal characters, so 64 zeros form a valid LAN id even without any JSON
  // flag.
  store.add_image({.id = "lan-" + std::string(64, '0')});
  store.add_image({.id = "plain"});
  // Belongs to a group only through its JSON, without a membership row, while "member" below has
  // only the row. The group condition has to find both.
  store.add_image({.id = "legacy", .unknown_json = testing::legacy_group_json("imageGroup", "g1")});
  store.add_image({.id = "member"});
  store.add_group("cg", 10);
  store.add_group_member("ocr", "member", "cg");
  EXPECT_EQ(matching(store, "ocr_records", "r", lan_sync_received_sql(RecordKind::Ocr, "r")),
            (std::vector<std::string>{"lan-" + std::string(64, '0'), "synced"}));
  EXPECT_EQ(matching(store, "ocr_records", "r", content_group_member_sql(RecordKind::Ocr, "r")),
            (std::vector<std::string>{"legacy", "member"}));
  // The alias may carry its dot; an empty alias names unqualified columns.
  EXPECT_EQ(content_group_member_sql(RecordKind::Ocr, "r."), content_group_member_sql(RecordKind::Ocr, "r"));
  // With an empty alias the columns are unqualified, so the table name simply serves as its own
  // alias in the query.
  EXPECT_EQ(matching(store, "ocr_records", "ocr_records", content_group_member_sql(RecordKind::Ocr, "")),
            (std::vector<std::string>{"legacy", "member"}));
  // For a record without LAN data the condition may be NULL, and NOT NULL is still NULL, which
  // would drop the row. COALESCE turns it into 0 so that "plain" is kept.
  EXPECT_EQ(matching(store, "ocr_records", "r", "NOT COALESCE((" + lan_received_sql(RecordKind::Ocr, "r") + "), 0)"),
            (std::vector<std::string>{"legacy", "member", "plain"}));
}

TEST(ClipboardCollectedSql, ClipboardMadeIds) {
  SeedStore store;
  // The tail must be three plain decimal numbers. 4294967295 is accepted as the first and
  // 4294967296, one more, is not. A leading zero, a zero in the middle, a plus sign, a missing or
  // fourth part and the file prefix are refused too.
  const std::pair<std::string, bool> ocr_ids[] = {
      {"clipboard-image-12-345-6", true},          {"clipboard-image-4294967295-1-9223372036854775807", true},
      {"clipboard-image-012-345-6", false},        {"clipboard-image-12-0-6", false},
      {"clipboard-image-4294967296-345-6", false}, {"clipboard-image-12-345-6-7", false},
      {"clipboard-image-12-345", false},           {"clipboard-image-+12-345-6", false},
      {"clipboard-file-12-345-6", false},
  };
  std::vector<std::string> expected;
  for (const auto& [id, match] : ocr_ids) {
    store.add_image({.id = id});
    if (match) expected.push_back(id);
  }
  // Both its id and its JSON mark point to the clipboard, yet the manual flag overrides them, so
  // it is left out of `expected`.
  store.add_image({.id = "clipboard-image-1-2-3",
                   .unknown_json = R"({"clipboard_collection_manual":true,"clipboard_collection":{}})"});
  // matching() returns ids in id order, so the expected ones have to be sorted the same way.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(matching(store, "ocr_records", "r", clipboard_collected_sql(RecordKind::Ocr, "r")), expected);

  store.add_path_ref({.id = "clipboard-file-1-2-3"});
  // The image prefix is accepted for image records only, so on a path reference this id is a miss.
  store.add_path_ref({.id = "clipboard-image-1-2-3"});
  // Its id has no clipboard form; it matches through the collection mark in its JSON.
  store.add_path_ref({.id = "manual-1", .unknown_json = R"({"clipboard_collection":{}})"});
  EXPECT_EQ(matching(store, "path_references", "p", clipboard_collected_sql(RecordKind::PathRef, "p")),
            (std::vector<std::string>{"clipboard-file-1-2-3", "manual-1"}));
}


// Each system tag on each kind over one seeded variety of records: which rows its predicate
// selects, with near misses of the LAN and clipboard id forms beside the forms themselves.
TEST(SystemTagFilterSql, EachSystemTagOnEachKind) {
  // The three kinds share this store and use the same record ids, such as "plain". The conditions
  // on notes, suggestions and groups must therefore match on kind as well as id, or records of
  // another kind would leak in.
  SeedStore store;
  const std::string hex(64, 'a');
  // The near misses break one rule each: this one keeps the length of 64 but ends in a capital,
  // the next has only lower-case characters but is one short.
  const std::string near_upper = std::string(63, 'a') + "A";
  const std::string near_short(63, 'a');
  struct KindSetup {
    RecordKind kind;
    const char* name;
    const char* table;
    const char* group_marker;
    std::vector<std::string> lan_sync_ids;      // ids LAN sync makes, not live text
    std::vector<std::string> lan_transfer_ids;  // ids that count as transferred
    std::vector<std::string> near_lan_ids;
    std::vector<std::string> clipboard_ids;     // ids the clipboard collection makes
    std::vector<std::string> near_clipboard_ids;
  };
  // The near lists also hold forms that are valid for another kind: "lan-file-" ids are sync ids
  // for path references but must miss on images. Pastes have no clipboard id form, so both
  // prefixes are near misses there.
  const KindSetup kinds[] = {
      {RecordKind::Ocr, "ocr", "ocr_records", "imageGroup", {"lan-" + hex}, {},
       {"lan-" + near_upper, "lan-" + near_short, "lan-file-" + hex},
       {"clipboard-image-1-2-3"}, {"clipboard-image-01-2-3", "clipboard-file-1-2-3"}},
      {RecordKind::Paste, "paste", "paste_items", "recordGroup", {"lan-paste-" + hex}, {"lan-live-" + hex},
       {"lan-paste-" + near_upper, "lan-live-" + near_short, "lan-" + hex},
       {}, {"clipboard-image-1-2-3", "clipboard-file-1-2-3"}},
      {RecordKind::PathRef, "path_ref", "path_references", "recordGroup", {"lan-file-" + hex}, {},
       {"lan-file-" + near_upper, "lan-file-" + near_short, "lan-paste-" + hex},
       {"clipboard-file-1-2-3"}, {"clipboard-file-1-2-0", "clipboard-image-1-2-3"}},
  };
  const auto user = store.add_tag("u1", "user");
  const auto priv = store.add_tag("system:private", "Private");
  store.add_group("cg", 10);

  for (const KindSetup& k : kinds) {
    // Maps each record id of the current kind to its row key. It supplies keys for tags and
    // versions, and later serves as the full id list for the negated check.
    std::map<std::string, std::int64_t> pks;
    auto add = [&](const std::string& id, std::string unknown = "{}", std::optional<std::string> month = {}) {
      if (k.kind == RecordKind::Ocr) {
        pks[id] = store.add_image({.id = id, .archived_month = month, .unknown_json = unknown});
      } else if (k.kind == RecordKind::Paste) {
        pks[id] = store.add_paste({.id = id, .archived_month = month, .unknown_json = unknown});
      } else {
        pks[id] = store.add_path_ref({.id = id, .archived_month = month, .unknown_json = unknown});
      }
    };
    add("plain");
    add("archived", "{}", "2024-01");
    add("noted");
    store.add_note(k.name, "noted", "x");
    add("empty-note");
    store.add_note(k.name, "empty-note", "");
    add("versioned");
    // The version table refers to pastes, so for the other kinds "versioned" stays an ordinary
    // record that no filter may pick up.
    if (k.kind == RecordKind::Paste)
      store.exec("INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) VALUES ('v', ?1, 1, 1, 'x')",
                 {SqlValue(pks["versioned"])});
    add("suggested");
    add("kept-suggestion");
    // Path references get no suggestions, which matches their constant "(0)" condition; their two
    // records act as plain ones.
    if (k.kind != RecordKind::PathRef)
      store.exec("INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, created_at_ms) "
                 "VALUES (?1, 'suggested', 'r', 'c', 'suggested', 1), (?1, 'kept-suggestion', 'r', 'c', 'kept', 1)",
                 {SqlValue(k.name)});
    add("synced", R"({"lanSyncReceived":true})");
    add("transferred", R"({"lanSyncReceived":true,"lanTransferReceived":true})");
    // A present flag is not enough: false does not count as synced, and the number 1 in place of
    // true does not count as transferred.
    add("sync-false", R"({"lanSyncReceived":false,"lanTransferReceived":1})");
    for (const auto* list : {&k.lan_sync_ids, &k.lan_transfer_ids, &k.near_lan_ids, &k.clipboard_ids,
                             &k.near_clipboard_ids})
      for (const std::string& id : *list) add(id);
    add("member");
    store.add_group_member(k.name, "member", "cg");
    add("legacy", testing::legacy_group_json(k.group_marker, "g1"));
    add("collected", R"({"clipboard_collection":{}})");
    add("kept-by-hand", R"({"clipboard_collection":{},"clipboard_collection_manual":true})");
    add("tagged");
    store.tag(k.name, pks["tagged"], user);
    add("private");
    store.tag(k.name, pks["private"], priv);

    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    // The expected lists combine the ids that match by form with the one record that matches by
    // JSON flag. "transferred" has the sync flag too but belongs only in the second list.
    std::vector<std::string> sync = k.lan_sync_ids;
    sync.push_back("synced");
    std::vector<std::string> transfer = k.lan_transfer_ids;
    transfer.push_back("transferred");
    std::vector<std::string> clipboard = k.clipboard_ids;
    clipboard.push_back("collected");
    // Nearly every row names just the records made for that tag, so a condition that is too wide
    // fails on the others. "system:Archive" differs in case only; it is treated as a stored tag
    // id, and no such tag exists.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"system:archive", {"archived"}},
        {"system:note", {"noted"}},
        {"system:paste-versions", k.kind == RecordKind::Paste ? std::vector<std::string>{"versioned"}
                                                              : std::vector<std::string>{}},
        {"system:ai-cleanup", k.kind == RecordKind::PathRef ? std::vector<std::string>{}
                                                            : std::vector<std::string>{"suggested"}},
        {"system:sync", sync},
        {"system:transfer", transfer},
        {"system:group", {"legacy", "member"}},
        {"system:clipboard", clipboard},
        {"system:private", {"private"}},
        {"u1", {"tagged"}},
        {"system:Archive", {}},
    };
    for (const auto& [tag, expected] : cases) {
      SCOPED_TRACE(std::string(k.name) + " " + tag);
      std::vector<SqlValue> params;
      auto sql = system_tag_filter_sql(k.kind, "x", {tag}, params);
      ASSERT_TRUE(sql.has_value());
      // The key column and alias come from the kind and from "x", so the same call works for the
      // three tables.
      EXPECT_EQ(matching(store, k.table, "x", *sql, params), sorted(expected));
    }
    // A negated LAN predicate: NULL comparisons count as "not received".
    std::vector<std::string> rest;
    for (const auto& [id, pk] : pks)
      if (std::find(sync.begin(), sync.end(), id) == sync.end()) rest.push_back(id);
    std::vector<SqlValue> params;
    auto sync_sql = system_tag_filter_sql(k.kind, "x", {"system:sync"}, params);
    ASSERT_TRUE(sync_sql.has_value());
    // Together with the positive case above, this shows that the condition splits the table in
    // two, with no row lost to NULL.
    EXPECT_EQ(matching(store, k.table, "x", "NOT COALESCE((" + *sync_sql + "), 0)"), sorted(rest)) << k.name;
    std::vector<SqlValue> none;
    // A repeated tag that has no condition still yields no filter at all, rather than an empty
    // pair of brackets.
    EXPECT_EQ(system_tag_filter_sql(k.kind, "x", {"system:recollected", "system:recollected"}, none), std::nullopt);
  }
}

}  // namespace
}  // namespace tova
