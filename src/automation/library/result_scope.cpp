/*
 * Rebuilds or withholds a tool's result according to what the AI scope shows now. The flow starts
 * in scope_tool_result, which opens a read transaction and hands over to scope_with_conn. That
 * function takes the record kind and ids from the result and the arguments, stops at the first
 * hidden record or group, and then re-reads groups, tag lists or cleanup state for the tools that
 * report them. A replayed create_tag goes through its own tag check, and whatever needs no
 * rebuilding is returned as it came.
 */
#include "automation/library/result_scope.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/cleanup.h"
#include "automation/library/kind_argument.h"
#include "automation/library/kind_groups.h"
#include "automation/library/scope.h"
#include "automation/library/tags.h"
#include "automation/library/write_scope.h"
#include "records/history/record_services.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

// Gives null for a value that is not an object as well as for an absent key, so lookups can be
// chained on JSON of any shape. The pointer refers into `value` and is good only while that value
// lives unchanged.
const json::Value* member_of(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.get(key) : nullptr;
}

// A member of another type counts as absent, so callers never call as_string on a number or null.
const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = member_of(value, key);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

// The result's member, or null where it has none.
json::Value copied_member(const json::Value& result, std::string_view key) {
  const json::Value* member = member_of(result, key);
  return member ? *member : json::Value(nullptr);
}

// The string elements of an array member, in order; anything else in it is passed by.
std::vector<std::string> string_elements(const json::Value& value, std::string_view key) {
  // A missing member, or one that is not an array, gives an empty list and not an error, which
  // means no records to check.
  std::vector<std::string> out;
  const json::Value* array = member_of(value, key);
  if (!array || !array->is_array()) return out;
  for (const auto& element : array->as_array())
    if (element.is_string()) out.push_back(element.as_string());
  return out;
}

// What a result that names something hidden becomes: a fresh call learns only that it was done,
// a replay is refused, since its client must not learn what has since left the scope.
Result<json::Value, StorageError> hidden_outcome(bool replay, const json::Value& result) {
  if (replay) return err(ai_record_unavailable_error());
  return bare_acknowledgement(result);
}

// Called only after is_tag_without_records has said yes, which already proves that the tag's row
// exists within the same transaction.
Result<std::string, StorageError> tag_name(const db::Connection& conn, std::string_view tag_id) {
  return conn.query_text("SELECT name FROM tags WHERE id = ?1", {db::SqlValue(std::string(tag_id))});
}

// A replayed create_tag: its tag as the scope lists it now, the stored result while the tag is
// still unused under the same name, else only the acknowledgement.
Result<json::Value, StorageError> scope_replayed_tag(const db::Connection& conn, const Config& settings,
                                                     const json::Value& result) {
  const json::Value* tag = member_of(result, "tag");
  const std::string* id_member = tag ? string_member(*tag, "id") : nullptr;
  // A stored result without a usable tag id is carried on as the empty id rather than failing
  // here.
  const std::string tag_id = id_member ? *id_member : std::string();
  const auto& excluded = settings.record_filter.excluded_tag_ids;
  // Exclusion is tested before anything else and refuses outright, so a tag the user has since
  // excluded does not fall through to the milder acknowledgement below.
  if (std::find(excluded.begin(), excluded.end(), tag_id) != excluded.end())
    return err(ai_record_unavailable_error());
  TOVA_TRY(const auto visible, list_visible_tags_for(conn, settings));
  const auto found =
      std::find_if(visible.begin(), visible.end(), [&](const VisibleTag& entry) { return entry.id == tag_id; });
  // The answer takes the name from the current listing, so a tag renamed since the first call is
  // reported under its present name.
  if (found != visible.end()) return tag_result(*found, result);
  // A tag missing from the visible list is either on no record or only on hidden ones. Say the
  // first call made "Work": still unused and still "Work", the stored result goes out again;
  // renamed to "Jobs", or now carried only by a hidden record, the client gets the bare
  // acknowledgement and neither the new name nor the use is told.
  TOVA_TRY(const bool unused, is_tag_without_records(conn, tag_id));
  if (unused) {
    TOVA_TRY(const auto name, tag_name(conn, tag_id));
    const std::string* stored_name = tag ? string_member(*tag, "name") : nullptr;
    if (stored_name && *stored_name == name) return result;
  }
  return bare_acknowledgement(result);
}

// The order matters: every named record is checked before any group, tag list or cleanup state is
// read for the answer, so the rebuilding branches work only on ids that have passed.
Result<json::Value, StorageError> scope_with_conn(const db::Connection& conn, std::string_view tool,
                                                  const json::Value& arguments, const json::Value& result,
                                                  const Config& settings, bool replay) {
  // The result's own kind wins over the one in the arguments. With neither, there is no record to
  // look up, and control goes straight to the create_tag test at the end.
  const json::Value* kind_value = member_of(result, "kind");
  if (!kind_value) kind_value = member_of(arguments, "kind");
  if (kind_value) {
    const auto parsed = read_record_kind_argument(*kind_value);
    if (!parsed) return err(StorageError::invalid_data("Invalid record kind"));
    const RecordKind kind = *parsed;

    // Gathers the ids from both sides. Arguments with recordIds ["a", "b"] and a result with
    // recordId "c" give a, b, c; the single recordId of the arguments is used only when the result
    // has none.
    std::vector<std::string> ids = string_elements(arguments, "recordIds");
    if (const std::string* id = string_member(result, "recordId")) {
      ids.push_back(*id);
    } else if (const std::string* argument_id = string_member(arguments, "recordId")) {
      ids.push_back(*argument_id);
    }

    const AiWriteScope scope = ai_write_scope_of(settings);
    // One hidden id settles the whole call: the visible ones are not reported separately, since a
    // partial answer would show which id was hidden.
    for (const auto& id : ids) {
      TOVA_TRY(const bool visible, record_visible_in_ai_scope(conn, scope, kind, id));
      if (!visible) return hidden_outcome(replay, result);
    }

    // This branch needs a group object with a string id; any other shape skips it and leaves the
    // result to the later branches.
    const json::Value* group = member_of(result, "group");
    if (const std::string* group_id = group && group->is_object() ? string_member(*group, "id") : nullptr) {
      TOVA_TRY(const auto groups, list_visible_kind_groups(conn, scope, kind));
      const GroupSummaryDto* shown = find_group_by_id(groups, *group_id);
      if (!shown) return hidden_outcome(replay, result);
      // The members named in the stored group are checked as well, because the group can still be
      // visible while a record it listed at the time of the call no longer is.
      for (const auto& member : string_elements(*group, "recordIds")) {
        TOVA_TRY(const bool visible, record_visible_in_ai_scope(conn, scope, kind, member));
        if (!visible) return hidden_outcome(replay, result);
      }
      // The group is written from the summary just read, not copied from the result, so its
      // contents follow the present scope.
      json::Object out;
      out.append("requestId", copied_member(result, "requestId"));
      out.append("status", "added");
      out.append("group", kind_group_json(*shown));
      return json::Value(std::move(out));
    }

    // Tag lists are read again for each id instead of being trusted from the result, so a replay
    // reports the tags the records carry now. Entries keep the order of `ids`, and an id given
    // twice appears twice.
    if (tool == "add_record_tags" || tool == "remove_record_tags") {
      json::Array records;
      records.reserve(ids.size());
      for (const auto& id : ids) {
        TOVA_TRY(const auto tag_ids, record_tag_ids(conn, kind, id));
        json::Object entry;
        entry.append("id", id);
        entry.append("tagIds", json::Array(tag_ids.begin(), tag_ids.end()));
        records.emplace_back(std::move(entry));
      }
      json::Object out;
      out.append("requestId", copied_member(result, "requestId"));
      out.append("status", copied_member(result, "status"));
      out.append("records", std::move(records));
      return json::Value(std::move(out));
    }

    if (tool == "suggest_cleanup") {
      TOVA_TRY(const auto code, cleanup_kind_code(kind));
      // The record is the one in the arguments, already checked above when present.
      const std::string* argument_id = string_member(arguments, "recordId");
      const std::string record_id = argument_id ? *argument_id : std::string();
      TOVA_TRY(const auto suggestion, load_cleanup_suggestion(conn, code, record_id));
      json::Object out;
      out.append("requestId", copied_member(result, "requestId"));
      out.append("kind", std::string(record_kind_name(kind)));
      out.append("recordId", record_id);
      // No stored suggestion is a normal outcome, reported as "removed"; otherwise the
      // suggestion's current state replaces the status the tool returned.
      out.append("status", suggestion ? suggestion->state : std::string("removed"));
      return json::Value(std::move(out));
    }
  }

  // Only a replay needs this: a fresh create_tag passes unchanged, as its result names the tag the
  // call itself has just made.
  if (replay && tool == "create_tag") return scope_replayed_tag(conn, settings, result);
  return result;
}

}  // namespace

// The status is a fixed word and not the result's own, so nothing but the request id is carried
// over.
json::Value bare_acknowledgement(const json::Value& result) {
  json::Object out;
  out.append("requestId", copied_member(result, "requestId"));
  out.append("status", "added");
  return json::Value(std::move(out));
}

json::Value tag_result(const std::optional<VisibleTag>& tag, const json::Value& result) {
  if (!tag) return bare_acknowledgement(result);
  json::Object entry;
  entry.append("id", tag->id);
  entry.append("name", tag->name);
  json::Object out;
  out.append("requestId", copied_member(result, "requestId"));
  out.append("status", "added");
  out.append("tag", std::move(entry));
  return json::Value(std::move(out));
}

// Checks and re-reads share a single transaction, so a record is not judged visible in one state
// and then described from a later one.
Result<json::Value, StorageError> scope_tool_result(Storage& storage, std::string_view tool,
                                                    const json::Value& arguments, const json::Value& result,
                                                    const Config& settings, bool replay) {
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<json::Value, StorageError> {
    return scope_with_conn(conn, tool, arguments, result, settings, replay);
  });
}

}  // namespace tova::automation
