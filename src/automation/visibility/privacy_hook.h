// The privacy view of a record as far as AI access needs it: whether a current redacted text
// exists. Privacy management installs the resolver; until it does, no private record has one, so
// private records never count as visible.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::db {
class Connection;
}

namespace tova::automation {

// The record's redacted text, or none when it is not private or has no current redaction; a
// database failure is the error.
using ResolveRecordPrivacy = std::function<Result<std::optional<std::string>, StorageError>(
    const db::Connection& conn, RecordKind kind, const std::string& record_id)>;

// Installs (or, with an empty function, removes) the resolver; any thread may call it.
void set_resolve_record_privacy_hook(ResolveRecordPrivacy hook);

// The installed resolver's answer; none when no resolver is installed.
Result<std::optional<std::string>, StorageError> resolve_record_privacy(const db::Connection& conn, RecordKind kind,
                                                                        const std::string& record_id);

}  // namespace tova::automation
