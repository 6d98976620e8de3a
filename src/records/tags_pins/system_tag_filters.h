// Tag filters as SQL text: one predicate over one record table for a selection of user and system
// tag ids, plus the per-tag conditions that other statements embed. Pure text builders; the
// caller's statement binds the parameters they append.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "storage/record_kind.h"

namespace tova {

// The predicate "record matches any selected tag" over the table named `alias`, or nothing when
// the selection yields no condition. Appends one text value per user tag to `params`; the
// predicate's placeholders are anonymous, so it must be placed after the values already there.
// Ids are used as given: a repeated id repeats its condition.
std::optional<std::string> system_tag_filter_sql(RecordKind kind, std::string_view alias,
                                                 const std::vector<std::string>& tag_ids,
                                                 std::vector<db::SqlValue>& params);

// The record arrived over LAN in any way.
std::string lan_received_sql(RecordKind kind, std::string_view alias);
// "system:transfer": arrived by a LAN transfer (paste items: also live text).
std::string lan_transfer_received_sql(RecordKind kind, std::string_view alias);
// "system:sync": arrived over LAN sync and not by a transfer.
std::string lan_sync_received_sql(RecordKind kind, std::string_view alias);
// "system:ai-cleanup": a suggestion in state suggested; the literal 0 for path references.
std::string ai_cleanup_suggested_sql(RecordKind kind, std::string_view alias);
// "system:group": member of a content group or still of a legacy group.
std::string content_group_member_sql(RecordKind kind, std::string_view alias);
// "system:clipboard": collected automatically from the clipboard and not kept by hand.
std::string clipboard_collected_sql(RecordKind kind, std::string_view alias);

// The record's group id: its content group, else "legacy:<kind>:<legacy group id>", else NULL.
// `alias` may carry trailing dots; an empty alias gives unqualified columns.
std::string content_group_key_sql(RecordKind kind, std::string_view alias);

// The single-template conditions of "system:note", "system:archive" and "system:paste-versions".
std::string note_tag_sql(RecordKind kind, std::string_view alias);
std::string archive_tag_sql(std::string_view alias);
std::string paste_versions_tag_sql(RecordKind kind, std::string_view alias);

}  // namespace tova
