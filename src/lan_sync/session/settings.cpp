/*
 * Changes interval and scope by sending the running session a command and waiting for its reply,
 * or stores a new sending rule directly when no session runs. The input is checked before a lock
 * is taken. The slot lock is given up as soon as the command is sent or the direct path is chosen,
 * while the control lock stays held to the end. On both paths a successful write of the rule ends
 * the recorded load failure.
 */
#include "lan_sync/session/settings.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/channel.h"
#include "lan_sync/codes.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/status/scope_check.h"
#include "lan_sync/status/sending_rules.h"

namespace tova::lan_sync {

bool is_valid_sync_interval(std::uint32_t seconds) { return seconds == 3 || seconds == 5 || seconds == 10; }

namespace {

// Without a session only a new sending rule that leaves every switch as it is can be taken.
bool settings_rule_only_change(const LanSyncStatus& current, const ScopePatch& patch) {
  // Both scopes are compared with their rule left out, so a patch that merely restates a switch's
  // present value still counts as a change of the rule alone.
  const SyncScope next = apply_scope_patch(current.scope, patch);
  return scope_without_rule(next) == scope_without_rule(current.scope);
}

Result<LanSyncStatus> settings_store_rule(LanSyncState& lan, const SelectionRule& rule) {
  // Written before the status is touched, so a failed write leaves the old rule in the status.
  if (!write_sending_rules(rule)) return err(kSyncSendingSaveFailed);
  PoisonLock lock(lan.status->mutex);
  if (lan.status->mutex.poisoned()) return err(kSyncStateUnavailable);
  LanSyncStatus& status = lan.status->status;
  status.scope.selection = rule;
  end_sending_load_failure(*lan.status);
  return status;
}

}  // namespace

Result<LanSyncStatus> update_lan_session_settings(LanSyncState& lan, std::optional<std::uint32_t> interval_seconds,
                                                  const std::optional<ScopePatch>& patch,
                                                  std::chrono::steady_clock::duration reply_wait) {
  if (patch && patch->selection && !is_valid_sync_scope(*patch)) return err(kSyncInvalidData);
  if (interval_seconds && !is_valid_sync_interval(*interval_seconds)) return err(kSyncInvalidInterval);

  PoisonLock control(*lan.control);
  if (lan.control->poisoned()) return err(kSyncStateUnavailable);
  std::optional<PoisonLock> slot_lock;
  // Held in an optional so that both paths can release the slot early: neither the write of the
  // rule nor the wait for the reply keeps other threads from it.
  slot_lock.emplace(lan.session->mutex);
  if (lan.session->mutex.poisoned()) return err(kSyncStateUnavailable);
  const std::shared_ptr<LanSessionHandle> handle = lan.session->handle;
  const bool running = handle && !handle->stop_requested();

  // An interval always needs a session: a new rule sent together with interval 5 while nothing
  // runs fails this test and gets kSyncNotRunning.
  if (!running && patch && patch->selection && !interval_seconds &&
      settings_rule_only_change(lan_sync_status_snapshot(*lan.status), *patch)) {
    slot_lock.reset();
    return settings_store_rule(lan, *patch->selection);
  }
  if (!running) return err(kSyncNotRunning);

  auto [reply, answer] = diag::OneShot<Status<>>::make();
  if (!handle->send_settings(SessionSettingsCommand{patch, interval_seconds, std::move(reply)}))
    return err(kSyncNotRunning);
  slot_lock.reset();

  std::optional<Status<>> answered;
  // A timeout ends only the wait. The command has already been handed over and is not withdrawn
  // here.
  if (answer.wait_until(std::chrono::steady_clock::now() + reply_wait, answered) != diag::OneShot<Status<>>::Wait::Received)
    return err(kSyncTimeout);
  if (!*answered) return err(std::move(*answered).error());
  if (patch && patch->selection) {
    if (!write_sending_rules(*patch->selection)) return err(kSyncSendingSaveFailed);
    // The rule the session took is stored: the failed load no longer governs anything.
    PoisonLock lock(lan.status->mutex);
    end_sending_load_failure(*lan.status);
  }
  return lan_sync_status_snapshot(*lan.status);
}

}  // namespace tova::lan_sync
