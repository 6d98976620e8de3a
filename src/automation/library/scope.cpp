/*
 * Translates the automation settings into the record predicate used for listing and into the
 * visible tag list. The predicate asks ai_listing_shows_private whether private rows may pass,
 * while the tag list goes through the AiWriteScope.
 */
#include "automation/library/scope.h"

#include <iterator>
#include <utility>

#include "automation/config/model.h"
#include "automation/library/write_scope.h"
#include "automation/visibility/record_filter.h"

namespace tova::automation {

// Needs redact mode, the kind's workspace and its text grant together; path references have no
// such case and always answer false.
bool ai_listing_shows_private(const Config& settings, RecordKind kind) {
  if (settings.record_filter.private_records != PrivateRecordsMode::Redact) return false;
  const auto& grants = settings.permissions;
  switch (kind) {
    case RecordKind::Ocr:
      return grants.images && grants.read_text.images;
    case RecordKind::Paste:
      return grants.paste && grants.read_text.paste;
    case RecordKind::PathRef:
      break;
  }
  return false;
}

std::string ai_listing_predicate(const Config& settings, RecordKind kind, std::vector<db::SqlValue>& params) {
  // A closed workspace gives a predicate that matches no row and leaves `params` untouched, so
  // predicate and values stay in step.
  if (!workspace_granted(settings.permissions, kind)) return "0";
  // The last argument asks for private rows to be hidden, hence the negation.
  auto filter = ai_access_record_filter_sql(settings.record_filter, kind, !ai_listing_shows_private(settings, kind));
  params.insert(params.end(), std::make_move_iterator(filter.params.begin()),
                std::make_move_iterator(filter.params.end()));
  return std::move(filter.predicate);
}

Result<std::vector<VisibleTag>, StorageError> list_visible_tags_for(const db::Connection& conn,
                                                                    const Config& settings) {
  return list_visible_tags(conn, ai_write_scope_of(settings), settings.record_filter.excluded_tag_ids);
}

}  // namespace tova::automation
