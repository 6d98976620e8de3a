/*
 * Builds the JSON detail of one AI operation: its own fields, a limited list of its changes with
 * their before and after values, and the counts that tell what can still be undone. The operation
 * row is read first, then the changes in sequence order. Each change passes a privacy check that
 * decides whether its texts are shown, and then a truncation step. An output budget shared by the
 * rows shrinks as they are written, so later rows may be cut shorter than earlier ones. While the
 * operation is running, the undo information stays empty.
 */
#include "ai_history/detail.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>
#include <utility>

#include "ai_history/changed_record.h"
#include "ai_history/filter.h"
#include "ai_history/resolve.h"
#include "automation/library/record_text.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::ai_history {

namespace operation_detail {

constexpr std::string_view kLabelSeparator = " \u00b7 ";
constexpr std::uint64_t kRecordLabelChars = 80;

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "a·b" takes
// four bytes and counts as 3.
std::uint64_t scalar_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// Whether the text holds anything but Unicode white space.
bool has_visible_text(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    // U8_NEXT gives a negative value for malformed bytes, and those count as visible. An empty
    // text has nothing visible.
    if (c < 0 || !u_isUWhiteSpace(c)) return true;
  }
  return false;
}

// Cuts every string inside the value, at any depth, and tells whether one was cut. Object keys,
// numbers, booleans and null stay as they are.
bool truncate_in_place(json::Value& value, std::uint64_t max_chars) {
  if (value.is_string()) {
    std::string& text = value.as_string();
    if (scalar_count(text) <= max_chars) return false;
    // The marker comes on top of the limit, so a cut string is longer than max_chars by the length
    // of the marker.
    text = automation::slice_text_by_chars(text, 0, max_chars) + std::string(kTruncationMarker);
    return true;
  }
  bool cut = false;
  if (value.is_array()) {
    // The call must stand before "|| cut": the other way round, short-circuiting would skip the
    // remaining items after the first cut.
    for (json::Value& item : value.as_array()) cut = truncate_in_place(item, max_chars) || cut;
  } else if (value.is_object()) {
    for (auto& member : value.as_object()) cut = truncate_in_place(member.second, max_chars) || cut;
  }
  return cut;
}

// The reader in load_ai_operation_detail takes these columns by position, 0 to 8, with the two
// spliced expressions at 5 and 6. Any change to the order has to be made in both places.
std::string operation_row_sql() {
  return "SELECT id,task_id,task_name,tool,created_at_ms,(" + std::string(operation_status_sql) + ")," +
         std::string(operation_resolved_at_sql) + ",category,activity_json FROM ai_operations o WHERE id=?1";
}

// Read by position as well: 7 (reason) and 13 (tag_name) may be NULL, 10 (undo_retained) is an
// integer and the rest are text.
constexpr std::string_view kChangeRowsSql =
    "SELECT id,kind,record_id,field,before_json,after_json,status,reason,label,bundle_id,undo_retained,field_key,"
    "record_label,tag_name FROM ai_changes WHERE operation_id=?1 ORDER BY sequence LIMIT ?2";

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Malformed JSON becomes a storage error, which makes the whole detail fail when a shown change
// holds it.
Result<json::Value, StorageError> parse_stored_json(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(json_error(parsed.error().to_string()));
  return std::move(parsed).value();
}

struct OperationRow {
  std::string id, task_id, task_name, tool;
  std::int64_t created_at_ms = 0;
  std::string status;
  std::optional<std::int64_t> resolved_at_ms;
  std::string category, activity_json;
};

}  // namespace operation_detail

// The boundary is inclusive: a budget equal to kSmallTextBudget already gets the short limit.
std::size_t detail_change_limit(std::uint64_t text_budget) {
  return text_budget <= kSmallTextBudget ? kShortDetailChangeLimit : kDetailChangeLimit;
}

// Works on a copy, so the caller's value keeps its full strings.
std::pair<json::Value, bool> truncate_json_strings(const json::Value& value, std::uint64_t max_chars) {
  json::Value copy = value;
  const bool cut = operation_detail::truncate_in_place(copy, max_chars);
  return {std::move(copy), cut};
}

// Names the side effect a change stands for when it was made as part of a "creation" bundle;
// changes in other bundles give nothing. In that bundle a "tags" change keyed
// "tags:system:private" gives "privacy", while a "text" change gives no value. The returned views
// point at string literals and stay valid after the arguments are gone.
std::optional<std::string_view> automatic_side_effect(std::string_view bundle_id, std::string_view kind,
                                                      std::string_view record_id, std::string_view field,
                                                      std::string_view field_key) {
  if (bundle_id != "creation") return std::nullopt;
  if (field == "archive") return "archive";
  if (kind == "tag" && field == "record" && record_id == "system:private") return "privacy";
  if (field == "tags" && field_key == "tags:system:private") return "privacy";
  return std::nullopt;
}

// Counts in the table, so changes beyond the listed rows are included.
Result<std::int64_t, StorageError> count_pending_operation_changes(const db::Connection& conn,
                                                                   std::string_view operation_id) {
  return conn.query_i64("SELECT COUNT(*) FROM ai_changes WHERE operation_id=?1 AND status='pending'",
                        {std::string(operation_id)});
}

Result<std::int64_t, StorageError> count_undoable_operation_changes(const db::Connection& conn,
                                                                    std::string_view operation_id) {
  // The same condition as canUndo on a single change, apart from the running state, which the
  // caller handles. The two must be altered together or the total will disagree with the rows.
  return conn.query_i64(
      "SELECT COUNT(*) FROM ai_changes WHERE operation_id=?1 AND undo_retained=1 AND status IN ('pending','confirmed')",
      {std::string(operation_id)});
}

// Splits a combined label into record label and tag name with the help of the change that created
// the record. With the filename "a.png", the label "a.png · Work" gives the tag "Work", and the
// label "a.png" gives no tag. The record label then becomes the start of the created text, or the
// filename when that text is blank. Whenever a step does not fit, the label comes back whole and
// without a tag.
Result<SplitRecordLabel, StorageError> split_ai_created_record_label(const db::Connection& conn,
                                                                     std::string_view kind,
                                                                     std::string_view record_id,
                                                                     std::string_view label) {
  SplitRecordLabel unchanged{std::string(label), std::nullopt};
  // A before_json of 'null' marks a change that created the record. The row is used only while no
  // text change and no text or identity head is recorded for the record, since its text could
  // otherwise be out of date. If several creations exist, the latest counts.
  auto creation = conn.query_optional<std::string>(
      "SELECT c.after_json FROM ai_changes c WHERE c.kind=?1 AND c.record_id=?2 AND c.field='record'"
      " AND c.before_json='null'"
      " AND NOT EXISTS(SELECT 1 FROM ai_field_heads h WHERE h.kind=?1 AND h.record_id=?2"
      " AND h.field_key IN ('text','identity'))"
      " AND NOT EXISTS(SELECT 1 FROM ai_changes x WHERE x.kind=?1 AND x.record_id=?2 AND x.field='text')"
      " ORDER BY c.sequence DESC LIMIT 1",
      {std::string(kind), std::string(record_id)}, [](const db::Statement& s) { return s.get_text(0); });
  if (!creation) return err(std::move(creation).error());
  if (!*creation) return unchanged;
  auto after = operation_detail::parse_stored_json(**creation);
  if (!after) return err(std::move(after).error());
  const json::Value* filename = after->get("filename");
  if (!filename || !filename->is_string()) return unchanged;
  const std::string& name = filename->as_string();
  std::optional<std::string> tag_name;
  if (label != name) {
    const std::string prefix = name + std::string(operation_detail::kLabelSeparator);
    // A label shorter than the prefix compares unequal and so comes back unchanged.
    if (label.substr(0, std::min(label.size(), prefix.size())) != prefix) return unchanged;
    // A label that ends right after the separator gives an empty tag name, not an absent one.
    tag_name = std::string(label.substr(prefix.size()));
  }
  const json::Value* text = after->get("text");
  // Both branches are strings inside the parsed value, so the reference copies nothing and is
  // valid as long as that value lives.
  const std::string& source =
      text && text->is_string() && operation_detail::has_visible_text(text->as_string()) ? text->as_string() : name;
  return SplitRecordLabel{automation::slice_text_by_chars(source, 0, operation_detail::kRecordLabelChars),
                          std::move(tag_name)};
}

// Runs several queries that must agree with each other, so the caller should hold a read
// transaction around it, as read_ai_operation_detail does.
Result<json::Value, StorageError> load_ai_operation_detail(const db::Connection& conn, std::string_view operation_id,
                                                           bool reveal_private, std::uint64_t text_budget) {
  using operation_detail::OperationRow;
  const std::string op_id(operation_id);
  auto row = conn.query_optional<OperationRow>(
      operation_detail::operation_row_sql(), {op_id}, [](const db::Statement& s) -> db::StorageResult<OperationRow> {
        OperationRow r;
        auto id = s.get_text(0);
        if (!id) return err(std::move(id).error());
        auto task_id = s.get_text(1);
        if (!task_id) return err(std::move(task_id).error());
        auto task_name = s.get_text(2);
        if (!task_name) return err(std::move(task_name).error());
        auto tool = s.get_text(3);
        if (!tool) return err(std::move(tool).error());
        auto created = s.get_i64(4);
        if (!created) return err(std::move(created).error());
        auto status = s.get_text(5);
        if (!status) return err(std::move(status).error());
        auto resolved = s.get_opt_i64(6);
        if (!resolved) return err(std::move(resolved).error());
        auto category = s.get_text(7);
        if (!category) return err(std::move(category).error());
        auto activity = s.get_text(8);
        if (!activity) return err(std::move(activity).error());
        r.id = std::move(id).value();
        r.task_id = std::move(task_id).value();
        r.task_name = std::move(task_name).value();
        r.tool = std::move(tool).value();
        r.created_at_ms = *created;
        r.status = std::move(status).value();
        r.resolved_at_ms = *resolved;
        r.category = std::move(category).value();
        r.activity_json = std::move(activity).value();
        return r;
      });
  if (!row) return err(std::move(row).error());
  if (!*row) return err(coded_storage_error("AI_HISTORY_NOT_FOUND"));
  const OperationRow& op = **row;
  const bool running = op.status == "running";

  json::Object result;
  result.append("id", json::Value(op.id));
  result.append("taskId", json::Value(op.task_id));
  result.append("taskName", json::Value(op.task_name));
  result.append("tool", json::Value(op.tool));
  result.append("createdAtMs", json::Value(static_cast<long long>(op.created_at_ms)));
  result.append("status", json::Value(op.status));
  result.append("resolvedAtMs", op.resolved_at_ms ? json::Value(static_cast<long long>(*op.resolved_at_ms))
                                                  : json::Value(nullptr));
  result.append("category", json::Value(op.category));
  // Unlike the before and after values, activity that cannot be parsed does not fail the detail;
  // it is shown as an empty object.
  auto activity = json::parse(op.activity_json);
  result.append("activity", activity ? std::move(activity).value() : json::Value(json::Object{}));

  const std::size_t limit = detail_change_limit(text_budget);
  // Counts all changes, while the row query stops at the limit. The difference is what
  // changesTruncated reports; a count equal to the limit is not truncated.
  auto change_count = conn.query_i64("SELECT COUNT(*) FROM ai_changes WHERE operation_id=?1", {op_id});
  if (!change_count) return err(std::move(change_count).error());

  std::set<std::string> blocked;
  // For a running operation or one without changes the lookup is skipped, and the empty set makes
  // every undoBlockedByLater false.
  if (*change_count > 0 && !running) {
    auto blockers = later_change_blockers(conn, op_id, std::nullopt);
    if (!blockers) return err(std::move(blockers).error());
    blocked = std::move(blockers).value();
  }

  auto stmt = conn.prepare(operation_detail::kChangeRowsSql);
  if (!stmt) return err(std::move(stmt).error());
  if (auto b = stmt->bind_all({op_id, static_cast<std::int64_t>(limit)}); !b) return err(std::move(b).error());
  std::uint64_t remaining = kDetailOutputBudget;
  json::Array changes;
  for (;;) {
    auto step = stmt->step();
    if (!step) return err(std::move(step).error());
    if (!*step) break;
    const db::Statement& s = *stmt;
    // Indexed by column number, so slots 7, 10 and 13 stay empty; their values go to the variables
    // below.
    std::string texts[14];
    std::optional<std::string> reason, tag_name;
    std::int64_t undo_retained = 0;
    for (int column = 0; column < 14; ++column) {
      if (column == 7 || column == 13) {
        auto v = s.get_opt_text(column);
        if (!v) return err(std::move(v).error());
        (column == 7 ? reason : tag_name) = std::move(v).value();
      } else if (column == 10) {
        auto v = s.get_i64(column);
        if (!v) return err(std::move(v).error());
        undo_retained = *v;
      } else {
        auto v = s.get_text(column);
        if (!v) return err(std::move(v).error());
        texts[column] = std::move(v).value();
      }
    }
    const std::string& id = texts[0];
    const std::string& kind = texts[1];
    const std::string& record_id = texts[2];
    const std::string& field = texts[3];
    const std::string& status = texts[6];
    const std::string& label = texts[8];
    const std::string& bundle_id = texts[9];
    const std::string& field_key = texts[11];
    const std::string& stored_record_label = texts[12];

    auto privacy = record_concealment(conn, kind, record_id);
    if (!privacy) return err(std::move(privacy).error());
    // A concealed record that is not revealed still gets its row, but with the placeholder label,
    // an empty record label, no tag name, and null for before and after.
    const bool shown = !*privacy || reveal_private;

    std::string record_label;
    std::optional<std::string> shown_tag_name;
    // The stored label and its tag name belong together and are preferred. Rows with an empty
    // stored label have both derived from the combined label instead.
    if (shown && !stored_record_label.empty()) {
      record_label = stored_record_label;
      shown_tag_name = tag_name;
    } else if (shown) {
      auto split = split_ai_created_record_label(conn, kind, record_id, label);
      if (!split) return err(std::move(split).error());
      record_label = std::move(split->record_label);
      shown_tag_name = std::move(split->tag_name);
    }

    const std::optional<std::string_view> automatic =
        automatic_side_effect(bundle_id, kind, record_id, field, field_key);

    json::Value before(nullptr), after(nullptr);
    bool truncated = false;
    if (shown) {
      auto parsed_before = operation_detail::parse_stored_json(texts[4]);
      if (!parsed_before) return err(std::move(parsed_before).error());
      auto parsed_after = operation_detail::parse_stored_json(texts[5]);
      if (!parsed_after) return err(std::move(parsed_after).error());
      // The cap applies to each string, not to the value as a whole. With 8000 left and a text
      // budget of 2000, every string may keep 1000 characters. Both sides get the same cap because
      // it is worked out before either is charged.
      const std::uint64_t cap = std::min(remaining / 8, text_budget);
      auto [cut_before, before_cut] = truncate_json_strings(*parsed_before, cap);
      auto [cut_after, after_cut] = truncate_json_strings(*parsed_after, cap);
      before = std::move(cut_before);
      after = std::move(cut_after);
      truncated = before_cut || after_cut;
    }
    const std::uint64_t used = json::to_compact(before).size() + json::to_compact(after).size();
    // The budget is charged in bytes of compact JSON, and a hidden row still pays 8 for its two
    // nulls. Many strings in one value can exceed what is left; the test then sets 0, as the
    // unsigned subtraction would wrap to a huge number.
    remaining = used >= remaining ? 0 : remaining - used;

    json::Value undo_reason = operation_detail::optional_text(reason);
    // For a superseded creation, a positive privacy check replaces the undo reason. The stored
    // reason is still reported unchanged under "reason".
    if (field == "record" && status == "superseded") {
      auto cleared = ai_created_paste_privacy_cleared(conn, kind, record_id);
      if (!cleared) return err(std::move(cleared).error());
      if (*cleared) undo_reason = json::Value("legacy_privacy");
    }

    json::Object change;
    change.append("id", json::Value(id));
    change.append("kind", json::Value(kind));
    change.append("recordId", json::Value(record_id));
    change.append("label", json::Value(shown ? label : std::string(kPrivateRecordLabel)));
    change.append("recordLabel", json::Value(std::move(record_label)));
    change.append("tagName", operation_detail::optional_text(shown_tag_name));
    change.append("undoReason", std::move(undo_reason));
    change.append("field", json::Value(field == "content_group" ? std::string("group") : field));
    change.append("before", std::move(before));
    change.append("after", std::move(after));
    change.append("status", json::Value(status));
    change.append("reason", operation_detail::optional_text(reason));
    // Depends on the record's state and not on reveal_private, so a revealed private record is
    // still marked as private.
    change.append("isPrivate", json::Value(privacy->has_value()));
    change.append("privacyState", operation_detail::optional_text(*privacy));
    change.append("automatic", automatic ? json::Value(*automatic) : json::Value(nullptr));
    change.append("truncated", json::Value(truncated));
    change.append("bundleId", json::Value(bundle_id));
    change.append("undoBlockedByLater", json::Value(blocked.count(id) > 0));
    // Does not take later changes into account: a change can have canUndo and undoBlockedByLater
    // both true, so a reader has to look at both.
    change.append("canUndo",
                  json::Value(undo_retained == 1 && (status == "pending" || status == "confirmed") && !running));
    changes.emplace_back(std::move(change));
  }

  auto pending = count_pending_operation_changes(conn, op_id);
  if (!pending) return err(std::move(pending).error());
  std::int64_t undoable = 0;
  if (!running) {
    auto counted = count_undoable_operation_changes(conn, op_id);
    if (!counted) return err(std::move(counted).error());
    undoable = *counted;
  }
  result.append("changes", json::Value(std::move(changes)));
  result.append("changesTruncated", json::Value(*change_count > static_cast<std::int64_t>(limit)));
  result.append("changeCount", json::Value(static_cast<long long>(*change_count)));
  // Tests the whole set of blocked ids, not just those of the rows listed above.
  result.append("undoBlockedByLater", json::Value(!blocked.empty()));
  result.append("pendingChangeCount", json::Value(static_cast<long long>(*pending)));
  result.append("undoableChangeCount", json::Value(static_cast<long long>(undoable)));
  return json::Value(std::move(result));
}

Result<json::Value, StorageError> read_ai_operation_detail(Storage& storage, std::string_view operation_id,
                                                           bool reveal_private) {
  // One transaction gives all queries the same snapshot, so the total, the listed rows and the
  // undo counts cannot drift apart through a write in between.
  return run_read_transaction(storage, [&](db::Connection& conn) {
    return load_ai_operation_detail(conn, operation_id, reveal_private, kDetailTextBudget);
  });
}

}  // namespace tova::ai_history
