/*
 * Lists, creates, attaches and detaches tags for AI clients and sets favourites. Changes to
 * records run in one write transaction that first checks the records against the AI scope, then
 * for tag edits checks each tag, and only then writes. The current tag list of a record is read,
 * edited in memory and handed back whole to the store. Creating a tag touches no record and so
 * takes no scope.
 */
#include "automation/library/tags.h"

#include <algorithm>
#include <utility>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/scope.h"
#include "automation/library/write_scope.h"
#include "records/ai_scope.h"
#include "records/history/record_services.h"
#include "records/record_groups/favorites.h"
#include "records/tags_pins/tag_catalogue.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

// Gives 1 only for an existing tag with no row in the three link tables; an unknown id gives 0,
// like a tag in use. The AI scope plays no part, so a tag carried only by a hidden record counts
// as used.
constexpr std::string_view kTagWithoutRecordsSql =
    "SELECT EXISTS(SELECT 1 FROM tags t WHERE t.id = ?1\n"
    "        AND NOT EXISTS(SELECT 1 FROM ocr_record_tags WHERE tag_pk = t.tag_pk)\n"
    "        AND NOT EXISTS(SELECT 1 FROM paste_item_tags WHERE tag_pk = t.tag_pk)\n"
    "        AND NOT EXISTS(SELECT 1 FROM path_reference_tags WHERE tag_pk = t.tag_pk))";

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A tag the AI may attach or detach: not the private marker, not excluded by the user, and either
// seen on a visible record or carried by no record at all (a tag just created, say). The store
// is asked only for a tag the first tests leave open.
Result<bool, StorageError> tag_admissible(const db::Connection& conn, const Config& settings,
                                          const std::vector<VisibleTag>& visible, const std::string& tag_id) {
  // These refusals come first because a private or excluded tag must be turned down even if it is
  // on no record, which the last test would admit.
  if (tag_id == kPrivateTagId || contains(settings.record_filter.excluded_tag_ids, tag_id)) return false;
  const bool seen =
      std::any_of(visible.begin(), visible.end(), [&](const VisibleTag& tag) { return tag.id == tag_id; });
  if (seen) return true;
  return is_tag_without_records(conn, tag_id);
}

// The record's tag list after the request: additions appended once each in request order,
// removals taking every occurrence.
std::vector<std::string> edited_tag_list(std::vector<std::string> current, const std::vector<std::string>& requested,
                                         bool add) {
  // With current [a, b] and requested [b, c, c], adding gives [a, b, c], since b is already there
  // and the second c finds the first; removing gives [a], and the absent c changes nothing.
  for (const auto& id : requested) {
    if (add) {
      if (!contains(current, id)) current.push_back(id);
    } else {
      current.erase(std::remove(current.begin(), current.end(), id), current.end());
    }
  }
  return current;
}

}  // namespace

// One error serves private, excluded, unknown and hidden-only tags alike, so the client cannot
// tell from it which case it met.
StorageError ai_tag_unavailable_error() {
  return StorageError::invalid_data("AI_TAG_UNAVAILABLE: The tag is unavailable in the user's AI access scope");
}

std::string_view tag_create_failed_error() { return "AI_TAG_CREATE_FAILED: The tag could not be created"; }

Result<json::Value, StorageError> list_ai_tags(Storage& storage, const Config& settings) {
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<json::Value, StorageError> {
    TOVA_TRY(const auto tags, list_visible_tags_for(conn, settings));
    json::Array out;
    out.reserve(tags.size());
    for (const auto& tag : tags) {
      json::Object entry;
      entry.append("id", tag.id);
      entry.append("name", tag.name);
      out.emplace_back(std::move(entry));
    }
    return json::Value(std::move(out));
  });
}

Result<json::Value, std::string> create_tag_for_ai(Storage& storage, const TagArgs& args) {
  auto created = insert_tag(storage, args.name);
  // Whatever went wrong (a taken or invalid name, the database) stays inside: the client only
  // learns that no tag was made.
  if (!created) return err(std::string(tag_create_failed_error()));
  json::Object tag;
  // Id and name are the ones the store returned, not the requested name echoed back.
  tag.append("id", created->id);
  tag.append("name", created->name);
  json::Object result;
  result.append("requestId", args.request_id);
  result.append("status", "added");
  result.append("tag", std::move(tag));
  return json::Value(std::move(result));
}

Result<bool, StorageError> is_tag_without_records(const db::Connection& conn, std::string_view tag_id) {
  TOVA_TRY(const auto found, conn.query_i64(kTagWithoutRecordsSql, {db::SqlValue(std::string(tag_id))}));
  return found != 0;
}

Result<std::vector<RecordTagIds>, StorageError> change_record_tags_for_ai(Storage& storage, const Config& settings,
                                                                          const RecordTagsArgs& args,
                                                                          std::string_view tool) {
  // Only this exact name adds; any other value of `tool` means removal, so callers must pass just
  // the two tag tools.
  const bool add = tool == "add_record_tags";
  return run_write_transaction(
      storage, [&](db::Connection& conn) -> Result<std::vector<RecordTagIds>, StorageError> {
        const AiWriteScope scope = ai_write_scope_of(settings);
        // All records and all tags are checked before the first edit, so a request with one bad id
        // is refused before any record has been touched.
        TOVA_CHECK(check_records_in_ai_scope(conn, scope, args.kind, args.record_ids));
        // Listed once, ahead of the edits, so whether a tag is admissible depends on the state
        // before this request and not on the order of its records.
        TOVA_TRY(const auto visible, list_visible_tags(conn, scope, settings.record_filter.excluded_tag_ids));
        for (const auto& tag_id : args.tag_ids) {
          TOVA_TRY(const bool admissible, tag_admissible(conn, settings, visible, tag_id));
          if (!admissible) return err(ai_tag_unavailable_error());
        }
        std::vector<RecordTagIds> changed;
        changed.reserve(args.record_ids.size());
        for (const auto& record_id : args.record_ids) {
          // Read afresh for each record inside the transaction, so a record id given twice starts
          // its second edit from the outcome of the first. The store receives the complete new
          // list, not a difference.
          TOVA_TRY(auto current, record_tag_ids(conn, args.kind, record_id));
          TOVA_TRY(auto edited, tags_pins::apply_record_tag_edit(conn, args.kind, record_id,
                                                                 edited_tag_list(std::move(current), args.tag_ids, add)));
          changed.push_back(std::move(edited));
        }
        return changed;
      });
}

// Yields the same {id, tagIds} entries that the result scoping step builds when it reads the tags
// again, so the two must keep one shape.
json::Value record_tag_entries_json(const std::vector<RecordTagIds>& records) {
  json::Array out;
  out.reserve(records.size());
  for (const auto& record : records) {
    json::Array tag_ids(record.tag_ids.begin(), record.tag_ids.end());
    json::Object entry;
    entry.append("id", record.id);
    entry.append("tagIds", std::move(tag_ids));
    out.emplace_back(std::move(entry));
  }
  return json::Value(std::move(out));
}

Result<Unit, StorageError> set_favorite_for_ai(Storage& storage, const Config& settings, const FavoriteArgs& args,
                                               std::string_view tool) {
  // As with tag edits, only the adding name sets the mark; any other name clears it.
  const bool favorite = tool == "add_favorite";
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    // The check belongs in the same transaction as the write; done beforehand, the record could
    // leave the scope between the two.
    TOVA_CHECK(check_records_in_ai_scope(conn, ai_write_scope_of(settings), args.kind, {args.record_id}));
    return set_record_favorite(conn, args.kind, args.record_id, favorite);
  });
}

}  // namespace tova::automation
