// Edits of the same record made on two devices at once. A change a member sends while an earlier
// change of the same record from another device still waits for it in the queue was made without
// that one: where both changed the same part to different values, neither device gets the other's
// value of that part, so each keeps its own edit; the other members get both, in queue order.
// Texts of image records are left in: their versions show the receiver how to keep both.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lan_sync/model/change.h"

namespace tova::lan_sync {

struct HubRoom;
struct HubEvent;

enum EditedPart : std::uint8_t {
  kEditedFavorite = 1U << 0U,
  kEditedNote = 1U << 1U,
  kEditedTags = 1U << 2U,
  kEditedGroup = 1U << 3U,
  kEditedPins = 1U << 4U,
  kEditedPasteContent = 1U << 5U,
};

// The parts that `a` and `b`, two changes of one record, both carry with different values.
std::uint8_t conflicting_parts(const SyncChange& a, const SyncChange& b);

// `change` without `parts`; false when nothing of it is left to deliver.
bool drop_edited_parts(SyncChange& change, std::uint8_t parts);

// The queued events one sender has still to receive, by record key, looked up for each change of
// its batch: every one from another member that conflicts with `fresh` (about to be queued) keeps
// those parts from the sender, and `fresh` keeps them from that event's source. Made once per
// batch, and only read through when a change edits a record; the caller holds the room mutex and
// queues nothing else meanwhile.
class ConcurrentEdits {
 public:
  ConcurrentEdits(HubRoom& room, const std::string& sender, std::uint64_t sender_cursor)
      : room_(room), sender_(sender), cursor_(sender_cursor) {}
  void keep(HubEvent& fresh);

 private:
  HubRoom& room_;
  const std::string& sender_;
  std::uint64_t cursor_;
  bool indexed_ = false;
  std::unordered_map<std::string, std::vector<HubEvent*>> waiting_;
};

}  // namespace tova::lan_sync
