// What the history writers and the note code use of the neighbouring record services: the tag
// ids of a record, the privacy-review reading of its flags, the LAN mark intents of the organising
// commands, and the two hooks that later subsystems fill (privacy refresh, tag edits).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

// A record kind as the commands take it: "ocr", "paste" or "path_ref"; any other word fails the
// argument decoding.
const json::Enum<RecordKind>& describe(json::Tag<RecordKind>);

// The most change ids one `aiReview` may carry.
inline constexpr std::size_t kMaxReviewChangeIds = 20000;

// The optional `aiReview` argument of the manual edits: the AI change ids the user approved
// ({"changeIds": [...]}; an absent list approves nothing, other keys are refused).
struct ManualReview {
  std::vector<std::string> change_ids;
};
const json::Record<ManualReview>& describe(json::Tag<ManualReview>);

// The record's tag ids: user tags by name key, then the system tags that apply. A record that does
// not exist has none.
Result<std::vector<std::string>, StorageError> record_tag_ids(const db::Connection& conn, RecordKind kind,
                                                              std::string_view record_id);

// One of the reasons that keep a record waiting for a privacy review.
bool is_privacy_review_reason(std::string_view reason);
// `privacyManagement` of the flags is an object with `automatic` true and a review reason.
bool privacy_review_pending(const json::Value& unknown_json);

// The calling thread's flag: set by the user's organising commands for the time of their write,
// so the writers they call note LAN mark intents.
bool lan_mark_intent_flag();
// Sets the flag for the lifetime of the object and puts the previous value back, on every path.
class LanMarkIntentScope {
 public:
  LanMarkIntentScope();
  ~LanMarkIntentScope();
  LanMarkIntentScope(const LanMarkIntentScope&) = delete;
  LanMarkIntentScope& operator=(const LanMarkIntentScope&) = delete;

 private:
  bool previous_;
};

// Adds (kind, id, marker) to the connection's temporary intent table when the LAN exchange made
// one; without the table nothing happens.
Result<Unit, StorageError> note_lan_mark_intent(const db::Connection& conn, RecordKind kind,
                                                std::string_view record_id, std::string_view marker);

// Recomputes a record's privacy state after its text was written, inside the caller's
// transaction. Until the privacy subsystem installs its hook this does nothing.
using RecordPrivacyRefresh = std::function<Result<Unit, StorageError>(
    const db::Connection&, RecordKind, std::string_view record_id, const std::optional<std::string>& origin)>;
void set_record_privacy_refresh_hook(RecordPrivacyRefresh hook);
Result<Unit, StorageError> refresh_record_privacy_after_edit(const db::Connection& conn, RecordKind kind,
                                                             std::string_view record_id,
                                                             const std::optional<std::string>& origin);

// Applies a record's tag ids inside the caller's transaction. Until the tag subsystem installs its
// hook a non-empty list is refused rather than dropped; an empty one is nothing to do.
using RecordTagEdit = std::function<Result<Unit, StorageError>(const db::Connection&, RecordKind,
                                                               std::string_view record_id,
                                                               const std::vector<std::string>& tag_ids)>;
void set_record_tag_edit_hook(RecordTagEdit hook);
Result<Unit, StorageError> apply_record_tag_edit(const db::Connection& conn, RecordKind kind,
                                                 std::string_view record_id, const std::vector<std::string>& tag_ids);

}  // namespace tova
