// Favourites across record kinds in one write transaction: a selection of records, exactly the
// members of one group (the group target), or the undo of an earlier call. The answer is itself an
// undo receipt, one FavoriteChange per kind that changed, so an undo can be undone in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/content_groups/record_ref.h"
#include "records/tags_pins/pins.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// The most references a call with a group target may carry (a group's member limit).
inline constexpr std::size_t kMaxFavoriteGroupReferences = 1000;

// The group the references stand for, as the UI last saw it: its id and revision. Read from an
// object with both keys or from [id, revision].
struct FavoriteGroupTarget {
  std::string id;
  std::string revision;
  bool operator==(const FavoriteGroupTarget&) const = default;
};
const json::Record<FavoriteGroupTarget>& describe(json::Tag<FavoriteGroupTarget>);

// One [record id, favourite time] pair of a receipt.
struct FavoriteTime {
  std::string id;
  std::int64_t time = 0;
  bool operator==(const FavoriteTime&) const = default;
};

// What one call changed in one kind. `pins`: after an unfavourite, every favourite pin of the kind
// as it stood before (top first); after a favourite, empty. `times`: one [id, time] pair per
// changed record in `record_ids` order, the time now held after a favourite, the time held before
// after an unfavourite. Read from an object with all four keys or from an array of the four
// values; a pair of `times` only from a two-element array.
struct FavoriteChange {
  RecordKind kind = RecordKind::Ocr;
  std::vector<std::string> record_ids;
  std::vector<RecordPin> pins;
  std::vector<FavoriteTime> times;
  bool operator==(const FavoriteChange&) const = default;
};
const json::Record<FavoriteChange>& describe(json::Tag<FavoriteChange>);

// The transaction's work on the caller's writer connection. With a group target, the references
// must be exactly the group's present members in group order at the given revision
// ("image_group_members_changed"). Each kind (ocr, paste, path_ref) among the references then has
// its favourite times read at once ("content_record_unavailable" unless every reference names its
// own live record), checked against the undo receipt when there is one
// ("content_organization_changed") and written through set_record_favorite. Kinds without a
// change have no element.
Result<std::vector<FavoriteChange>, StorageError> apply_content_favorite(
    const db::Connection& conn, const std::vector<RecordRef>& references, bool favorite,
    const std::optional<FavoriteGroupTarget>& group, const std::optional<std::vector<FavoriteChange>>& undo);

// The command's blocking task: refuses no references, or a group target with more than 1000, as
// "content_selection_invalid" before anything else; then, with the write source "manual" and the
// approved AI change ids, LAN mark intents noted, one write transaction of apply_content_favorite
// under the shared side of the storage guard. Both thread settings are restored on every path.
Result<std::vector<FavoriteChange>, std::string> run_content_favorite(
    const StorageState& state, const std::vector<RecordRef>& references, bool favorite,
    const std::optional<FavoriteGroupTarget>& group, const std::optional<std::vector<FavoriteChange>>& undo,
    const std::vector<std::string>& approved_change_ids);

}  // namespace tova

// A pair is read only from a two-element array [text, signed 64-bit integer] and written the same.
template <>
struct tova::json::Codec<tova::FavoriteTime> {
  static Status<> read(const Value& v, FavoriteTime& out);
  static Value write(const FavoriteTime& t);
  static void append(std::string& out, const FavoriteTime& t);
};
