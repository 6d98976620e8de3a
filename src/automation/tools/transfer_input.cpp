#include "automation/tools/transfer_input.h"

#include <utility>

#include "automation/audit/audit.h"
#include "automation/config/model.h"
#include "automation/state/lock.h"
#include "automation/tools/device_services.h"
#include "automation/tools/ledger.h"
#include "core/clock.h"
#include "lan_sync/data/live/commands.h"

namespace tova::automation {

namespace {

constexpr std::string_view kSendText = "send_text";

LiveTextOutcome make_live_text_update(DeviceTransferServices& services, const ResolvedTargets& targets,
                                      const std::string& text, std::uint64_t live_version) {
  LiveTextOutcome outcome;
  outcome.attempted = true;
  // The session gets copies: nothing of the call is shared with the LAN layer once it returns.
  const std::string local_peer_id = targets.local_peer_id;
  const std::vector<std::string> device_ids = targets.device_ids;
  Result<std::optional<std::uint64_t>> answer = services.apply_live_text(local_peer_id, text, device_ids, live_version);
  if (answer)
    outcome.live_version = *answer;
  else
    outcome.error = answer.error();
  return outcome;
}

}  // namespace

Result<json::Value> write_device_transfer_input(LockedAutomation locked, DeviceTransferServices& services,
                                                std::string_view tool, const ResolvedTargets& targets,
                                                const Target& target_used, const std::string& text,
                                                const std::string& request_id, const std::string& fingerprint,
                                                const Config& settings, const TextResultBuilder& build_result) {
  AutomationState& state = locked.state();
  const std::uint64_t input_version = ++state.automation_version;
  // Taken even when no update follows, so live versions keep rising with the inputs.
  const std::uint64_t live_version = lan_sync::next_live_version(state);
  {
    TransferRequestRegistry& registry = request_tables_of(locked.fields()).transfers;
    json::Object provisional;
    provisional.append("requestId", request_id);
    provisional.append("status", "submitting");
    store_request_response(registry.requests, request_id, RequestEntry{fingerprint, json::Value(std::move(provisional))});
  }
  // Never hold the automation state across the network exchange.
  locked.release();

  LiveTextOutcome outcome;
  if (tool == kSendText || settings.realtime_text_enabled)
    outcome = make_live_text_update(services, targets, text, live_version);
  std::optional<std::int64_t> submitted_at;
  if (outcome.submitted()) submitted_at = clock().now_ms();

  TOVA_TRY(LockedAutomation relocked, lock_automation_state(state));
  AutomationFields& fields = relocked.fields();
  TransferRequestRegistry& registry = request_tables_of(fields).transfers;
  // Another session took over meanwhile: the update stays made, but nothing of it is recorded.
  if (registry.connection_key != targets.local_peer_id) return err(std::string(kConnectionChangedWhileSubmitting));

  fields.device_input = DeviceTransferInput{
      .version = input_version,
      .local_peer_id = targets.local_peer_id,
      .targets = targets.device_ids,
      .target = target_used,
      .text = text,
      .submitted = outcome.submitted(),
      .submitted_at = submitted_at,
      .live_version = outcome.submitted() ? outcome.live_version : std::nullopt,
      .error = outcome.error,
  };
  const std::uint64_t revision = fields.device_targets ? fields.device_targets->revision : 0;
  fields.device_targets = DeviceTargets{targets.local_peer_id, target_used, revision};

  json::Value result = build_result(outcome);
  store_request_response(registry.requests, request_id, RequestEntry{fingerprint, result});
  // Emitted under the lock, so no other input change can come between storing and telling.
  emit_device_transfer_input(*fields.device_input);
  relocked.release();
  return result;
}

void emit_device_transfer_input(const DeviceTransferInput& input) {
  (void)emit_to_main_window(kDeviceTransferInputEvent, serialize_device_transfer_input(input));
}

}  // namespace tova::automation
