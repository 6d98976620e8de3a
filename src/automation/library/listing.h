// "list_records": how AI clients find records. One workspace, an optional ASCII-case-blind search,
// pages of at most the configured limit, each record with a short summary and, unless private,
// the organisation facts later tools need (content version, cleanup state, tags, pins, favourite).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
}
namespace tova::db {
class Connection;
}

namespace tova::automation {

struct Config;
struct ListArgs;

inline constexpr std::uint32_t kListMaxOffset = 100000;
inline constexpr std::size_t kListMaxSearchBytes = 1024;
inline constexpr std::size_t kListSummaryChars = 240;

// The whole answer of "list_records", which the dispatcher returns unchanged: the result object,
// or an error text ("Invalid record search or page" for a bound broken before any database work,
// else a StorageError's display text). One deferred read transaction, so the count and the page
// agree.
Result<json::Value> list_records_for_ai(Storage& storage, const Config& settings, const ListArgs& args);

// The first four keys of a listed record: {"id", "summary", "createdAt", "archiveMonth"}.
json::Object map_listed_record_row(std::string id, std::string summary, std::int64_t created_at,
                                   std::optional<std::string> archive_month);

// Adds the organisation keys of a non-private record, in order: "contentVersion" and
// "cleanupStatus" when cleanup is possible for the kind, "tagIds" with the `tags` grant,
// "pinScopes", "isFavorite". Runs inside the caller's transaction.
Result<Unit, StorageError> enrich_listed_record(const db::Connection& conn, const Config& settings, RecordKind kind,
                                                json::Object& record);

// The pin scopes in which the record is pinned, in the order "history", "favorites", "archive".
Result<std::vector<std::string_view>, StorageError> record_pin_scopes(const db::Connection& conn, RecordKind kind,
                                                                      std::string_view record_id);

// Whether listed records of `kind` carry a content version: `suggestCleanup` granted and the
// kind's text or image-path grant on; never for path references.
bool listing_cleanup_possible(const Config& settings, RecordKind kind);

}  // namespace tova::automation
