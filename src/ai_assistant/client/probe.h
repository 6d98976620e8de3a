// The provider probe: the smallest chat exchange, bounded by 20 seconds, timed from the client build.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ai_assistant/client/setup.h"
#include "core/result.h"

namespace tova::ai_assistant {

// The latency in whole milliseconds, or the user text of the failure.
Result<std::uint64_t> probe_provider(const ResolvedProvider& provider);

// The probe's time limit (20 s); tests shorten it.
std::chrono::milliseconds probe_time_limit();
void set_probe_time_limit(std::chrono::milliseconds limit);

}  // namespace tova::ai_assistant
