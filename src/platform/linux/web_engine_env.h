// The script engine of the web process. WebKit starts that process with this process's environment,
// and JavaScriptCore takes its options from JSC_* variables there, so the window host settles them
// before any web view starts. No GUI library here: the tests read the same names.
#pragma once

#include <array>
#include <cstdlib>

namespace tova {

struct WebEngineSetting {
  const char* name;
  const char* value;
};

inline constexpr std::array<WebEngineSetting, 4> kWebEngineSettings{{
    // A function goes to the engine's optimising tier (DFG) after ten times the engine's own count
    // of calls and loop turns (1,000 for each of the three thresholds). The window's start and a
    // dialog's first opening run most of their code a few hundred times: at the engine's count the
    // tier compiled it, and its code and compiler state held about 5 MB of the web process on an
    // empty store; what runs hot (a scroll, a drawer redrawn on every status) still reaches the
    // tier within the first events.
    {"JSC_thresholdForOptimizeAfterWarmUp", "10000"},
    {"JSC_thresholdForOptimizeAfterLongWarmUp", "10000"},
    {"JSC_thresholdForOptimizeSoon", "10000"},
    // The engine first collects a page's heap once 32 MB were allocated, and sizes the heap from
    // what it found then. Most of what the window's start allocates is passing: the heap grown for
    // it stayed about 4 MB larger at rest than after a first collection at 8 MB. Larger heaps are
    // sized by what they hold, as before.
    {"JSC_largeHeapSize", "8388608"},
}};

// Before the first web view; a choice made in the environment stands.
inline void settle_web_engine_environment() {
  for (const auto& setting : kWebEngineSettings) ::setenv(setting.name, setting.value, 0);
}

}  // namespace tova
