// The tag catalogue: tag names and their comparison keys, creating and renaming tags, and the
// read-only tag queries of the UI (usage per kind, the tags a list can filter by, the tag ids of a
// selection).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/tags_pins/tag_lookups.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// A tag name as stored, and the key that keeps names unique.
struct NormalizedTagName {
  std::string name;
  std::string name_key;
};

// Refuses control characters (below U+0020, U+007F-U+009F) in the raw text, joins runs of Unicode
// White_Space into one U+0020 and drops them at both ends, then requires 1 to 40 scalar values.
// The key is the full lower case in the root locale (Final_Sigma applies); nothing else is folded.
// Pure: LAN sync and the source application tags call it as well.
Result<NormalizedTagName, StorageError> normalize_tag_name(std::string_view name);

// A tag as the UI and the automation tools receive it: {id, name, rowVersion, usageCount}. The tag
// list's entries have the same form, so both are one type.
using TagDto = TagUsage;

// Nothing when no tag other than `skip_id` has the key, else "标签名称已存在（冲突标签 ID：{id}）".
Result<Unit, StorageError> check_tag_name_conflict(const db::Connection& conn, std::string_view name_key,
                                                   std::optional<std::string_view> skip_id);
// The tag with its number of record links (deleted and archived records count), or "未找到标签：{id}".
Result<TagDto, StorageError> load_tag_dto(const db::Connection& conn, std::string_view tag_id);

// Creates a tag named `name` (normalised before the writer is taken) with a fresh "tag_" id, in
// its own write transaction under the context the calling thread holds. The caller holds the
// storage read guard.
Result<TagDto, StorageError> insert_tag(Storage& storage, std::string_view name);

// The work of `rename_tag` under the caller's storage read guard: the id, system tag, version and
// name checks before the writer is taken, then the version guard, the name conflict check (the tag's
// own row skipped) and the update in one write transaction.
Result<TagDto, StorageError> rename_tag_tx(Storage& storage, std::string_view tag_id,
                                           std::int64_t expected_row_version, std::string_view name);

// The nine built-in tag ids: the stored private tag, then the eight derived ones.
inline constexpr std::string_view kSystemTagIds[] = {
    "system:private",        "system:archive", "system:ai-cleanup", "system:note",      "system:paste-versions",
    "system:sync",           "system:transfer", "system:group",     "system:clipboard",
};

// Records of each kind carrying one tag.
struct TagKindCounts {
  std::uint64_t ocr = 0;
  std::uint64_t paste = 0;
  std::uint64_t path_ref = 0;
  bool operator==(const TagKindCounts&) const = default;
};
const json::Record<TagKindCounts>& describe(json::Tag<TagKindCounts>);
using TagUsageSummary = std::map<std::string, TagKindCounts>;

// Every stored tag and every system tag with the live records of each kind carrying it (deleted
// image records never count; archived records do), from one read snapshot.
Result<TagUsageSummary, StorageError> load_tag_usage_summary(Storage& storage);

// The records a filter bar lists: the active history (live, or pinned in the kind's history pins),
// all, the favourites, the favourites of the active history, or the archive.
enum class TagFilterScope { Active, All, Favorites, ActiveFavorites, Archive };
const json::Enum<TagFilterScope>& describe(json::Tag<TagFilterScope>);

// The stored tags that a record of the scope carries (sorted by id), then the derived system tags
// that a record of the scope satisfies; at most nine statements in one read snapshot.
Result<std::vector<std::string>, StorageError> load_available_filter_tags(Storage& storage, RecordKind kind,
                                                                          TagFilterScope scope);

// The tag ids of each distinct record id (at most 200, none blank), from one read snapshot; the first
// record that does not exist fails the whole call.
Result<std::map<std::string, std::vector<std::string>>, StorageError> load_records_tag_ids(
    Storage& storage, RecordKind kind, const std::vector<std::string>& record_ids);

}  // namespace tova
