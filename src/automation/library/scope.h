// The AI-access scope in the automation settings' terms: the listing form of the record predicate
// (the one that lets a private record through for redaction) and the settings-level forms of the
// scope checks that the record stores offer over AiWriteScope (records/ai_scope.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/ai_scope.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::automation {

struct Config;

// The predicate over alias `r` for listing and reading saved text, appending its values to
// `params`: "0" (no value) when the kind's workspace is closed, otherwise the record filter with
// private records hidden unless `privateRecords` is "redact", the kind is ocr or paste and its
// readText grant is on. Never use it for a write: those use the strict form.
std::string ai_listing_predicate(const Config& settings, RecordKind kind, std::vector<db::SqlValue>& params);

// Whether private records pass the listing form for this kind (they then need redaction).
bool ai_listing_shows_private(const Config& settings, RecordKind kind);

// list_visible_tags with these settings' workspaces, strict predicate and excluded tag ids.
Result<std::vector<VisibleTag>, StorageError> list_visible_tags_for(const db::Connection& conn,
                                                                    const Config& settings);

}  // namespace tova::automation
