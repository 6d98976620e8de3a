// The application's side of the privacy worker: the one worker process, started on demand, kept
// between checks and shut down when it fails, when the installed files change, when it has been
// idle too long, when the privacy settings change, or when the application exits.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "privacy_model/files.h"
#include "privacy_model/worker/protocol.h"

namespace tova::privacy_model {

// What a successful check found: the categories sorted by bytes, each once, and the spans in the
// order the worker sent them.
struct ModelCheckResult {
  std::vector<std::string> categories;
  std::vector<PrivacySpan> spans;
  bool operator==(const ModelCheckResult&) const = default;
};

// Told the stage of a check: 0 once the request was accepted, 1 once the worker has the text.
using ModelCheckProgress = std::function<void(int stage)>;

// The worker generation: raised by every stop, read once at the start of a check.
std::uint64_t current_worker_generation();

// Examines the text with the slot's worker, starting one when needed. Error codes are texts.
Result<ModelCheckResult> run_privacy_worker_check(std::string_view text, const LaunchSnapshot& snapshot,
                                                  std::uint64_t generation, const CancelFlag* cancel,
                                                  const ModelCheckProgress& progress);

// Kills the worker now; never waits for a running check, which sees the new generation.
void stop_privacy_worker();

// Shuts a worker down that has not answered for 120 s; never waits for a running check.
void release_idle_privacy_worker();

// Shuts the slot's worker down when no check holds it at this moment; otherwise leaves it, and the
// check using it, alone. The generation stays: checks under way are not cancelled.
void release_privacy_worker_if_free();

}  // namespace tova::privacy_model
