/*
 * Creates and renames tags, counts their use and finds the tags worth offering as filters. Names
 * pass through normalize_tag_name before a write, and uniqueness is judged on the lower-case key
 * it derives. Stored tags are read through the link tables of each record kind, whereas derived
 * system tags have no links and are evaluated as conditions from system_tag_filter_sql. Statements
 * built here alias the record table as r, which the shared condition helpers rely on. Each load or
 * write runs in one transaction, so its several statements see the same state.
 */
#include "records/tags_pins/tag_catalogue.h"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "core/text_util.h"
#include "records/history/record_services.h"
#include "records/tags_pins/pin_sql.h"
#include "records/tags_pins/system_tag_filters.h"
#include "records/tags_pins/tag_delete.h"
#include "records/tags_pins/tag_edit.h"

namespace tova {

namespace {

// Counted in code points after white space has been folded, not in bytes.
constexpr std::size_t kMaxTagNameScalars = 40;

db::SqlValue text(std::string_view s) { return db::SqlValue(std::string(s)); }

std::uint64_t count_value(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// The kind's live-record condition over the record table aliased r.
std::string live_record_sql(RecordKind kind) {
  // The prefix qualifies only the first name in the condition, so this works for conditions that
  // begin with their one column.
  if (const auto condition = record_kind_live_condition(kind)) return fmt::format("r.{}", *condition);
  return "1 = 1";
}

// The condition of one system tag over r, as the tag filters build it; system tags bind nothing.
std::string system_tag_sql(RecordKind kind, std::string_view tag_id) {
  std::vector<db::SqlValue> unused;
  // An id without a condition, such as system:recollected, becomes "0" and matches no record.
  // Stored tag ids must not come here: their values would be dropped with the vector and leave a
  // placeholder unbound.
  return system_tag_filter_sql(kind, "r", {std::string(tag_id)}, unused).value_or("0");
}

// The first column of every row, in order.
Result<std::vector<std::string>, StorageError> query_text_column(const db::Connection& conn, const std::string& sql) {
  TOVA_TRY(auto stmt, conn.prepare(sql));
  std::vector<std::string> out;
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) return out;
    TOVA_TRY(std::string value, stmt.get_text(0));
    out.push_back(std::move(value));
  }
}

// The type test keeps text or fractional values from counting. An absent field yields NULL, which
// WHERE treats as no match, so no COALESCE is needed here.
constexpr std::string_view kFavoriteSql =
    "json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, '$.favoriteAtMs') > 0";

}  // namespace

// Walks the name once, refusing control characters, trimming both ends and folding inner white
// space, then derives the key. "  Foo   Bar " gives the name "Foo Bar" with 7 scalars and the key
// "foo bar".
Result<NormalizedTagName, StorageError> normalize_tag_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int64_t>(name.size());
  NormalizedTagName out;
  std::size_t scalars = 0;
  bool pending_space = false;
  for (std::int64_t i = 0; i < length;) {
    // U8_NEXT moves i past the whole sequence and sets c negative when it is malformed; start to i
    // is then exactly the character's bytes. Tab and newline are refused below before the white
    // space test could fold them.
    const std::int64_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // Text that is not UTF-8 cannot be a tag name; it is refused like a control character.
    if (c < 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F))
      return err(StorageError::invalid_data("标签名称不能包含控制字符"));
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      // Only remembers the space. Leading white space is dropped because the name is still empty,
      // and trailing white space because no later character writes it out.
      pending_space = !out.name.empty();
      continue;
    }
    if (pending_space) {
      // A run of any length, wide spaces included, becomes one ASCII space, which counts towards
      // the limit.
      out.name.push_back(' ');
      ++scalars;
      pending_space = false;
    }
    out.name.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    ++scalars;
  }
  // A name of nothing but white space ends here with zero scalars. The upper limit also bounds the
  // name to 160 bytes, so the narrowing to 32 bits below loses nothing.
  if (scalars == 0 || scalars > kMaxTagNameScalars)
    return err(StorageError::invalid_data("标签名称必须为 1 至 40 个 Unicode 字符"));

  // ICU functions return at once when handed a failed status, so it has to start as success.
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out.name_key);
  // "" is ICU's root locale: no language-specific rules, the context-sensitive Final_Sigma kept.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(out.name.data(), static_cast<std::int32_t>(out.name.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status))
    return err(StorageError::invalid_data(fmt::format("标签名称无法转换为小写：{}", u_errorName(status))));
  return out;
}

Result<Unit, StorageError> check_tag_name_conflict(const db::Connection& conn, std::string_view name_key,
                                                   std::optional<std::string_view> skip_id) {
  // A null ?2 turns the exclusion off for a new tag. A rename passes its own id, so changing only
  // the case, "foo" to "Foo", does not collide with itself.
  TOVA_TRY(auto conflict, conn.query_optional<std::string>(
                              "SELECT id FROM tags WHERE name_key = ?1 AND (?2 IS NULL OR id <> ?2)",
                              {text(name_key), skip_id ? text(*skip_id) : db::SqlValue(nullptr)},
                              [](const db::Statement& s) { return s.get_text(0); }));
  if (conflict)
    return err(StorageError::invalid_data(fmt::format("标签名称已存在（冲突标签 ID：{}）", *conflict)));
  return Unit{};
}

Result<TagDto, StorageError> load_tag_dto(const db::Connection& conn, std::string_view tag_id) {
  // Adds up the link rows of the three kinds without looking at the records, so a soft-deleted
  // image still counts here, unlike in load_tag_usage_summary.
  TOVA_TRY(auto tag, conn.query_optional<TagDto>(
                         "SELECT t.id, t.name, t.row_version, "
                         "(SELECT count(*) FROM ocr_record_tags WHERE tag_pk = t.tag_pk) + "
                         "(SELECT count(*) FROM paste_item_tags WHERE tag_pk = t.tag_pk) + "
                         "(SELECT count(*) FROM path_reference_tags WHERE tag_pk = t.tag_pk) "
                         "FROM tags t WHERE t.id = ?1",
                         {text(tag_id)}, [](const db::Statement& s) -> Result<TagDto, StorageError> {
                           TagDto dto;
                           TOVA_TRY(dto.id, s.get_text(0));
                           TOVA_TRY(dto.name, s.get_text(1));
                           TOVA_TRY(dto.row_version, s.get_i64(2));
                           TOVA_TRY(const std::int64_t usage, s.get_i64(3));
                           dto.usage_count = std::max<std::int64_t>(usage, 0);
                           return dto;
                         }));
  if (!tag) return err(StorageError::not_found("标签", std::string(tag_id)));
  return std::move(*tag);
}

Result<TagDto, StorageError> insert_tag(Storage& storage, std::string_view name) {
  TOVA_TRY(const NormalizedTagName normalized, normalize_tag_name(name));
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<TagDto, StorageError> {
    // Checked inside the write transaction, so that no other writer can take the key between the
    // test and the insert.
    TOVA_CHECK(check_tag_name_conflict(conn, normalized.name_key, std::nullopt));
    // Sixteen random bytes in hex give "tag_" followed by 32 lower-case digits.
    TOVA_TRY(const std::string id, conn.query_text("SELECT 'tag_' || lower(hex(randomblob(16)))"));
    // row_version is left to the table's default, which is why the tag is read back instead of
    // being assembled from the values at hand.
    TOVA_CHECK(conn.execute("INSERT INTO tags (id, name, name_key) VALUES (?1, ?2, ?3)",
                            {text(id), text(normalized.name), text(normalized.name_key)}));
    return load_tag_dto(conn, id);
  });
}

Result<TagDto, StorageError> rename_tag_tx(Storage& storage, std::string_view tag_id,
                                           std::int64_t expected_row_version, std::string_view name) {
  // These tests need no database, so a malformed request is refused before a write transaction
  // starts.
  if (trim_white_space(tag_id).empty()) return err(StorageError::invalid_data("标签 ID 不能为空"));
  TOVA_CHECK(check_tag_writable(tag_id));
  if (expected_row_version < 1) return err(StorageError::invalid_data("标签 expectedRowVersion 必须为正整数"));
  TOVA_TRY(const NormalizedTagName normalized, normalize_tag_name(name));
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<TagDto, StorageError> {
    TOVA_TRY(const std::int64_t stored, load_tag_row_version(conn, tag_id));
    // If the caller read version 3 and another rename has since made it 4, the update is refused
    // and the error carries both numbers.
    if (stored != expected_row_version)
      return err(StorageError(StorageError::Conflict{"标签", std::string(tag_id), expected_row_version, stored}));
    TOVA_CHECK(check_tag_name_conflict(conn, normalized.name_key, tag_id));
    // The version climbs even when the name stays the same, so a caller still holding the old
    // number gets a conflict next time.
    TOVA_CHECK(conn.execute("UPDATE tags SET name = ?1, name_key = ?2, row_version = row_version + 1 WHERE id = ?3",
                            {text(normalized.name), text(normalized.name_key), text(tag_id)}));
    return load_tag_dto(conn, tag_id);
  });
}

const json::Record<TagKindCounts>& describe(json::Tag<TagKindCounts>) {
  using T = TagKindCounts;
  static const auto& r = json::describe_record<T>("TagKindCounts", [](auto& r) {
    r.field("ocr", &T::ocr).required();
    r.field("paste", &T::paste).required();
    r.field("path_ref", &T::path_ref).required();
  });
  return r;
}

Result<TagUsageSummary, StorageError> load_tag_usage_summary(Storage& storage) {
  return run_read_transaction(storage, [](db::Connection& conn) -> Result<TagUsageSummary, StorageError> {
    TagUsageSummary summary;
    TOVA_TRY(const std::vector<std::string> stored, query_text_column(conn, "SELECT id FROM tags"));
    // Entries are created up front so that tags without any use still appear in the answer.
    for (const std::string& id : stored) summary.try_emplace(id);
    for (const std::string_view id : kSystemTagIds) summary.try_emplace(std::string(id));

    for (const RecordKind kind : kAllRecordKinds) {
      // Picks the counter of the current kind, letting both queries below store their result in
      // the same way.
      const auto slot = [kind](TagKindCounts& counts) -> std::uint64_t& {
        switch (kind) {
          case RecordKind::Ocr:
            return counts.ocr;
          case RecordKind::Paste:
            return counts.paste;
          case RecordKind::PathRef:
            break;
        }
        return counts.path_ref;
      };
      const RecordKindFacts& t = record_kind_facts(kind);
      const std::string live = live_record_sql(kind);
      {
        // One grouped pass over the links of live records. Tags it does not return keep their
        // entry from above.
        TOVA_TRY(auto stmt, conn.prepare(fmt::format(
                                "SELECT t.id, count(*) FROM {0} r JOIN {1} rt ON rt.{2} = r.{2} JOIN tags t ON "
                                "t.tag_pk = rt.tag_pk WHERE {3} GROUP BY t.tag_pk",
                                t.table, t.tag_table, t.key_column, live)));
        for (;;) {
          TOVA_TRY(const bool row, stmt.step());
          if (!row) break;
          TOVA_TRY(std::string id, stmt.get_text(0));
          TOVA_TRY(const std::int64_t n, stmt.get_i64(1));
          slot(summary[std::move(id)]) = count_value(n);
        }
      }
      for (const std::string_view id : kSystemTagIds) {
        // The private tag is linked like a user tag, so the grouped query has already counted it.
        if (id == kPrivateTagId) continue;
        TOVA_TRY(const std::int64_t n, conn.query_i64(fmt::format("SELECT count(*) FROM {} r WHERE {} AND {}", t.table,
                                                                  live, system_tag_sql(kind, id))));
        slot(summary[std::string(id)]) = count_value(n);
      }
    }
    return summary;
  });
}

const json::Enum<TagFilterScope>& describe(json::Tag<TagFilterScope>) {
  static const auto& e = json::describe_enum<TagFilterScope>({{"active", TagFilterScope::Active},
                                                              {"all", TagFilterScope::All},
                                                              {"favorites", TagFilterScope::Favorites},
                                                              {"active_favorites", TagFilterScope::ActiveFavorites},
                                                              {"archive", TagFilterScope::Archive}});
  return e;
}

Result<std::vector<std::string>, StorageError> load_available_filter_tags(Storage& storage, RecordKind kind,
                                                                          TagFilterScope scope) {
  // The live condition always comes first. It keeps where from being empty and shuts out
  // soft-deleted images that the history condition would admit through their pins.
  std::vector<std::string> conditions{live_record_sql(kind)};
  // Active is wider than "not archived": archived records pinned in history belong to it too.
  if (scope == TagFilterScope::Active || scope == TagFilterScope::ActiveFavorites) {
    TOVA_TRY(std::string active, history_pinned_keys_sql(kind, "r"));
    conditions.push_back(std::move(active));
  }
  if (scope == TagFilterScope::Favorites || scope == TagFilterScope::ActiveFavorites)
    conditions.emplace_back(kFavoriteSql);
  if (scope == TagFilterScope::Archive) conditions.push_back(archive_tag_sql("r"));
  std::string where;
  // Parts are joined without parentheses, so a part containing a top-level OR has to bring its
  // own.
  for (const std::string& c : conditions) where.append(where.empty() ? "" : " AND ").append(c);

  // The derived tags in the order the filter bar offers them.
  static constexpr std::string_view kDerived[] = {"system:archive", "system:paste-versions", "system:note",
                                                  "system:ai-cleanup", "system:sync", "system:transfer",
                                                  "system:group", "system:clipboard"};
  const RecordKindFacts& t = record_kind_facts(kind);
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<std::vector<std::string>, StorageError> {
    // Stored tags lead the result in id order, one entry per tag however many records carry it;
    // derived tags follow in the order of kDerived.
    TOVA_TRY(std::vector<std::string> out,
             query_text_column(conn, fmt::format("SELECT DISTINCT t.id FROM {0} r JOIN {1} rt ON rt.{2} = r.{2} "
                                                 "JOIN tags t ON t.tag_pk = rt.tag_pk WHERE {3} ORDER BY t.id",
                                                 t.table, t.tag_table, t.key_column, where)));
    for (const std::string_view id : kDerived) {
      // EXISTS stops at the first matching record, which is enough because only the presence of a
      // tag matters here.
      TOVA_TRY(const std::int64_t found,
               conn.query_i64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} r WHERE {} AND ({}))", t.table, where,
                                          system_tag_sql(kind, id))));
      if (found != 0) out.emplace_back(id);
    }
    return out;
  });
}

Result<std::map<std::string, std::vector<std::string>>, StorageError> load_records_tag_ids(
    Storage& storage, RecordKind kind, const std::vector<std::string>& record_ids) {
  using Answer = std::map<std::string, std::vector<std::string>>;
  TOVA_TRY(const std::vector<std::string> ids, normalize_record_ids(record_ids));
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<Answer, StorageError> {
    Answer out;
    for (const std::string& id : ids) {
      // Called for its failure alone: the value is dropped, and an error for one record ends the
      // whole request.
      TOVA_CHECK(load_record_tag_ids(conn, kind, id));
      // Indexing creates the entry, so a record without tags is answered with an empty list. The
      // map is sorted by record id, not by request order.
      TOVA_TRY(out[id], record_tag_ids(conn, kind, id));
    }
    return out;
  });
}

}  // namespace tova
