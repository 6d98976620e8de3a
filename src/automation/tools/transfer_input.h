// The editor input an AI client fills or sends: the versioned DeviceTransferInput, the optional
// live-text update to the chosen devices (made with the automation lock released), and the event
// that tells the main window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "automation/device/targets.h"
#include "automation/tools/device_args.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::automation {

class LockedAutomation;
class DeviceTransferServices;
struct Config;

inline constexpr std::string_view kDeviceTransferInputEvent = "device-transfer-input";
inline constexpr std::string_view kConnectionChangedWhileSubmitting =
    "Connection changed while submitting; check the receiving device";

// How the live-text update went: none made, made and succeeded (with the version it reported, if
// any), or made and failed with `error`.
struct LiveTextOutcome {
  bool attempted = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> live_version;
  bool submitted() const { return attempted && !error; }
};

// Builds the tool's final result from the outcome (the three statuses and messages).
using TextResultBuilder = std::function<json::Value(const LiveTextOutcome& outcome)>;

// The part of fill_text and send_text after a new admission. Entered holding `locked` (settings
// just re-checked); raises the automation version (the input's version) and takes the next live
// version, records the provisional {"requestId", "status": "submitting"}, releases the lock, makes
// the update when `tool` is send_text or realtime text is on, takes the lock again and — unless
// the registry's connection key changed (kConnectionChangedWhileSubmitting) — stores the input and
// the saved targets, replaces the provisional result with `build_result(outcome)`, emits
// "device-transfer-input" and releases the lock. Answers the final result.
Result<json::Value> write_device_transfer_input(LockedAutomation locked, DeviceTransferServices& services,
                                                std::string_view tool, const ResolvedTargets& targets,
                                                const Target& target_used, const std::string& text,
                                                const std::string& request_id, const std::string& fingerprint,
                                                const Config& settings, const TextResultBuilder& build_result);

// Emits "device-transfer-input" to the main window with the input's JSON (a failed emit dropped).
void emit_device_transfer_input(const DeviceTransferInput& input);

}  // namespace tova::automation
