// The AI-access settings of one tool call in the form the record stores test writes against: the
// workspace switches and, per kind, the strict visibility predicate (private records always
// hidden, a closed workspace the constant false).
#pragma once

#include "storage/ai_write_context.h"

namespace tova::automation {

struct Config;

// The scope holds its own copy of the settings, so it outlives the caller's snapshot.
AiWriteScope ai_write_scope_of(const Config& settings);

}  // namespace tova::automation
