// Who changed one part of a synced record last, and when. Every device keeps such a stamp per part
// of each record it syncs (lan_sync/ledger/), a change carries the stamps of the parts it carries,
// and where two devices changed one part the later stamp wins on every device
// (lan_sync/ledger/merge.h), so that all of them end with the same record.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tova::lan_sync {

// A stamp orders by its time first, then by the device id: two stamps of one part are never equal
// unless they name the same change.
struct PartStamp {
  std::int64_t at_ms = 0;  // the device's clock when it noted the change, in ms since the Unix epoch
  std::string device;      // the id of the device that made the change (32 lower-case hex digits)
  auto operator<=>(const PartStamp&) const = default;
  bool operator==(const PartStamp&) const = default;
};

// The parts of a record that change apart from each other. Content is what the record holds
// (an image record's recognised text with its details, a snippet's text or image, a path
// reference's file); image and annotation are an image record's picture and its drawing on it.
enum class SyncPart : std::uint8_t { Content, Image, Annotation, Favorite, Note, Tags, Group, Pins };
inline constexpr std::size_t kSyncPartCount = 8;
inline constexpr std::array<SyncPart, kSyncPartCount> kSyncParts = {
    SyncPart::Content, SyncPart::Image, SyncPart::Annotation, SyncPart::Favorite,
    SyncPart::Note,    SyncPart::Tags,  SyncPart::Group,      SyncPart::Pins};
// "content", "image", "annotation", "favorite", "note", "tags", "group", "pins".
std::string_view sync_part_name(SyncPart part);

// The stamps of a change, one for each part it carries: a part without a stamp was not carried.
struct SyncStamps {
  std::optional<PartStamp> content;
  std::optional<PartStamp> image;
  std::optional<PartStamp> annotation;
  std::optional<PartStamp> favorite;
  std::optional<PartStamp> note;
  std::optional<PartStamp> tags;
  std::optional<PartStamp> group;
  std::optional<PartStamp> pins;
  std::optional<PartStamp>& operator[](SyncPart part);
  const std::optional<PartStamp>& operator[](SyncPart part) const;
  bool empty() const;
  bool operator==(const SyncStamps&) const = default;
};

// A stamp is written as [at_ms, "device"]; the stamps as an object keyed by part name, only the
// stamped parts written; unknown keys, repeated keys and a device id that is not 32 lower-case
// hex digits are refused.
const json::Record<SyncStamps>& describe(json::Tag<SyncStamps>);

// Whether `text` is a device id as stamps carry it.
bool is_stamp_device_id(std::string_view text);

}  // namespace tova::lan_sync

namespace tova::json {
template <typename T, typename Enable>
struct Codec;
template <>
struct Codec<lan_sync::PartStamp, void> {
  static Status<> read(const Value& v, lan_sync::PartStamp& out);
  static Value write(const lan_sync::PartStamp& stamp);
  static void append(std::string& out, const lan_sync::PartStamp& stamp);
};
}  // namespace tova::json
