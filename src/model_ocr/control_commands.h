// The commands that control a model on its server: its state, loading and releasing it, and the
// check of what a server offers. Every wait on a server runs on the blocking pool.
#pragma once

#include "model_ocr/load_release.h"
#include "model_ocr/server_check.h"

namespace tova {
class CommandRegistry;
}

namespace tova::model_ocr {

// The waits and limits are the defaults everywhere but in tests, which shorten them.
void register_model_control_commands(CommandRegistry& registry, const ModelWaitTimings& timings = {},
                                     const ServerCheckLimits& check_limits = {});

}  // namespace tova::model_ocr
