/*
 * Pure per-row decisions on what a member asks for and what it offers, with kind_travels_under as
 * the scope test behind each offer.
 */
#include "lan_sync/hub/reconcile_compare.h"

#include "lan_sync/hub/member_exchange.h"

namespace tova::lan_sync {

bool member_wants(const std::optional<LedgerRow>& local, const LedgerEntry& entry, const std::string* refused) {
  // A record the host deleted is still wanted where it never was: another member's copy comes.
  if (!local || local->state == LedgerState::Wanted) return true;
  // Must follow the test above, which already accepted deleted entries for records missing here.
  if (entry.deleted) return false;
  if (ledger_table_of(local->kind) != ledger_table_of(entry.kind)) return false;
  // Deleted here at v3 with v2 listed: wanted while `refused` is null, no longer once it is v2.
  if (local->state == LedgerState::Deleted && refused != nullptr && *refused == entry.version) return false;
  return ledger_row_version(*local) != entry.version;
}

bool kind_travels_under(const SyncScope& scope, SyncRecordKind kind, bool collected) {
  // The other fields stay as constructed, so no real change is needed to ask the scope.
  SyncChange probe;
  probe.record_kind = kind;
  probe.collected = collected;
  return change_delivers_under_scope(scope, probe);
}

bool member_offers(const LedgerRow& row, const SyncScope& scope) {
  if (row.state != LedgerState::Live) return false;
  if (row.wire_key.find(":transfer-") != std::string::npos) return false;
  return kind_travels_under(scope, row.kind, row.collected);
}

}  // namespace tova::lan_sync
