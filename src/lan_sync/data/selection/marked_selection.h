// Which records a marked-only sending rule offers: the per-record verdict with the session's
// table of selected records and their generations, the selection fields written into outgoing
// changes, and the small per-record tests the three outgoing passes share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::lan_sync {

struct SelectionState;

enum class SelectionOutcome : std::uint8_t {
  NotSelected,
  Selected,
  // The record was in the generation table and no longer qualifies.
  Deselected,
};

struct SelectionVerdict {
  SelectionOutcome outcome = SelectionOutcome::NotSelected;
  bool newly_selected = false;  // entered the generation table in this evaluation
  std::uint64_t generation = 0;  // for Deselected: the generation it had
  bool operator==(const SelectionVerdict&) const = default;
};

// The scope's switch for a kind: images, paste or files.
bool kind_shared_by_scope(RecordKind kind, const SyncScope& scope);

// The generation table's key of one record ("<kind>:<id>"; kind names hold no ':').
std::string selection_table_key(std::string_view kind, std::string_view id);

// The verdict for one record under the state's stored rule; without markedOnly every record is
// selected (generation 0). Updates the generation table and counter (saturating). Query errors
// and a rule tag name that does not normalise end it.
Result<SelectionVerdict, StorageError> evaluate_record_selection(SelectionState& state, const db::Connection& conn,
                                                                 RecordKind kind, std::string_view id,
                                                                 const SyncScope& scope);

// Writes the verdict into the change under a marked-only rule (selected, rule fingerprint,
// generation; a deselection of a record sent before becomes a bare change); without markedOnly
// the change comes back as it was. None when nothing is to be sent.
std::optional<SyncChange> apply_selection_to_change(const SelectionVerdict& verdict, std::optional<SyncChange> change,
                                                    std::string_view wire_key, SyncRecordKind record_kind,
                                                    bool previously_sent, const SyncScope& scope);

// With `admit` true at once; otherwise true unless the record is clipboard-collected (or was
// received as such, $.lanSyncClipboardCollected). No row passes.
Result<bool, StorageError> passes_clipboard_filter(const db::Connection& conn, RecordKind kind, std::string_view id,
                                                   bool admit);

// A newly selected record of this device (no wire key yet, or one of this device's keys) is sent
// whole again.
bool needs_full_resend(SelectionOutcome outcome, bool newly_selected, const std::optional<std::string>& wire_key,
                       std::string_view device_id);

// The record was inserted during the session (temp.tovaline_lan_session_records).
Result<bool, StorageError> is_session_record(const db::Connection& conn, std::string_view kind, std::string_view id);

// The rule honours groups and lists "<kind>:<group id>" (or all groups).
bool group_selected_by_rule(const SelectionRule& rule, std::string_view kind, std::string_view group_id);

// The first marker that matches the rule gives true. `current_group` is the record's group id
// when the rule selects that group (else none); `rule_tag_keys` are the rule's normalised tag
// name keys.
bool marker_matches_rule(const SelectionRule& rule, const std::vector<std::string>& markers,
                         const std::optional<std::string>& current_group,
                         const std::vector<std::string>& rule_tag_keys);

// One of the record's tag names (those that normalise) matches: any with allTags, else by key.
bool record_tags_match_rule(const SelectionRule& rule, const std::vector<std::string>& tag_names,
                            const std::vector<std::string>& rule_tag_keys);

// The name keys of the rule's tag names; the first name that does not normalise is the error.
Result<std::vector<std::string>, StorageError> normalize_rule_tag_names(const SelectionRule& rule);

struct FavoriteAndKind {
  bool favorite = false;                  // $.favoriteAtMs is an integer above 0
  std::optional<std::string> paste_kind;  // paste items only
};
// None when the record has no (live) row.
Result<std::optional<FavoriteAndKind>, StorageError> load_favorite_and_kind(const db::Connection& conn,
                                                                            RecordKind kind, std::string_view id);

}  // namespace tova::lan_sync
