// The comparisons of reconciliation (hub/reconcile_round.h), apart from any I/O: which of the
// host's listed rows a member wants, and which of its own rows it offers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "lan_sync/ledger/ledger.h"
#include "lan_sync/model/ledger.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

// A listed row of the host is wanted when this device lacks the record, waits for it, or holds
// another version of it. One the host deleted is wanted only where the record never was (the host
// gets another member's copy for it); none is wanted that this device deleted in the very version
// listed, or in a version it already asked for and found older than the deletion (`refused`, when
// given: nothing came after the deletion).
bool member_wants(const std::optional<LedgerRow>& local, const LedgerEntry& entry,
                  const std::string* refused = nullptr);

// Whether a record of this kind (and clipboard origin) may travel under `scope`.
bool kind_travels_under(const SyncScope& scope, SyncRecordKind kind, bool collected);

// Whether `key` is asked for in `version` for the first time: notes it in `asked` (emptied first
// when it holds `cap` other keys). Each version is asked for once, so a copy that settles nothing
// is not asked for again and again.
template <typename Map>
bool first_ask_in_version(Map& asked, const std::string& key, const std::string& version, std::size_t cap) {
  const auto found = asked.find(key);
  if (found != asked.end() && found->second == version) return false;
  if (found == asked.end() && asked.size() >= cap) asked.clear();
  asked.insert_or_assign(key, version);
  return true;
}

// Whether this device offers its row: a record here (not deleted, not waiting), not a transfer,
// of a kind its sending scope lets travel.
bool member_offers(const LedgerRow& row, const SyncScope& scope);

}  // namespace tova::lan_sync
