// Editing a text paste item: the editor's snapshot (current text, edit token, versions) and the
// three changes it sends (save a new text, select an earlier version, delete a version), each
// guarded by the edit token against stale views and made idempotent by a per-item receipt of its
// request id.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "records/paste_snippets/items.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_rows.h"

namespace tova {

class Storage;
class StorageState;

// The most an item's text may hold, in bytes, as read from its file or sent by a save.
inline constexpr std::size_t kPasteEditTextLimit = 4 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Records

// The change a mutation applies, tagged by `kind`.
struct PasteTextAction {
  struct Save {
    std::string text;
  };
  struct Select {
    std::string version_id;
  };
  struct Delete {
    std::string version_id;
  };
  std::variant<Save, Select, Delete> action;
};
const json::Union<PasteTextAction>& describe(json::Tag<PasteTextAction>);

// The `mutation` argument of `mutate_paste_text`.
struct PasteTextMutation {
  std::string record_id;
  std::uint64_t storage_revision = 0;
  std::string request_id;
  PasteTextAction action;
  std::string token;
};
const json::Record<PasteTextMutation>& describe(json::Tag<PasteTextMutation>);

struct PasteTextVersionEntry {
  std::string id;
  std::int64_t ordinal = 0;
  std::int64_t saved_at = 0;
};
const json::Record<PasteTextVersionEntry>& describe(json::Tag<PasteTextVersionEntry>);

// What both commands answer.
struct PasteTextSnapshot {
  PasteItemDto record;
  std::string text;
  std::string token;
  std::uint64_t storage_revision = 0;
  bool version_history_enabled = false;
  std::vector<PasteTextVersionEntry> versions;  // highest ordinal first
};
const json::Record<PasteTextSnapshot>& describe(json::Tag<PasteTextSnapshot>);

// ---------------------------------------------------------------------------------------------
// The privacy mark of versions

// Marks the versions of a text item whose text equals the item's stored text as checked when the
// item's privacy state is clear and current. Inside the caller's write transaction. Nothing
// happens until privacy management installs the step.
using PasteVersionPrivacyMark = std::function<Result<Unit, StorageError>(const db::Connection&, std::string_view record_id)>;
void set_paste_version_privacy_mark(PasteVersionPrivacyMark mark);
Result<Unit, StorageError> mark_paste_version_privacy_checked(const db::Connection& conn, std::string_view record_id);

// ---------------------------------------------------------------------------------------------
// Operations

// The text item with that record id; none, or an image item, is "paste_edit_missing".
Result<PasteItemRow, StorageError> load_text_paste_item(Storage& storage, std::string_view record_id);
// The content of the item's file (bounded by the limit, UTF-8), or the stored text when the file
// does not exist.
Result<std::string, StorageError> read_current_paste_text(const std::filesystem::path& path,
                                                          const std::optional<std::string>& stored_text);
// The lower-case hex SHA-256 of the compact JSON text
// [[asset_file_pk,text_content,revision,selected_version_id],current_text,history_enabled].
Result<std::string, StorageError> compute_paste_edit_token(const db::Connection& conn, std::string_view record_id,
                                                           std::string_view current_text, bool history_enabled);
// The lower-case hex SHA-256 of the action's compact JSON text ({"kind":…,"text"|"version_id":…}).
std::string paste_edit_request_fingerprint(const PasteTextAction& action);
Result<std::optional<std::string>, StorageError> find_paste_edit_receipt(const db::Connection& conn,
                                                                        std::int64_t item_pk,
                                                                        std::string_view request_id);
Result<PasteTextSnapshot, StorageError> load_paste_text_snapshot(Storage& storage, std::string_view record_id,
                                                                 std::uint64_t storage_revision,
                                                                 bool history_enabled);

// Appends one version with the item's next ordinal, then marks its privacy check.
Result<Unit, StorageError> insert_paste_text_version(const db::Connection& conn, std::int64_t item_pk,
                                                     std::string_view version_id, std::string_view text,
                                                     std::int64_t saved_at_ms);
// Points the item at the new text and its freshly registered file.
Result<Unit, StorageError> replace_paste_item_text(const db::Connection& conn, const PasteItemRow& item,
                                                   std::string_view text, const ManagedAssetDescription& new_file);

// The new text file of a save or select: its path and its registration descriptor.
struct PasteEditNewFile {
  std::filesystem::path path;
  ManagedAssetDescription description;
};
// The write transaction of one mutation (C: the current text read in preparation; N: the new
// text, absent for a delete).
Result<Unit, StorageError> apply_paste_text_mutation_tx(Storage& storage, const PasteItemRow& item,
                                                        const std::filesystem::path& file_path, bool history_enabled,
                                                        const PasteTextMutation& mutation,
                                                        std::string_view current_text,
                                                        const PasteEditNewFile* new_file,
                                                        const std::optional<std::string>& new_text,
                                                        std::string_view fingerprint);

// The whole mutation, storage read guard included. `revision` is the storage revision of the
// state. `committed` turns true once the write transaction has committed. Failures are the texts
// the command answers.
Result<PasteTextSnapshot, std::string> run_paste_text_mutation(const StorageState& state,
                                                               const PasteTextMutation& mutation,
                                                               const std::vector<std::string>& approved_change_ids,
                                                               bool& committed);
// The snapshot command's body: read guard, revision, settings, snapshot.
Result<PasteTextSnapshot, std::string> get_paste_text_snapshot(const StorageState& state, std::string_view record_id);

}  // namespace tova
