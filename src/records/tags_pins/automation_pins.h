// Pins and unpins asked for by AI clients through the automation tools: records of one kind in one
// pin scope, each visible in the user's AI access scope (and in "history" so must be its groups),
// all in one write transaction of its own. Groups are neither pinned nor reordered, and no LAN
// mark intent is noted: a running LAN session's own triggers see the changed pins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/ai_write_context.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// `scope` "history", "favorites" or "archive"; `pinned` true pins, false unpins. Runs under the
// AI write context the caller installed on the thread; `settings` decide what the AI may see.
// New pins go on top in request order; a record already pinned keeps its place. Nothing or the
// first refusal, with no pin of the request left behind.
Result<Unit, StorageError> apply_automation_pins(Storage& storage, const AiWriteScope& settings, RecordKind kind,
                                                 const std::vector<std::string>& record_ids, std::string_view scope,
                                                 bool pinned);

}  // namespace tova
