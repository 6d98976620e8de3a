// Reading the user's note on one record for AI clients. Notes of private records are never served.
#pragma once

#include "core/json.h"
#include "core/result.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;

// The largest note returned, in bytes of the stored text.
inline constexpr long long kRecordNoteReadLimit = 40000;

// The "read_record_note" tool: its own gate, argument checks and the result object
// {kind, recordId, note, status, updatedAt}, or the error text the client sees.
Result<json::Value> read_record_note(Storage& storage, const Config& settings, const json::Value& arguments);

}  // namespace tova::automation
