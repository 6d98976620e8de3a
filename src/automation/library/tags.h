// The tag and favourite tools: listing the tags the AI may see, creating a tag, adding and removing
// tags on records, and setting or clearing favourites. The AI never touches the private marker,
// never uses a tag the user excluded, and attaches only tags it can already see on visible records
// or tags no record carries yet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/tags_pins/tag_edit.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;
struct TagArgs;
struct RecordTagsArgs;
struct FavoriteArgs;

// "AI_TAG_UNAVAILABLE: ..." (invalid data): a tag outside the AI's scope.
StorageError ai_tag_unavailable_error();

// The plain text "AI_TAG_CREATE_FAILED: The tag could not be created".
std::string_view tag_create_failed_error();

// The visible tags as {"id", "name"} objects in list order, read in one read transaction on a
// pooled read connection.
Result<json::Value, StorageError> list_ai_tags(Storage& storage, const Config& settings);

// create_tag: the new tag through the tag store under the caller's AI write context, answered as
// {"requestId", "status": "added", "tag": {"id", "name"}}; any failure of the store is the plain
// text of tag_create_failed_error (the cause is not passed on).
Result<json::Value, std::string> create_tag_for_ai(Storage& storage, const TagArgs& args);

// True when the tag exists and no image record, paste item or path reference carries it.
Result<bool, StorageError> is_tag_without_records(const db::Connection& conn, std::string_view tag_id);

// add_record_tags / remove_record_tags (the tool name selects which) in one write transaction
// under the caller's AI write context: the records checked against the scope, every tag checked
// admissible before any record changes, then each record's list edited. All or nothing. The
// caller has already refused an empty, oversized or private tag list.
Result<std::vector<RecordTagIds>, StorageError> change_record_tags_for_ai(Storage& storage, const Config& settings,
                                                                          const RecordTagsArgs& args,
                                                                          std::string_view tool);

// One {"id", "tagIds"} object per record, in order.
json::Value record_tag_entries_json(const std::vector<RecordTagIds>& records);

// add_favorite sets, any other tool name clears, the favourite of the one visible record, in one
// write transaction under the caller's AI write context.
Result<Unit, StorageError> set_favorite_for_ai(Storage& storage, const Config& settings, const FavoriteArgs& args,
                                               std::string_view tool);

}  // namespace tova::automation
