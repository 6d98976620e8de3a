/*
 * Compares a change about to be queued with the events its sender has yet to receive for the same
 * record, and notes as bit masks which parts each side must not get from the other.
 * ConcurrentEdits finds the pairs and stores the masks in both events, and a separate function
 * strips masked parts from a change. The index points into the room's queue, so queued events must
 * stay in place while it is in use.
 */
#include "lan_sync/hub/concurrent_edits.h"

#include "lan_sync/hub/room.h"

namespace tova::lan_sync {

namespace {

// A part missing on either side is no conflict: note "a" against no note gives false, and so do
// two equal notes.
template <typename T>
bool both_differ(const std::optional<T>& a, const std::optional<T>& b) {
  return a && b && *a != *b;
}

bool is_paste(const SyncChange& change) {
  return change.record_kind == SyncRecordKind::PasteText || change.record_kind == SyncRecordKind::PasteImage;
}

}  // namespace

std::uint8_t conflicting_parts(const SyncChange& a, const SyncChange& b) {
  if (a.key != b.key || a.record_kind != b.record_kind || a.created || b.created) return 0;
  std::uint8_t parts = 0;
  if (both_differ(a.favorite, b.favorite)) parts |= kEditedFavorite;
  if (a.organization && b.organization) {
    const SyncOrganization& x = *a.organization;
    const SyncOrganization& y = *b.organization;
    if (both_differ(x.note, y.note)) parts |= kEditedNote;
    if (both_differ(x.tags, y.tags)) parts |= kEditedTags;
    if (both_differ(x.group, y.group)) parts |= kEditedGroup;
    if (both_differ(x.pins, y.pins)) parts |= kEditedPins;
  }
  // Text and image share one bit, and images are compared by hash alone.
  if (is_paste(a) && (both_differ(a.text, b.text) ||
                      (a.image && b.image && a.image->sha256 != b.image->sha256))) {
    parts |= kEditedPasteContent;
  }
  return parts;
}

bool drop_edited_parts(SyncChange& change, std::uint8_t parts) {
  if (parts == 0) return true;
  if ((parts & kEditedFavorite) != 0) change.favorite.reset();
  if ((parts & kEditedPasteContent) != 0) {
    change.text.reset();
    change.image.reset();
    // The timestamp goes with the paste content and does not count in the return below, so a
    // change left with only a timestamp is reported as empty.
    change.timestamp.reset();
  }
  if (change.organization) {
    SyncOrganization& organization = *change.organization;
    if ((parts & kEditedNote) != 0) organization.note.reset();
    if ((parts & kEditedTags) != 0) organization.tags.reset();
    if ((parts & kEditedGroup) != 0) organization.group.reset();
    if ((parts & kEditedPins) != 0) organization.pins.reset();
    // An organization without fields would still count as something to deliver below, so the empty
    // shell is removed. No mask bit covers selected, which is enough by itself to keep it.
    if (!organization.group && !organization.pins && !organization.tags && !organization.note &&
        !organization.selected) {
      change.organization.reset();
    }
  }
  return change.organization || change.content || change.text || change.image || change.favorite ||
         change.annotation || change.file;
}

void ConcurrentEdits::keep(HubEvent& fresh) {
  if (fresh.change.created) return;
  if (!indexed_) {
    // Set before the walk, so the queue is read once per object even when nothing in it qualifies.
    indexed_ = true;
    // The queue is in sequence order: what the sender has taken lies at its front.
    for (auto event = room_.events.rbegin(); event != room_.events.rend() && event->sequence > cursor_; ++event) {
      if (event->one_time || event->change.created || event->source == sender_) continue;
      if (!event->recipients.contains(sender_)) continue;
      waiting_[event->change.key].push_back(&*event);
    }
  }
  const auto found = waiting_.find(fresh.change.key);
  if (found == waiting_.end()) return;
  for (HubEvent* queued : found->second) {
    const std::uint8_t parts = conflicting_parts(queued->change, fresh.change);
    if (parts == 0) continue;
    // Masks add up over a batch: a clash on the note (2) and a later one on the tags (4) leave 6
    // on the queued event.
    queued->kept_parts[sender_] |= parts;
    fresh.kept_parts[queued->source] |= parts;
  }
}

}  // namespace tova::lan_sync
