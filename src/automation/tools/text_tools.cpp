// fill_text and send_text: one flow that puts an AI client's text into the transfer editor and,
// for send_text or with realtime text on, pushes it to the chosen devices as a live-text update.

#include <optional>
#include <string>
#include <utility>

#include "automation/codes.h"
#include "automation/config/model.h"
#include "automation/state/lock.h"
#include "automation/tools/device_args.h"
#include "automation/tools/device_services.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/ledger.h"
#include "automation/tools/transfer_input.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "core/poison.h"
#include "lan_sync/status/lan_status.h"

namespace tova::automation {

namespace {

constexpr std::size_t kMaxToolTextBytes = 4'194'304;
constexpr std::string_view kTextRequired = "Provide non-empty text up to 4 MiB; AI cannot clear the transfer editor";
constexpr std::string_view kSubmittedMessage = "Submitted to the connection; recipient read/delivery is not confirmed";
constexpr std::string_view kFailedMessage =
    "Submission failed or is unconfirmed; check the receiving device before creating a new request";
constexpr std::string_view kFilledMessage = "Text is in the editor and has not been sent";

// White space is the Unicode White_Space property, so a text of only ideographic spaces or line
// separators cannot clear the editor either.
bool usable_tool_text(const std::string& text) {
  return text.size() <= kMaxToolTextBytes && !trim_white_space(text).empty();
}

json::Value text_tool_result(const std::string& request_id, const ResolvedTargets& targets, bool realtime,
                             const LiveTextOutcome& outcome) {
  std::string_view status = "filled";
  std::string_view message = kFilledMessage;
  if (outcome.attempted) {
    status = outcome.error ? "failed" : "submitted";
    message = outcome.error ? kFailedMessage : kSubmittedMessage;
  }
  json::Object result;
  result.append("requestId", request_id);
  result.append("status", status);
  result.append("targets", json::encode(targets.device_ids));
  result.append("realtimeTextEnabled", realtime);
  result.append("error", outcome.error ? json::Value(*outcome.error) : json::Value());
  result.append("message", message);
  return json::Value(std::move(result));
}

}  // namespace

Result<json::Value> run_text_tool(const DeviceToolCall& call, std::string_view tool, const json::Value& arguments) {
  TOVA_TRY(device_tools::TextArgs args, read_text_args(arguments));
  if (!usable_tool_text(args.text)) return err(std::string(kTextRequired));

  AutomationState& state = *call.automation;
  TOVA_TRY(const CallTargets targets, resolve_targets_of_call(call, args.target));
  const Target& target_used = targets.used;
  const ResolvedTargets& resolved = targets.resolved;

  // One text operation at a time, from admission to the stored result.
  PoisonLock send(state.send_lock);
  if (state.send_lock.poisoned()) return err(std::string(kTransferStateUnavailable));

  TOVA_TRY(LockedAutomation locked, lock_automation_state(state));
  TOVA_CHECK(recheck_tool_permission(locked, tool));
  TOVA_TRY(Admission admission, admit_transfer_request(request_tables_of(locked.fields()).transfers,
                                                       resolved.local_peer_id, args.request_id, call.fingerprint));
  if (admission.replay) return std::move(admission.stored_result);

  // The settings are read once more right before the write, so a switch flipped meanwhile counts.
  TOVA_TRY(const Config settings, recheck_tool_permission(locked, tool));
  const bool realtime = settings.realtime_text_enabled;
  const std::string& request_id = args.request_id;
  const TextResultBuilder build_result = [&request_id, &resolved, realtime](const LiveTextOutcome& outcome) {
    return text_tool_result(request_id, resolved, realtime, outcome);
  };
  return write_device_transfer_input(std::move(locked), *call.services, tool, resolved, target_used, args.text,
                                     args.request_id, call.fingerprint, settings, build_result);
}

}  // namespace tova::automation
