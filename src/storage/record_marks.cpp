/*
 * Builds SQL text that tells which system tags a record carries; nothing here runs a query. Small
 * conditions on the id, on unknown_json and on linked tables nest into larger ones: sync is the
 * general LAN test minus the transfer test, and record_marks_sql joins several of them into one
 * bit mask. Aliases go into the text as they are, so an alias must be a fixed name. The two mask
 * builders check that unknown_json is valid JSON before they let a condition read it.
 */
#include "storage/record_marks.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tova {

namespace {

// Ids minted by LAN sync: a prefix and exactly 64 lower-case hex digits.
std::vector<std::string_view> lan_prefixes(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return {"lan-"};
    case RecordKind::Paste:
      return {"lan-paste-", "lan-live-"};
    case RecordKind::PathRef:
      return {"lan-file-"};
  }
  // A value outside the enum has no prefixes, so lan_received_sql then tests the flags alone.
  return {};
}

// For "lan-live-" the prefix has 9 characters, so the id must be 73 long with hex digits from
// character 10 on. The length test is needed because NOT GLOB also holds for an empty or short
// rest.
std::string lan_id_sql(std::string_view alias, std::string_view prefix) {
  const std::size_t plen = prefix.size();
  return fmt::format(
      "(length({0}.id) = {1} AND substr({0}.id, 1, {2}) = '{3}' AND substr({0}.id, {4}) NOT GLOB "
      "'*[^0-9a-f]*')",
      alias, plen + 64, plen, prefix, plen + 1);
}

// json_type gives NULL for an absent flag. COALESCE turns that into 0, because
// lan_sync_received_sql negates this test and NOT NULL is NULL, which would lose the sync mark.
std::string transfer_flag_sql(std::string_view alias) {
  return fmt::format("COALESCE(json_type({}.unknown_json, '$.lanTransferReceived') = 'true', 0)", alias);
}

// Only canonical decimals survive the cast to INTEGER and back: "007" becomes "7" and "12a"
// becomes "12", so both differ from the input and fail.
std::string positive_int_test(const std::string& x, std::string_view max) {
  return fmt::format("(CAST({0} AS INTEGER) BETWEEN 1 AND {1} AND CAST(CAST({0} AS INTEGER) AS TEXT) = {0})", x, max);
}

}  // namespace

std::string note_tag_sql(RecordKind kind, std::string_view alias) {
  return fmt::format(
      "EXISTS(SELECT 1 FROM record_notes rn WHERE rn.kind='{}' AND rn.record_id={}.id AND "
      "rn.content<>'')",
      record_kind_name(kind), alias);
}

std::string archive_tag_sql(std::string_view alias) { return fmt::format("{}.archived_month IS NOT NULL", alias); }

std::string paste_versions_tag_sql(RecordKind kind, std::string_view alias) {
  if (kind != RecordKind::Paste) return "0";
  return fmt::format("({0}.kind='text' AND EXISTS(SELECT 1 FROM paste_text_versions pv WHERE pv.item_pk={0}.item_pk))",
                     alias);
}

std::string ai_cleanup_suggested_sql(RecordKind kind, std::string_view alias) {
  if (kind == RecordKind::PathRef) return "0";
  return fmt::format(
      "EXISTS(SELECT 1 FROM ai_cleanup_suggestions ac WHERE ac.kind='{}' AND ac.record_id={}.id AND "
      "ac.state='suggested')",
      record_kind_name(kind), alias);
}

std::string lan_transfer_received_sql(RecordKind kind, std::string_view alias) {
  std::string transfer = transfer_flag_sql(alias);
  if (kind != RecordKind::Paste) return transfer;
  // A live text counts as a transfer by its id alone, which also keeps it out of the sync tag.
  return fmt::format("({} OR {})", transfer, lan_id_sql(alias, "lan-live-"));
}

std::string lan_received_sql(RecordKind kind, std::string_view alias) {
  std::string sql = fmt::format("(json_type({}.unknown_json, '$.lanSyncReceived') = 'true' OR {}", alias,
                                lan_transfer_received_sql(kind, alias));
  for (const std::string_view prefix : lan_prefixes(kind)) {
    sql.append(" OR ").append(lan_id_sql(alias, prefix));
  }
  sql.append(")");
  return sql;
}

std::string lan_sync_received_sql(RecordKind kind, std::string_view alias) {
  return fmt::format("({} AND NOT {})", lan_received_sql(kind, alias), lan_transfer_received_sql(kind, alias));
}

std::string content_group_key_sql(RecordKind kind, std::string_view alias) {
  const RecordKindFacts& t = record_kind_facts(kind);
  std::string_view bare = alias;
  while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  // "p" and "p." both give "p.". With an empty alias, the bare id in the subquery means the outer
  // row only while content_group_members has no id column.
  const std::string prefix = bare.empty() ? std::string() : std::string(bare) + ".";
  // The CASE has no ELSE, so a legacy id that is absent or not a text gives NULL, meaning no
  // group.
  return fmt::format(
      "COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind='{0}' AND "
      "m.record_id={1}id), CASE WHEN json_type({1}unknown_json,'$.{2}.id')='text' THEN 'legacy:{0}:' || "
      "json_extract({1}unknown_json,'$.{2}.id') END)",
      t.name, prefix, t.group_field);
}

std::string content_group_member_sql(RecordKind kind, std::string_view alias) {
  return fmt::format("({} IS NOT NULL)", content_group_key_sql(kind, alias));
}

std::string clipboard_collected_sql(RecordKind kind, std::string_view alias) {
  const std::string collected =
      fmt::format("COALESCE(json_type({}.unknown_json, '$.clipboard_collection') = 'object', 0)", alias);
  const std::string manual =
      fmt::format("COALESCE(json_type({}.unknown_json, '$.clipboard_collection_manual') = 'true', 0)", alias);
  if (kind == RecordKind::Paste) return fmt::format("(NOT {} AND {})", manual, collected);

  // Image records and path references may also be recognised by a clipboard-made id:
  // prefix, then three positive integers in canonical decimal form joined by "-".
  const std::string_view prefix = kind == RecordKind::Ocr ? "clipboard-image-" : "clipboard-file-";
  // For the id "clipboard-image-12-1700-3" the tail is "12-1700-3", first is "12", after is
  // "1700-3", second is "1700" and rest is "3". A fourth part would stay in rest, as in "3-4", and
  // fail the round trip of positive_int_test; a missing dash leaves an empty part, which casts to
  // 0 and fails.
  const std::size_t plen = prefix.size();
  const std::string tail = fmt::format("substr({}.id, {})", alias, plen + 1);
  const std::string first = fmt::format("substr({0}, 1, instr({0}, '-') - 1)", tail);
  const std::string after = fmt::format("substr({0}, instr({0}, '-') + 1)", tail);
  const std::string second = fmt::format("substr({0}, 1, instr({0}, '-') - 1)", after);
  const std::string rest = fmt::format("substr({0}, instr({0}, '-') + 1)", after);
  return fmt::format("(NOT {} AND ({} OR (substr({}.id, 1, {}) = '{}' AND {} AND {} AND {})))", manual, collected,
                     alias, plen, prefix, positive_int_test(first, "4294967295"),
                     positive_int_test(second, "9223372036854775807"), positive_int_test(rest, "9223372036854775807"));
}

namespace {

// The bits of the marks the record's id and unknown_json decide.
std::string row_marks(RecordKind kind, std::string_view alias) {
  return fmt::format("(CASE WHEN {0} THEN {1} ELSE 0 END) | (CASE WHEN {2} THEN {3} ELSE 0 END) | "
                     "(CASE WHEN {4} THEN {5} ELSE 0 END)",
                     lan_sync_received_sql(kind, alias), kMarkSync, lan_transfer_received_sql(kind, alias),
                     kMarkTransfer, clipboard_collected_sql(kind, alias), kMarkClipboard);
}

}  // namespace

std::string record_row_marks_sql(RecordKind kind, std::string_view alias) {
  // json_type raises an error on malformed JSON, and CASE evaluates only the branch it takes, so
  // such a row gets 0 instead of failing the whole statement.
  return fmt::format("CASE WHEN json_valid({}.unknown_json) THEN {} ELSE 0 END", alias, row_marks(kind, alias));
}

std::string record_marks_sql(RecordKind kind, std::string_view alias, std::string_view group_key) {
  const std::string group = group_key.empty() ? content_group_key_sql(kind, alias) : std::string(group_key);
  const std::string json_marks = fmt::format("{} | (CASE WHEN {} IS NOT NULL THEN {} ELSE 0 END)",
                                             row_marks(kind, alias), group, kMarkGroup);
  // These three read no JSON and so stay outside the json_valid test. Bits add up: a note, a live
  // text id and a group give 1 + 16 + 64 = 81.
  const std::string table_marks = fmt::format(
      "(CASE WHEN {0} THEN {1} ELSE 0 END) | (CASE WHEN {2} THEN {3} ELSE 0 END) | (CASE WHEN {4} THEN {5} ELSE 0 END)",
      note_tag_sql(kind, alias), kMarkNote, paste_versions_tag_sql(kind, alias), kMarkPasteVersions,
      ai_cleanup_suggested_sql(kind, alias), kMarkAiCleanup);
  // A text that is no JSON (possible only with the CHECK constraints off) holds no JSON mark; its
  // group membership still counts.
  const std::string member =
      group_key.empty()
          ? fmt::format("CASE WHEN EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind='{0}' AND "
                        "m.record_id={1}.id) THEN {2} ELSE 0 END",
                        record_kind_name(kind), alias, kMarkGroup)
          : fmt::format("CASE WHEN {} IS NOT NULL THEN {} ELSE 0 END", group_key, kMarkGroup);
  return fmt::format("({} | CASE WHEN json_valid({}.unknown_json) THEN {} ELSE {} END)", table_marks, alias, json_marks,
                     member);
}

}  // namespace tova
