/*
 * Changes which tags records carry, either by replacing one record's whole list or by adding or
 * removing tags across a batch. Id lists are normalised, ids are resolved to primary keys, link
 * rows are written, and the record's tags are read back for the reply. Derived system tags
 * describe a record's state and never become link rows. The private tag gets its row on first use,
 * and its state before and after goes to a process-wide hook. `apply_record_tag_edit` opens no
 * transaction, so its caller must hold one; the batch function opens its own.
 */
#include "records/tags_pins/tag_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/text_util.h"
#include "records/history/record_services.h"
#include "records/tags_pins/system_tag_filters.h"
#include "records/tags_pins/tag_lookups.h"

namespace tova {

namespace {

constexpr std::size_t kMaxBatchRecords = 200;

// The derived system tags in the order they are checked: the refusal of each in a list of tag ids
// to add, the refusal of each kept for a record whose state lacks it, and that state as a condition
// over the record table aliased r.
struct DerivedTag {
  std::string_view id;
  std::string_view refused_to_add;
  std::string_view refused_to_keep;
  std::string (*condition)(RecordKind);
};
// Order decides the message when several apply: a list to add with both system:note and
// system:archive is refused with the archive text.
constexpr DerivedTag kDerivedTags[] = {
    {"system:archive", "Archive is a read-only system tag", "Archive is a read-only system tag",
     [](RecordKind) { return archive_tag_sql("r"); }},
    {"system:paste-versions", "Version history is a read-only system tag", "Version history is a read-only system tag",
     [](RecordKind kind) { return paste_versions_tag_sql(kind, "r"); }},
    {"system:note", "Notes require the dedicated note editor", "Notes require the dedicated note editor",
     [](RecordKind kind) { return note_tag_sql(kind, "r"); }},
    {"system:ai-cleanup",
     "AI cleanup suggestions require the dedicated AI tool; local users may "
     "keep the record or undo the operation",
     "Only the dedicated AI tool can add cleanup suggestions",
     [](RecordKind kind) { return ai_cleanup_suggested_sql(kind, "r"); }},
};

bool is_derived_tag(std::string_view id) {
  return std::any_of(std::begin(kDerivedTags), std::end(kDerivedTags), [&](const DerivedTag& d) { return d.id == id; });
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
// The reference is unguarded; callers must hold `hook_mutex` while they read or assign through it.
PrivateTagChange& private_tag_hook() {
  static PrivateTagChange hook;
  return hook;
}

db::SqlValue sql_text(std::string_view s) { return db::SqlValue(std::string(s)); }

Result<std::set<std::int64_t>, StorageError> linked_tag_pks(const db::Connection& conn, RecordKind kind,
                                                            std::int64_t record_pk) {
  TOVA_TRY(auto stmt, conn.prepare(fmt::format("SELECT tag_pk FROM {} WHERE {}=?1", record_kind_tag_table(kind),
                                               record_kind_key_column(kind))));
  TOVA_CHECK(stmt.bind(1, record_pk));
  std::set<std::int64_t> out;
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(const std::int64_t pk, stmt.get_i64(0));
    out.insert(pk);
  }
  return out;
}

}  // namespace

const json::Record<RecordTagIds>& describe(json::Tag<RecordTagIds>) {
  using T = RecordTagIds;
  static const auto& r = json::describe_record<T>("RecordTagIds", [](auto& r) {
    r.field("id", &T::id).required();
    r.field("tagIds", &T::tag_ids).required();
  });
  return r;
}

// Rejects derived tags before looking at anything else, so a list holding both a blank id and
// system:note reports the note. Duplicates go and the first position stays: {"b", "a", "b"} gives
// {"b", "a"}.
Result<std::vector<std::string>, StorageError> normalize_tag_ids(const std::vector<std::string>& tag_ids) {
  for (const DerivedTag& d : kDerivedTags)
    if (contains(tag_ids, d.id)) return err(StorageError::invalid_data(std::string(d.refused_to_add)));
  std::vector<std::string> out;
  for (const std::string& id : tag_ids) {
    if (trim_white_space(id).empty()) return err(StorageError::invalid_data("标签 ID 不能为空"));
    if (!contains(out, id)) out.push_back(id);
  }
  return out;
}

Result<std::vector<std::string>, StorageError> normalize_record_ids(const std::vector<std::string>& record_ids) {
  // The raw count is limited, duplicates included: 201 copies of one id are refused, although they
  // would shrink to one.
  if (record_ids.size() > kMaxBatchRecords)
    return err(StorageError::invalid_data(fmt::format("单次最多处理 {} 个{}", kMaxBatchRecords, "记录")));
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& id : record_ids) {
    if (trim_white_space(id).empty()) return err(StorageError::invalid_data("记录 ID 不能为空"));
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

Result<std::int64_t, StorageError> record_pk_by_id(const db::Connection& conn, RecordKind kind,
                                                   std::string_view record_id) {
  TOVA_TRY(auto pk,
           conn.query_optional<std::int64_t>(
               fmt::format("SELECT {} FROM {} WHERE id = ?1", record_kind_key_column(kind), record_kind_table(kind)),
               {sql_text(record_id)}, [](const db::Statement& s) { return s.get_i64(0); }));
  if (!pk) return err(StorageError::not_found(std::string(record_kind_label(kind)), std::string(record_id)));
  return *pk;
}

// Keeps the order of `tag_ids` but may return fewer pairs: without `create_private`, a private tag
// that has no row yet is left out, as there is nothing to unlink. Any other unknown id is an
// error.
Result<std::vector<std::pair<std::string, std::int64_t>>, StorageError> resolve_tag_pks(
    const db::Connection& conn, const std::vector<std::string>& tag_ids, bool create_private) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const std::string& id : tag_ids) {
    const bool is_private = id == kPrivateTagId;
    // The insert leaves an existing row alone, so it can run each time; the SELECT below then
    // finds the key of the new or the old row.
    if (is_private && create_private) {
      // The key starts with U+001F so that no tag name of the user can ever take it.
      TOVA_CHECK(
          conn.execute("INSERT INTO tags (id, name, name_key) VALUES (?1, ?2, ?3) ON "
                       "CONFLICT(id) DO NOTHING",
                       {sql_text(kPrivateTagId), sql_text("Private"), sql_text("\x1Fsystem:private")}));
    }
    TOVA_TRY(auto pk, conn.query_optional<std::int64_t>("SELECT tag_pk FROM tags WHERE id = ?1", {sql_text(id)},
                                                        [](const db::Statement& s) { return s.get_i64(0); }));
    if (pk) {
      out.emplace_back(id, *pk);
    } else if (!is_private) {
      return err(StorageError::not_found("标签", id));
    }
  }
  return out;
}

Result<Unit, StorageError> mark_tag_for_lan_sync(const db::Connection& conn, RecordKind kind,
                                                 std::string_view record_id, std::int64_t tag_pk) {
  TOVA_TRY(auto stmt, conn.prepare("SELECT id,name_key FROM tags WHERE tag_pk=?1"));
  TOVA_CHECK(stmt.bind(1, tag_pk));
  TOVA_TRY(const bool row, stmt.step());
  if (!row) return err(SqliteError::no_rows());
  TOVA_TRY(const std::string id, stmt.get_text(0));
  TOVA_TRY(const std::string name_key, stmt.get_text(1));
  // System tags produce no intent. A user tag is identified by its name key, not by its id: the
  // key "work" yields "tag:work".
  if (id.starts_with("system:")) return Unit{};
  return note_lan_mark_intent(conn, kind, record_id, "tag:" + name_key);
}

void set_private_tag_change_hook(PrivateTagChange hook) {
  std::lock_guard lock(hook_mutex());
  private_tag_hook() = std::move(hook);
}

// Per thread, so suppression set through the reference on one thread leaves edits on others
// untouched. It skips the hook, not the link rows.
bool& private_tag_hook_suppressed() {
  thread_local bool suppressed = false;
  return suppressed;
}

Result<Unit, StorageError> apply_private_tag_change(const db::Connection& conn, RecordKind kind,
                                                    std::string_view record_id, bool had, bool has) {
  if (private_tag_hook_suppressed()) return Unit{};
  PrivateTagChange hook;
  {
    // The hook is copied under the lock and called after its release; otherwise a hook that
    // installed another hook would deadlock on this non-recursive mutex.
    std::lock_guard lock(hook_mutex());
    hook = private_tag_hook();
  }
  if (!hook) return Unit{};
  return hook(conn, kind, record_id, had, has);
}

namespace tags_pins {

// Makes the record's stored tags equal to `tag_ids` by writing just the difference. With links {1,
// 2} and wanted {2, 3}, it deletes 1, inserts 3 and leaves the row for 2 alone. An empty list
// therefore removes all stored links.
Result<RecordTagIds, StorageError> apply_record_tag_edit(const db::Connection& conn, RecordKind kind,
                                                         std::string_view record_id,
                                                         const std::vector<std::string>& tag_ids) {
  if (trim_white_space(record_id).empty())
    return err(StorageError::invalid_data(fmt::format("{} ID 不能为空", record_kind_label(kind))));

  // Derived tags follow the record's state: kept only while the state has them, never stored.
  for (const DerivedTag& d : kDerivedTags) {
    if (!contains(tag_ids, d.id)) continue;
    // A missing record gives 0 as well, so with a derived tag in the list it is refused here,
    // before `record_pk_by_id` can report it as not found.
    TOVA_TRY(const std::int64_t holds,
             conn.query_i64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} r WHERE r.id=?1 AND {})",
                                        record_kind_table(kind), d.condition(kind)),
                            {sql_text(record_id)}));
    if (holds == 0) return err(StorageError::invalid_data(std::string(d.refused_to_keep)));
  }
  // Derived ids have to go before `normalize_tag_ids`, which would refuse them even though the
  // record holds them.
  std::vector<std::string> stored;
  for (const std::string& id : tag_ids)
    if (!is_derived_tag(id)) stored.push_back(id);
  TOVA_TRY(const std::vector<std::string> wanted_ids, normalize_tag_ids(stored));

  TOVA_TRY(const std::int64_t record_pk, record_pk_by_id(conn, kind, record_id));
  TOVA_TRY(const auto resolved, resolve_tag_pks(conn, wanted_ids, true));
  std::set<std::int64_t> wanted;
  for (const auto& [id, pk] : resolved) wanted.insert(pk);
  TOVA_TRY(const std::set<std::int64_t> current, linked_tag_pks(conn, kind, record_pk));
  // Has to be read before the link rows change, or `had_private` would show the new state.
  TOVA_TRY(const std::vector<std::string> before, record_tag_ids(conn, kind, record_id));
  const bool had_private = contains(before, kPrivateTagId);

  const std::string_view link = record_kind_tag_table(kind);
  const std::string_view key = record_kind_key_column(kind);
  for (const std::int64_t tag_pk : current) {
    if (wanted.count(tag_pk)) continue;
    TOVA_CHECK(conn.execute(fmt::format("DELETE FROM {} WHERE {}=?1 AND tag_pk=?2", link, key),
                            {db::SqlValue(record_pk), db::SqlValue(tag_pk)}));
  }
  for (const std::int64_t tag_pk : wanted) {
    if (current.count(tag_pk)) continue;
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO {} ({}, tag_pk) VALUES (?1, ?2)", link, key),
                            {db::SqlValue(record_pk), db::SqlValue(tag_pk)}));
    if (lan_mark_intent_flag()) TOVA_CHECK(mark_tag_for_lan_sync(conn, kind, record_id, tag_pk));
  }

  // Called even when both flags are equal, so a hook interested in changes must compare them. It
  // runs before `after` is read, so the reply reflects tag links it alters.
  TOVA_CHECK(apply_private_tag_change(conn, kind, record_id, had_private, contains(wanted_ids, kPrivateTagId)));
  TOVA_TRY(std::vector<std::string> after, record_tag_ids(conn, kind, record_id));
  return RecordTagIds{std::string(record_id), std::move(after)};
}

}  // namespace tags_pins

void install_record_tag_edit_hook() {
  set_record_tag_edit_hook([](const db::Connection& conn, RecordKind kind, std::string_view record_id,
                              const std::vector<std::string>& tag_ids) -> Result<Unit, StorageError> {
    // The hook returns no tag ids, so they are dropped and just an error is passed on.
    TOVA_CHECK(tags_pins::apply_record_tag_edit(conn, kind, record_id, tag_ids));
    return Unit{};
  });
}

Result<std::vector<RecordTagIds>, StorageError> apply_records_tag_mutation(Storage& storage, RecordKind kind,
                                                                           const std::vector<std::string>& record_ids,
                                                                           const std::vector<std::string>& tag_ids,
                                                                           bool remove) {
  TOVA_TRY(const std::vector<std::string> records, normalize_record_ids(record_ids));
  TOVA_TRY(const std::vector<std::string> tags, normalize_tag_ids(tag_ids));
  // Comes after both normalisations, so a bad tag id is reported even with no records, and the
  // writer is not taken for nothing.
  if (records.empty()) return std::vector<RecordTagIds>{};
  const bool names_private = contains(tags, kPrivateTagId);

  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<std::vector<RecordTagIds>, StorageError> {
    // Adding may create the private tag's row; removing must not create one just to delete links
    // to it.
    TOVA_TRY(const auto resolved, resolve_tag_pks(conn, tags, !remove));
    const std::string_view link = record_kind_tag_table(kind);
    const std::string_view key = record_kind_key_column(kind);
    const std::string change_sql =
        remove ? fmt::format("DELETE FROM {} WHERE {}=?1 AND tag_pk=?2", link, key)
               : fmt::format("INSERT OR IGNORE INTO {} ({}, tag_pk) VALUES (?1, ?2)", link, key);
    std::vector<RecordTagIds> out;
    out.reserve(records.size());
    for (const std::string& record_id : records) {
      // An unknown record ends the whole batch with an error. With an empty tag list the records
      // are still looked up, and the reply shows their current tags.
      TOVA_TRY(const std::int64_t record_pk, record_pk_by_id(conn, kind, record_id));
      TOVA_TRY(const std::vector<std::string> before, record_tag_ids(conn, kind, record_id));
      for (const auto& [tag_id, tag_pk] : resolved) {
        // OR IGNORE lets an add pass over a link the record already has; nothing has changed then,
        // so no intent is noted.
        TOVA_TRY(const std::int64_t changed, conn.execute(change_sql, {db::SqlValue(record_pk), db::SqlValue(tag_pk)}));
        if (!remove && changed > 0 && lan_mark_intent_flag())
          TOVA_CHECK(mark_tag_for_lan_sync(conn, kind, record_id, tag_pk));
      }
      TOVA_TRY(std::vector<std::string> after, record_tag_ids(conn, kind, record_id));
      // Tests the requested list, not `resolved`, so the hook is also called for a removal when
      // the private tag has no row.
      if (names_private)
        TOVA_CHECK(apply_private_tag_change(conn, kind, record_id, contains(before, kPrivateTagId),
                                            contains(after, kPrivateTagId)));
      out.push_back(RecordTagIds{record_id, std::move(after)});
    }
    return out;
  });
}

}  // namespace tova
