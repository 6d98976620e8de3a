// The script engine of the web process. WebKit starts that process with this process's environment,
// and JavaScriptCore takes its options from JSC_* variables there, so the window host settles them
// before any web view starts. No GUI library here: the tests read the same names.
#pragma once

#include <array>
#include <cstdlib>

namespace tova {

// A function goes to the engine's optimising tier (DFG) after ten times the engine's own count of
// calls and loop turns (1,000 for each of the three thresholds). The window's start and a dialog's
// first opening run most of their code a few hundred times: at the engine's count the tier compiled
// it, and its code and compiler state held about 5 MB of the web process on an empty store; what
// runs hot (a scroll, a drawer redrawn on every status) still reaches the tier within the first
// events.
inline constexpr std::array<const char*, 3> kWebEngineOptimiseThresholds{
    "JSC_thresholdForOptimizeAfterWarmUp", "JSC_thresholdForOptimizeAfterLongWarmUp", "JSC_thresholdForOptimizeSoon"};
inline constexpr const char kWebEngineOptimiseThreshold[] = "10000";

// Before the first web view; a choice made in the environment stands.
inline void settle_web_engine_environment() {
  for (const char* name : kWebEngineOptimiseThresholds) ::setenv(name, kWebEngineOptimiseThreshold, 0);
}

}  // namespace tova
