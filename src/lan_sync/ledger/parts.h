// What each part of a record holds on this device, as a digest: the ledger keeps the digests it
// last stamped, so a part whose digest moved was changed here since (by the user, or by anything
// else that writes the store) and gets a stamp of this device.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "lan_sync/local/record_state.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/stamps.h"

namespace tova::lan_sync {

struct PartDigests {
  // None: the record's kind has no such part (a snippet has no annotation).
  std::array<std::optional<std::string>, kSyncPartCount> parts;
  // The ids of an image record's text versions (a set: versions are joined, never stamped);
  // empty for the other kinds.
  std::string versions;
  bool collected = false;  // the record came from clipboard collection
  std::optional<std::string>& operator[](SyncPart part) { return parts[static_cast<std::size_t>(part)]; }
  const std::optional<std::string>& operator[](SyncPart part) const { return parts[static_cast<std::size_t>(part)]; }
  bool operator==(const PartDigests&) const = default;
};

// An image record's parts; its content must have been read (load_sync_record_content).
// The digest of an image record's version set: its versions by id, whatever their order.
std::string versions_digest(const std::vector<SyncVersion>& versions);
PartDigests image_record_digests(const ImageRecordState& state);
PartDigests paste_item_digests(const SyncPasteItem& item);
PartDigests path_reference_digests(const SyncPathReference& reference);

// The parts whose stored value reads the same on every device that took it (the favourite flag,
// the note): their digests count in a row's version beside the stamps, so that two devices
// holding one stamp with two values (which no path should make) see that they differ, and the
// rule of merge.h settles on one of them.
constexpr bool part_value_compared(SyncPart part) { return part == SyncPart::Favorite || part == SyncPart::Note; }

// The digest of the value a change carries for a compared part; none for the other parts and for
// a part the change does not carry.
std::optional<std::string> carried_part_digest(const SyncChange& change, SyncPart part);

// The digest of a part holding what a record holds before anyone sets it (no note, no tags, no
// group, no pins, not a favourite, no annotation); none for content and image, which a record
// always has. A part at that value needs no stamp: it reads the same on every device.
std::optional<std::string> default_part_digest(SyncPart part);

}  // namespace tova::lan_sync
