/*
 * Lists the parts a change carries and copies onto it the ledger row's stamps for just those
 * parts, so both functions agree on what counts as carried.
 */
#include "lan_sync/ledger/carried.h"

namespace tova::lan_sync {

CarriedParts carried_parts(const SyncChange& change) {
  CarriedParts parts{};
  const auto set = [&](SyncPart part) { parts[static_cast<std::size_t>(part)] = true; };
  // The kind decides what an image means: on an Ocr record it is the Image part, on other kinds it
  // is Content.
  if (change.record_kind == SyncRecordKind::Ocr) {
    if (change.content) set(SyncPart::Content);
    if (change.image) set(SyncPart::Image);
    if (change.annotation) set(SyncPart::Annotation);
  } else if (change.text || change.image || change.file || change.timestamp) {
    set(SyncPart::Content);
  }
  if (change.favorite) set(SyncPart::Favorite);
  if (const auto& organization = change.organization) {
    if (organization->note) set(SyncPart::Note);
    if (organization->tags) set(SyncPart::Tags);
    if (organization->group) set(SyncPart::Group);
    if (organization->pins) set(SyncPart::Pins);
  }
  return parts;
}

void stamp_change(SyncChange& change, const LedgerRow& row) {
  const CarriedParts parts = carried_parts(change);
  SyncStamps stamps;
  // An unstamped part is left out: a change carrying Note and Tags whose row has stamped only Note
  // gets one stamp.
  for (SyncPart part : kSyncParts)
    if (carries(parts, part) && row[part] && !is_unstamped(row[part]->stamp)) stamps[part] = row[part]->stamp;
  // Always set, also when every carried part is still unstamped: the receiver decides by stamps.
  change.stamps = std::move(stamps);
}

}  // namespace tova::lan_sync
