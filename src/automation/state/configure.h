// Saving the AI-access configuration in one step: checks, the merge into a copy, the endpoint
// started, kept or stopped, the three files, the cache, the assistant's runs cancelled when access
// changed, the snapshot answered and sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/app_handle.h"
#include "automation/config/path_equality.h"
#include "automation/config/model.h"
#include "automation/state/view.h"
#include "core/result.h"

namespace tova {
class CommandRegistry;
}

namespace tova::automation {

class LockedAutomation;

// Binds configure_device_transfer_ai.
void register_configure_command(CommandRegistry& registry);

// The decoded arguments of configure_device_transfer_ai; an empty optional was not given (absent
// or null) and leaves its part of the configuration as it is.
struct ConfigureRequest {
  bool enabled = false;
  std::vector<std::string> allowed_folders;
  std::optional<bool> restrict_file_access;
  std::optional<std::uint32_t> port;  // range-checked here, not by the decoder
  std::optional<Permissions> permissions;
  std::optional<RecordFilter> record_filter;
  std::optional<RecordQueryLimits> record_query_limits;
};

// The command's blocking body: checks, merges into a copy of the cached configuration, adds a token
// when there is none, applies, cancels the assistant's runs when access changed, and answers (and
// sends) the new snapshot. Takes settings_write_lock() and then the automation lock; every failure
// before the apply changes nothing. A reload that fails after the apply is answered with the
// snapshot of the saved configuration, since the change did take effect.
Result<DeviceTransferSettingsView> configure_ai_access(const AppHandle& app, const ConfigureRequest& request);

// The new folder list from the requested texts: path-equal to a current entry stays as given,
// others resolved to canonical directories ("TRANSFER_FOLDER_UNAVAILABLE"); duplicates dropped.
Result<std::vector<std::string>> merge_allowed_folders(const std::vector<std::string>& current,
                                                       const std::vector<std::string>& requested);

// Applies a validated configuration under the lock: endpoint, files, cache, last_error.
Status<> apply_automation_config(LockedAutomation& locked, const Config& next, const AppHandle& app);

// True when grants, record filter, allowed folders or restrictFileAccess differ.
bool access_differs(const Config& before, const Config& after);

// Why the assistant's runs are asked to stop.
enum class AssistantCancelReason : int { UserStopped = 0, AccessChanged = 1, StopDisabled = 2, AppExit = 3 };
// Filled by the in-app assistant; nothing happens without it.
using CancelAssistantRuns = std::function<void(AssistantCancelReason reason)>;
void set_cancel_assistant_runs_hook(CancelAssistantRuns hook);
void cancel_assistant_runs(AssistantCancelReason reason);

// Cancels the assistant's runs with AccessChanged when access_differs.
void stop_assistant_runs_on_access_change(const Config& before, const Config& after);

}  // namespace tova::automation
