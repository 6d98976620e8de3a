// What marks a record for the system tags, as SQL text over one record table: the conditions of
// "system:note", "system:sync", "system:clipboard" and the others, which the tag filters embed, and
// the same conditions as one bit mask, which the store keeps per record beside its list keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/record_kind.h"

namespace tova {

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


// The bits of a record's marks: one per system tag that a record's own rows decide.
inline constexpr std::int64_t kMarkNote = 1;
inline constexpr std::int64_t kMarkPasteVersions = 2;
inline constexpr std::int64_t kMarkAiCleanup = 4;
inline constexpr std::int64_t kMarkSync = 8;
inline constexpr std::int64_t kMarkTransfer = 16;
inline constexpr std::int64_t kMarkClipboard = 32;
inline constexpr std::int64_t kMarkGroup = 64;

// The marks of the record of table `alias` (no dot) as an integer expression: each bit set when its
// condition above holds. `group_key`, when given, is an expression already holding the record's
// group key (content_group_key_sql), read instead of computing it again.
std::string record_marks_sql(RecordKind kind, std::string_view alias, std::string_view group_key = {});
// The part of those marks that the record's own row decides (its id and its unknown_json), no
// other table: the bits of "system:sync", "system:transfer" and "system:clipboard".
std::string record_row_marks_sql(RecordKind kind, std::string_view alias);

}  // namespace tova
