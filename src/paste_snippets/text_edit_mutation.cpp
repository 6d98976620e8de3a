// The mutation of an item's text: preparation outside the writer lock (checks, the receipt, the new
// file), then one write transaction that repeats what matters (token, receipt, version text) and
// applies the save, select or delete.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text_util.h"
#include "paste_snippets/text_edit.h"
#include "settings/settings.h"
#include "storage/ai_write_context.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// With the 11-byte prefixes "paste-base:" and "paste-edit:" a version id made from a request id is
// at most 91 bytes long.
constexpr std::size_t kRequestIdMaxBytes = 80;

// Allows only ASCII letters, digits and hyphens, so "a1-B" passes while "a_b" and an empty id do
// not. The colon is excluded, which keeps the prefix of a derived version id apart from the
// request id behind it.
bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > kRequestIdMaxBytes) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::optional<std::string>, StorageError> read_version_text(const db::Connection& conn, std::int64_t item_pk,
                                                                   std::string_view version_id) {
  // The item is part of the condition, so a version id that belongs to another item reads as
  // missing.
  return conn.query_optional<std::string>(
      "SELECT text_content FROM paste_text_versions WHERE item_pk=?1 AND id=?2",
      {db::SqlValue(item_pk), db::SqlValue(std::string(version_id))},
      [](const db::Statement& s) { return s.get_text(0); });
}

// Version ids are unique across all items: an id a request would write that already exists means
// the request id was spent elsewhere, which the caller hears as reuse rather than as a constraint
// failure of the database.
Result<Unit, StorageError> refuse_taken_version_id(const db::Connection& conn, std::string_view version_id) {
  // Searches by id alone, across items, unlike read_version_text. It runs in the same write
  // transaction as the insert that follows it, so no other writer can take the id in between.
  TOVA_TRY(auto taken, conn.query_optional<std::int64_t>("SELECT item_pk FROM paste_text_versions WHERE id=?1",
                                                         {db::SqlValue(std::string(version_id))},
                                                         [](const db::Statement& s) { return s.get_i64(0); }));
  if (taken) return err(coded_storage_error("paste_edit_request_reused"));
  return Unit{};
}

Result<std::optional<std::string>, StorageError> read_selection(const db::Connection& conn, std::int64_t item_pk) {
  TOVA_TRY(auto row, conn.query_optional<std::optional<std::string>>(
                         "SELECT selected_version_id FROM paste_text_edits WHERE item_pk=?1", {db::SqlValue(item_pk)},
                         [](const db::Statement& s) { return s.get_opt_text(0); }));
  // No row and a row with a NULL selection both come out as no selection; callers need not tell
  // them apart.
  if (!row) return std::optional<std::string>{};
  return std::move(*row);
}

// The item's text moved to a new file: the one it held before is released in the same
// transaction, so an edit leaves no orphan file behind (the collector deletes it once nothing
// refers to it).
Result<Unit, StorageError> replace_and_release(const db::Connection& conn, const PasteItemRow& item, std::string_view text,
                                               const ManagedAssetDescription& new_file, std::int64_t now_ms) {
  // The item has to point at the new file first. Until then its row still refers to the old one,
  // which would not count as unreferenced.
  TOVA_CHECK(replace_paste_item_text(conn, item, text, new_file));
  // The file key is read back because registration may yield the key the item already had.
  // Releasing it then would concern the file the item still uses.
  TOVA_TRY(const std::int64_t now_pk,
           conn.query_i64("SELECT asset_file_pk FROM paste_items WHERE item_pk=?1", {db::SqlValue(item.item_pk)}));
  if (now_pk != item.asset_file_pk) TOVA_CHECK(release_asset_file_if_unreferenced(conn, item.asset_file_pk, now_ms));
  return Unit{};
}

// Keeps the replaced text as a version only when none holds it yet. With history on, a first save
// r1 from "a" to "b" stores paste-base:r1 with "a" and paste-edit:r1 with "b", and selects the
// latter. A second save r2 to "c" finds "b" in the selected version and adds only paste-edit:r2.
// With history off no version is written and the selection is cleared.
Result<Unit, StorageError> apply_save(const db::Connection& conn, const PasteItemRow& item, bool history_enabled,
                                      const std::string& request_id, std::string_view current_text,
                                      const std::string& new_text, const std::optional<std::string>& selection,
                                      const ManagedAssetDescription& new_file) {
  // Compared with the file's text, not the stored one. When the file was changed outside the
  // program, saving the stored text again is therefore a real change and goes through.
  if (new_text == current_text) return err(coded_storage_error("paste_edit_unchanged"));
  // Taken once, so the new version, the release of the old file and the time of the last edit
  // carry the same time.
  const std::int64_t now = clock().now_ms();
  std::optional<std::string> new_selection;
  if (history_enabled) {
    bool current_is_stored = false;
    if (selection) {
      // Having a selection is not enough: the file may have been edited outside the program since.
      // The database compares the texts and returns 1 or 0; no row at all also leads to a new base
      // version.
      TOVA_TRY(auto same, conn.query_optional<std::int64_t>(
                              "SELECT text_content=?3 FROM paste_text_versions WHERE item_pk=?1 AND id=?2",
                              {db::SqlValue(item.item_pk), db::SqlValue(*selection), db::SqlValue(std::string(current_text))},
                              [](const db::Statement& s) { return s.get_i64(0); }));
      current_is_stored = same && *same != 0;
    }
    if (!current_is_stored) {
      // The text being replaced becomes the base version, stamped with when it was written when
      // the row still holds it, else (changed outside the program, or no text) with now.
      TOVA_TRY(auto last_edited, conn.query_optional<std::optional<std::int64_t>>(
                                     "SELECT last_edited_at_ms FROM paste_text_edits WHERE item_pk=?1",
                                     {db::SqlValue(item.item_pk)},
                                     [](const db::Statement& s) { return s.get_opt_i64(0); }));
      std::int64_t base_time = now;
      if (item.text_content && *item.text_content == current_text) {
        // The outer optional is empty without a row, the inner one for a NULL time. In both cases
        // the item's own modification time dates the base version.
        const std::optional<std::int64_t> edited = last_edited ? *last_edited : std::nullopt;
        base_time = edited.value_or(item.modified_at_ms);
      }
      const std::string base_id = "paste-base:" + request_id;
      TOVA_CHECK(refuse_taken_version_id(conn, base_id));
      // The base goes in before the edit and so gets the lower ordinal. Both go in before the
      // item's text is replaced, so the privacy mark that each insert runs still sees the old
      // stored text.
      TOVA_CHECK(insert_paste_text_version(conn, item.item_pk, base_id, current_text, base_time));
    }
    std::string edit_id = "paste-edit:" + request_id;
    TOVA_CHECK(refuse_taken_version_id(conn, edit_id));
    TOVA_CHECK(insert_paste_text_version(conn, item.item_pk, edit_id, new_text, now));
    new_selection = std::move(edit_id);
  }
  TOVA_CHECK(replace_and_release(conn, item, new_text, new_file, now));
  // The time written here dates the base version if a later save needs one. The NULL selection
  // with history off matters too: an older version left selected would no longer match the item's
  // text.
  TOVA_CHECK(conn.execute("UPDATE paste_text_edits SET last_edited_at_ms=?2,selected_version_id=?3 WHERE item_pk=?1",
                          {db::SqlValue(item.item_pk), db::SqlValue(now),
                           new_selection ? db::SqlValue(*new_selection) : db::SqlValue(nullptr)}));
  return Unit{};
}

// Makes an earlier version the item's text again. The file was written in preparation from a
// version text read without the writer lock, so that text is read again here and must still be the
// same.
Result<Unit, StorageError> apply_select(const db::Connection& conn, const PasteItemRow& item,
                                        const std::string& version_id, std::string_view current_text,
                                        const std::string& new_text, const std::optional<std::string>& selection,
                                        const ManagedAssetDescription& new_file) {
  TOVA_TRY(auto text, read_version_text(conn, item.item_pk, version_id));
  if (!text) return err(coded_storage_error("paste_edit_version_missing"));
  // The new file holds new_text. If the version now held something else, the item would claim a
  // version that its file does not contain.
  if (*text != new_text) return err(coded_storage_error("paste_edit_conflict"));
  // Selecting the version that is already selected is refused only if the file still holds its
  // text. After a change outside the program the same request restores it.
  if (selection == version_id && new_text == current_text) return err(coded_storage_error("paste_edit_unchanged"));
  TOVA_CHECK(replace_and_release(conn, item, new_text, new_file, clock().now_ms()));
  TOVA_CHECK(conn.execute("UPDATE paste_text_edits SET selected_version_id=?2 WHERE item_pk=?1",
                          {db::SqlValue(item.item_pk), db::SqlValue(version_id)}));
  return Unit{};
}

Result<Unit, StorageError> apply_delete(const db::Connection& conn, const PasteItemRow& item,
                                        const std::string& version_id, const std::optional<std::string>& selection) {
  // The selected version cannot be deleted, or selected_version_id would name a row that no longer
  // exists. Without a selection the comparison is false and any version of the item may go.
  if (selection == version_id) return err(coded_storage_error("paste_edit_current_version"));
  TOVA_TRY(const std::int64_t removed, conn.execute("DELETE FROM paste_text_versions WHERE item_pk=?1 AND id=?2",
                                                    {db::SqlValue(item.item_pk), db::SqlValue(version_id)}));
  // The count shows whether the version existed for this item; 0 rows means it was deleted before
  // or belongs to another item.
  if (removed != 1) return err(coded_storage_error("paste_edit_version_missing"));
  // The text stays as it is; the revision step is what changes the token.
  TOVA_CHECK(conn.execute("UPDATE paste_text_edits SET revision=revision+1 WHERE item_pk=?1",
                          {db::SqlValue(item.item_pk)}));
  return Unit{};
}

}  // namespace

// The ordinal comes from next_ordinal in the item's paste_text_edits row, so that row must exist:
// without it the INSERT selects nothing and adds no version. The counter only goes up. If it
// stands at 3, the new version gets 3 and the counter becomes 4; deleting version 3 later does not
// free its number.
Result<Unit, StorageError> insert_paste_text_version(const db::Connection& conn, std::int64_t item_pk,
                                                     std::string_view version_id, std::string_view text,
                                                     std::int64_t saved_at_ms) {
  TOVA_CHECK(conn.execute(
      "INSERT INTO paste_text_versions(id,item_pk,ordinal,saved_at_ms,text_content) "
      "SELECT ?2,item_pk,next_ordinal,?4,?3 FROM paste_text_edits WHERE item_pk=?1",
      {db::SqlValue(item_pk), db::SqlValue(std::string(version_id)), db::SqlValue(std::string(text)),
       db::SqlValue(saved_at_ms)}));
  TOVA_CHECK(conn.execute("UPDATE paste_text_edits SET next_ordinal=next_ordinal+1 WHERE item_pk=?1",
                          {db::SqlValue(item_pk)}));
  // The mark identifies items by their text id, while the tables here are keyed by item_pk.
  TOVA_TRY(const std::string record_id,
           conn.query_text("SELECT id FROM paste_items WHERE item_pk=?1", {db::SqlValue(item_pk)}));
  return mark_paste_version_privacy_checked(conn, record_id);
}

Result<Unit, StorageError> replace_paste_item_text(const db::Connection& conn, const PasteItemRow& item,
                                                   std::string_view text, const ManagedAssetDescription& new_file) {
  TOVA_TRY(auto registered, register_asset_occurrences(conn, new_file.asset));
  // One file was described, so one occurrence is expected; its key is what the item row stores.
  TOVA_TRY(const std::int64_t asset_file_pk, expect_single_asset_occurrence(registered.asset_file_pks));
  const fs::path name = new_file.canonical_source.filename();
  // A reference into the local path above, which has to stay alive until the UPDATE has bound the
  // name. The name goes into a text column, hence the UTF-8 check, and has to be a real file name,
  // not empty or a directory reference.
  const std::string& name_text = name.native();
  if (name_text.empty() || name_text == "." || name_text == ".." || !is_valid_utf8(name_text))
    return err(coded_storage_error("paste_edit_failed"));
  db::SqlValue text_value{std::string(text)};
  // The assignment is built for placeholder ?2 and needs text_value before it is moved into the
  // bindings below. Its result stands directly in front of asset_file_pk in the SET list, so it
  // has to bring its own trailing comma.
  TOVA_TRY(const std::string text_set, paste_text_assignment(conn, db::SqlValue(item.id), text_value, 2));
  TOVA_CHECK(conn.execute(
      "UPDATE paste_items SET " + text_set + "asset_file_pk=?3,filename=?4,byte_size=?5,line_count=?6 WHERE item_pk=?1",
      {db::SqlValue(item.item_pk), std::move(text_value), db::SqlValue(asset_file_pk),
       db::SqlValue(name_text), db::SqlValue(static_cast<std::int64_t>(text.size())),
       db::SqlValue(static_cast<std::int64_t>(text_line_count(text)))}));
  // Runs after the UPDATE on the same connection, so it works on a row that already holds the new
  // text.
  return apply_record_privacy_result(conn, RecordKind::Paste, item.id, std::string("clipboard"));
}

Result<Unit, StorageError> apply_paste_text_mutation_tx(Storage& storage, const PasteItemRow& item,
                                                        const fs::path& file_path, bool history_enabled,
                                                        const PasteTextMutation& mutation,
                                                        std::string_view current_text,
                                                        const PasteEditNewFile* new_file,
                                                        const std::optional<std::string>& new_text,
                                                        std::string_view fingerprint) {
  // Everything inside runs on one connection in one transaction: the repeated checks, the change
  // and the receipt. The new file already exists by now; the caller removes it when this fails.
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    // Whatever was checked before the writer lock may have changed since: the token covers the
    // row, its edit state, the file's text and the setting.
    TOVA_TRY(const std::string now_text, read_current_paste_text(file_path, item.text_content));
    // Uses the text just read from the file, not current_text from the preparation. If the file,
    // the stored text, the selection or the revision changed after the client's snapshot, the
    // digest differs and the request ends as a conflict.
    TOVA_TRY(const std::string token, compute_paste_edit_token(conn, item.id, now_text, history_enabled));
    if (token != mutation.token) return err(coded_storage_error("paste_edit_conflict"));
    // Two copies of one request can both find no receipt during preparation. The second to get the
    // writer lock must not apply the change again, so a receipt found here is a conflict.
    TOVA_TRY(auto receipt, find_paste_edit_receipt(conn, item.item_pk, mutation.request_id));
    if (receipt) return err(coded_storage_error("paste_edit_conflict"));

    // Creates the edit row on the item's first mutation and leaves an existing one alone. The
    // UPDATE statements and insert_paste_text_version rely on it, since they would match no row
    // and change nothing without it.
    TOVA_CHECK(conn.execute("INSERT OR IGNORE INTO paste_text_edits(item_pk) VALUES(?1)", {db::SqlValue(item.item_pk)}));
    TOVA_TRY(const auto selection, read_selection(conn, item.item_pk));

    // Save and select dereference new_text and new_file, so the caller must pass both for them; a
    // delete has neither. The last branch takes whatever is not a save or a select: a new kind of
    // action with a version_id field would compile and be treated as a delete.
    const Result<Unit, StorageError> applied = std::visit(
        [&](const auto& action) -> Result<Unit, StorageError> {
          using A = std::decay_t<decltype(action)>;
          if constexpr (std::is_same_v<A, PasteTextAction::Save>) {
            return apply_save(conn, item, history_enabled, mutation.request_id, current_text, *new_text, selection,
                              new_file->description);
          } else if constexpr (std::is_same_v<A, PasteTextAction::Select>) {
            return apply_select(conn, item, action.version_id, current_text, *new_text, selection,
                                new_file->description);
          } else {
            return apply_delete(conn, item, action.version_id, selection);
          }
        },
        mutation.action.action);
    // A failed action returns before the receipt is inserted, so the same request id can be sent
    // again.
    TOVA_CHECK(applied);

    // Written in the transaction of the change itself. A receipt therefore exists exactly when its
    // change was committed, which is what lets a repeated request be answered without applying it.
    TOVA_CHECK(conn.execute("INSERT INTO paste_text_edit_receipts(item_pk,request_id,fingerprint) VALUES(?1,?2,?3)",
                            {db::SqlValue(item.item_pk), db::SqlValue(mutation.request_id),
                             db::SqlValue(std::string(fingerprint))}));
    return Unit{};
  });
}

// Checks go from cheap to costly, and the file is written last, right before the transaction. A
// repeat of an applied request passes the same checks, then skips the writing and gets a snapshot
// of the present state.
Result<PasteTextSnapshot, std::string> run_paste_text_mutation(const StorageState& state,
                                                               const PasteTextMutation& mutation,
                                                               const std::vector<std::string>& approved_change_ids,
                                                               bool& committed) {
  // Set before the first return, so the caller does not see an old value after an early failure.
  committed = false;
  // The user's own edit on this pool thread, whatever context the thread was left with.
  AiWriteContext context;
  context.source = kWriteSourceManual;
  context.approved = approved_change_ids;
  // Lives until the function returns and so covers the write transaction below.
  AiWriteContextGuard write_context{std::move(context)};

  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  Storage& storage = **guard;
  // The client's revision must match the state's present generation. Otherwise its record id and
  // token come from a storage state that has since been replaced.
  if (mutation.storage_revision != state.generation().load()) return err(std::string("paste_edit_storage_changed"));

  auto settings = current_settings();
  if (!settings) return err(std::move(settings).error());
  // One value for the whole call: it goes into the token check, decides whether versions are
  // stored, and is reported in the snapshot.
  const bool history_enabled = settings->text_paste_save_versions;

  auto fail = [](const StorageError& e) -> Result<PasteTextSnapshot, std::string> { return err(e.display()); };

  if (!valid_request_id(mutation.request_id)) return fail(coded_storage_error("paste_edit_invalid_request"));
  auto item = load_text_paste_item(storage, mutation.record_id);
  if (!item) return fail(item.error());
  const std::string fingerprint = paste_edit_request_fingerprint(mutation.action);

  auto file = resolve_paste_item_file(storage, *item);
  if (!file) return fail(file.error());
  auto current = read_current_paste_text(file->path, item->text_content);
  if (!current) return fail(current.error());

  std::optional<std::string> new_text;
  if (const auto* save = std::get_if<PasteTextAction::Save>(&mutation.action.action)) {
    // Trimming only serves this test: a text of nothing but white space is refused, while " a " is
    // saved with its spaces.
    if (trim_white_space(save->text).empty()) return fail(coded_storage_error("paste_edit_empty"));
    if (save->text.size() > kPasteEditTextLimit) return fail(coded_storage_error("paste_edit_too_large"));
    new_text = save->text;
  } else if (const auto* select = std::get_if<PasteTextAction::Select>(&mutation.action.action)) {
    // The lambda limits how long the read connection is held; it is given back before the receipt
    // lookup asks for one and before the write transaction starts.
    auto text = [&]() -> Result<std::optional<std::string>, StorageError> {
      TOVA_TRY(auto conn, lock_read_connection(storage));
      return read_version_text(*conn, item->item_pk, select->version_id);
    }();
    if (!text) return fail(text.error());
    if (!*text) return fail(coded_storage_error("paste_edit_version_missing"));
    new_text = std::move(**text);
  }

  // A request already applied is answered from the current state, without writing anything.
  auto receipt = [&]() -> Result<std::optional<std::string>, StorageError> {
    TOVA_TRY(auto conn, lock_read_connection(storage));
    return find_paste_edit_receipt(*conn, item->item_pk, mutation.request_id);
  }();
  if (!receipt) return fail(receipt.error());
  // The same id with another action is an error. Answering it with a snapshot would tell the
  // client that its new change had been applied.
  if (*receipt && **receipt != fingerprint) return fail(coded_storage_error("paste_edit_request_reused"));

  if (!*receipt) {
    std::optional<PasteEditNewFile> new_file;
    if (new_text) {
      auto data_dir = require_data_dir(storage);
      if (!data_dir) return fail(data_dir.error());
      // Done before the transaction, so other writers do not wait for the disk. From here on each
      // failure has to go through cleanup_new_files_on_error, because no item refers to the file
      // yet.
      auto path = write_text_derived_file(*data_dir, *new_text);
      if (!path) return fail(path.error());
      auto description = read_managed_asset(storage, *path, "paste_text");
      if (!description) return fail(cleanup_new_files_on_error(*path, std::move(description).error()));
      new_file = PasteEditNewFile{*path, std::move(description).value()};
    }
    // A delete passes a null file and no new text. The mutation's token is checked only in there,
    // so a repeated request, which does not come this way, succeeds even with an outdated token.
    auto applied = apply_paste_text_mutation_tx(storage, *item, file->path, history_enabled, mutation, *current,
                                                new_file ? &*new_file : nullptr, new_text, fingerprint);
    if (!applied) {
      if (new_file) return fail(cleanup_new_files_on_error(new_file->path, std::move(applied).error()));
      return fail(applied.error());
    }
    // Set before the snapshot is loaded, since that may still fail. The caller then returns an
    // error but knows that the change is stored.
    committed = true;
  }

  // Read anew for both paths, so the answer carries the token the client needs for its next
  // change.
  auto snapshot = load_paste_text_snapshot(storage, mutation.record_id, state.generation().load(), history_enabled);
  if (!snapshot) return fail(snapshot.error());
  return std::move(snapshot).value();
}

}  // namespace tova
