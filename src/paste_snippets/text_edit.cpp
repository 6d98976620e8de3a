/*
 * Builds the editor's view of a text paste item and binds the two commands that read and change
 * it. A snapshot combines the item's row, the text in its file and its stored versions with a
 * token hashed from that state, which a later mutation has to send back. The mutation code calls
 * the same reading, token and receipt functions, so a change to any of them affects both commands.
 * The record descriptions set the JSON of the commands and also the input of the request
 * fingerprint. The only shared state is the slot for the privacy mark.
 */
#include "paste_snippets/text_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "commands/command_registry.h"
#include "commands/local_change.h"
#include "core/text_util.h"
#include "core/hook_slot.h"
#include "paste_snippets/commands.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "settings/settings.h"
#include "storage/assets_fs.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Records

const json::Union<PasteTextAction>& describe(json::Tag<PasteTextAction>) {
  using A = PasteTextAction;
  // The encoded form is also what paste_edit_request_fingerprint hashes, and that hash is stored
  // in receipts. Renaming a tag or a field here would make a repeat of an already applied request
  // look like a different one under the same id.
  static const auto& u = json::describe_union<A>("Action", "kind", &A::action, [](auto& u) {
    u.alternative(json::Tag<A::Save>{}, "save", "Save", [](auto& r) { r.field("text", &A::Save::text).required(); });
    // The field stays in snake case, unlike the camelCase names of the surrounding mutation
    // record.
    u.alternative(json::Tag<A::Select>{}, "select", "Select",
                  [](auto& r) { r.field("version_id", &A::Select::version_id).required(); });
    u.alternative(json::Tag<A::Delete>{}, "delete", "Delete",
                  [](auto& r) { r.field("version_id", &A::Delete::version_id).required(); });
  });
  return u;
}

const json::Record<PasteTextMutation>& describe(json::Tag<PasteTextMutation>) {
  using M = PasteTextMutation;
  // The function-local static is built on the first call and shared by all later ones, so
  // returning a reference is sound.
  static const auto& r = json::describe_record<M>("Mutation", [](auto& r) {
    r.field("recordId", &M::record_id).required();
    r.field("storageRevision", &M::storage_revision).required();
    r.field("requestId", &M::request_id).required();
    r.field("action", &M::action).required();
    r.field("token", &M::token).required();
  });
  return r;
}

const json::Record<PasteTextVersionEntry>& describe(json::Tag<PasteTextVersionEntry>) {
  using V = PasteTextVersionEntry;
  static const auto& r = json::describe_record<V>("PasteTextVersion", [](auto& r) {
    r.field("id", &V::id).required();
    r.field("ordinal", &V::ordinal).required();
    r.field("savedAt", &V::saved_at).required();
  });
  return r;
}

const json::Record<PasteTextSnapshot>& describe(json::Tag<PasteTextSnapshot>) {
  using S = PasteTextSnapshot;
  // The token and storageRevision sent here are what the client puts into its next mutation, under
  // the same two names.
  static const auto& r = json::describe_record<S>("PasteTextSnapshot", [](auto& r) {
    r.field("record", &S::record).required();
    r.field("text", &S::text).required();
    r.field("token", &S::token).required();
    r.field("storageRevision", &S::storage_revision).required();
    r.field("versionHistoryEnabled", &S::version_history_enabled).required();
    r.field("versions", &S::versions).required();
  });
  return r;
}

// ---------------------------------------------------------------------------------------------
// The privacy mark of versions

namespace {
HookSlot<PasteVersionPrivacyMark>& privacy_mark_slot() {
  // A function-local static exists from its first use, so installing the mark does not depend on
  // the initialisation order of other files.
  static HookSlot<PasteVersionPrivacyMark> slot;
  return slot;
}
}  // namespace

void set_paste_version_privacy_mark(PasteVersionPrivacyMark mark) { privacy_mark_slot().set(std::move(mark)); }

Result<Unit, StorageError> mark_paste_version_privacy_checked(const db::Connection& conn, std::string_view record_id) {
  // The callable is held in a local for the length of the call. An empty slot counts as success,
  // so versions can be stored without a mark installed; an error from the mark fails the insert
  // that asked for it.
  const PasteVersionPrivacyMark mark = privacy_mark_slot().get();
  if (!mark) return Unit{};
  return mark(conn, record_id);
}

// ---------------------------------------------------------------------------------------------
// Reading

Result<PasteItemRow, StorageError> load_text_paste_item(Storage& storage, std::string_view record_id) {
  TOVA_TRY(auto row, fetch_paste_item(storage, record_id));
  // An image item gets the same code as an absent one, so callers past this point can rely on
  // having a text row.
  if (!row || row->kind != PasteKind::Text) return err(coded_storage_error("paste_edit_missing"));
  return std::move(*row);
}

Result<std::string, StorageError> read_current_paste_text(const fs::path& path,
                                                          const std::optional<std::string>& stored_text) {
  // Non-blocking so that a FIFO in the file's place cannot stall the editor; regular files ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Only a missing file falls back to the stored text. Any other failure, such as denied
  // permission, is reported, because the stored text might differ from what the file holds. The
  // value of errno is copied before further calls can overwrite it.
  if (fd < 0) {
    const int e = errno;
    if (e != ENOENT) return err(io_error_with_path("读取粘贴文字", path, std::error_code(e, std::system_category())));
    // With neither a file nor a stored text the item reads as empty, which is not an error.
    std::string text = stored_text.value_or(std::string());
    if (text.size() > kPasteEditTextLimit) return err(coded_storage_error("paste_edit_too_large"));
    return text;
  }
  // One byte beyond the limit tells an oversized file without reading all of it. The buffer starts
  // at the file's size and grows (up to that bound) only when the file grew meanwhile.
  constexpr std::size_t kBound = kPasteEditTextLimit + 1;
  struct stat st {};
  // This start size serves when fstat fails or reports 0 bytes. Otherwise one byte is added to the
  // file's size, so the end of the file shows up without growing the buffer: a 100-byte file gets
  // 101 bytes, the first read can fill 100, and the next returns 0. Sizes from 4,194,305 bytes up
  // start at the bound.
  std::size_t capacity = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    capacity = static_cast<std::uint64_t>(st.st_size) >= kBound ? kBound : static_cast<std::size_t>(st.st_size) + 1;
  std::string text;
  text.resize(capacity);
  std::size_t got = 0;
  int failure = 0;
  while (true) {
    // A full buffer either has reached the bound, which already proves the text too long, or
    // doubles up to it. Without this step the read below would be asked for 0 bytes and its 0
    // would pass for the end of the file.
    if (got == text.size()) {
      if (text.size() >= kBound) break;
      text.resize(std::min(kBound, text.size() * 2));
    }
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing, so it is repeated at the same
      // offset.
      if (errno == EINTR) continue;
      // Kept in a variable because close, which runs before the error is built, may change errno.
      failure = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failure) return err(io_error_with_path("读取粘贴文字", path, std::error_code(failure, std::system_category())));
  // Reading stops at 4,194,305 bytes, one above the limit, so a text of exactly 4,194,304 bytes
  // still passes.
  if (got > kPasteEditTextLimit) return err(coded_storage_error("paste_edit_too_large"));
  // Cuts off the zero bytes that resize filled in. They are valid UTF-8, so the check below would
  // let them through as part of the text.
  text.resize(got);
  if (!is_valid_utf8(text)) return err(coded_storage_error("paste_edit_unreadable"));
  return text;
}

namespace {
// One row of the token query: the parts of the token that come from the database.
struct EditState {
  std::int64_t asset_file_pk = 0;
  std::string text_content;
  std::int64_t revision = 0;
  std::optional<std::string> selected_version_id;
};
}  // namespace

Result<std::string, StorageError> compute_paste_edit_token(const db::Connection& conn, std::string_view record_id,
                                                           std::string_view current_text, bool history_enabled) {
  // An item that was never edited has no row in paste_text_edits; the left join then gives
  // revision 0 and no selection. A NULL text counts as an empty one, so both hash alike.
  TOVA_TRY(auto state,
           conn.query_optional<EditState>(
               "SELECT p.asset_file_pk,COALESCE(p.text_content,''),COALESCE(e.revision,0),e.selected_version_id "
               "FROM paste_items p LEFT JOIN paste_text_edits e ON e.item_pk=p.item_pk "
               "WHERE p.id=?1 AND p.kind='text'",
               {db::SqlValue(std::string(record_id))}, [](const db::Statement& s) -> Result<EditState, StorageError> {
                 EditState e;
                 TOVA_TRY(e.asset_file_pk, s.get_i64(0));
                 TOVA_TRY(e.text_content, s.get_text(1));
                 TOVA_TRY(e.revision, s.get_i64(2));
                 TOVA_TRY(e.selected_version_id, s.get_opt_text(3));
                 return e;
               }));
  if (!state) return err(coded_storage_error("paste_edit_missing"));
  // The digest input is to_compact([[asset_file_pk,text_content,revision,selected],current,history]),
  // written value by value with the module's writer and hashed as it goes. The stored text and the
  // file's text are nearly always the same: then it is escaped once and hashed twice.
  const json::Value selected =
      state->selected_version_id ? json::Value(std::move(*state->selected_version_id)) : json::Value(nullptr);
  // The pieces must join into exactly one JSON text. For file 7, stored and current text "a",
  // revision 0, no selection and history on, head is [[7, then "a", middle is ,0,null], then "a"
  // again, and the tail ,true] closes it.
  std::string stored;
  json::append_quoted(stored, state->text_content);
  std::string head = "[[";
  json::append_compact(head, json::Value(static_cast<long long>(state->asset_file_pk)));
  head.push_back(',');
  std::string middle = ",";
  json::append_compact(middle, json::Value(static_cast<long long>(state->revision)));
  middle.push_back(',');
  json::append_compact(middle, selected);
  middle.append("],");

  Sha256 digest;
  digest.update(head.data(), head.size());
  digest.update(stored.data(), stored.size());
  digest.update(middle.data(), middle.size());
  // Equal texts have equal quoted forms, so this shortcut gives the same digest as the other
  // branch.
  if (current_text == state->text_content) {
    digest.update(stored.data(), stored.size());
  } else {
    std::string current;
    json::append_quoted(current, current_text);
    digest.update(current.data(), current.size());
  }
  const std::string_view tail = history_enabled ? ",true]" : ",false]";
  digest.update(tail.data(), tail.size());
  return hex_lower(digest.finish());
}

// Covers the action alone. A repeat that carries another token therefore still matches the receipt
// of its first attempt, while a different text or version id under the same request id does not.
std::string paste_edit_request_fingerprint(const PasteTextAction& action) {
  return sha256_hex_of(json::encode_text(action));
}

Result<std::optional<std::string>, StorageError> find_paste_edit_receipt(const db::Connection& conn,
                                                                        std::int64_t item_pk,
                                                                        std::string_view request_id) {
  // No row means this item has not applied the request. The lookup is per item, so the same
  // request id on another item is not found here.
  return conn.query_optional<std::string>(
      "SELECT fingerprint FROM paste_text_edit_receipts WHERE item_pk=?1 AND request_id=?2",
      {db::SqlValue(item_pk), db::SqlValue(std::string(request_id))},
      [](const db::Statement& s) { return s.get_text(0); });
}

Result<PasteTextSnapshot, StorageError> load_paste_text_snapshot(Storage& storage, std::string_view record_id,
                                                                 std::uint64_t storage_revision,
                                                                 bool history_enabled) {
  // Row and file text are read before the transaction below. If either changes in between, the
  // token may describe a mixed state, but a mutation recomputes it from fresh reads and answers
  // with a conflict.
  TOVA_TRY(PasteItemRow row, load_text_paste_item(storage, record_id));
  TOVA_TRY(const PasteItemFile file, resolve_paste_item_file(storage, row));
  PasteTextSnapshot snapshot;
  TOVA_TRY(snapshot.text, read_current_paste_text(file.path, row.text_content));

  // Versions and token under one read transaction, so they describe the same moment.
  TOVA_TRY(auto read, run_read_transaction(storage, [&](db::Connection& conn)
                                                        -> Result<std::pair<std::vector<PasteTextVersionEntry>,
                                                                            std::string>,
                                                                  StorageError> {
             std::vector<PasteTextVersionEntry> versions;
             TOVA_TRY(auto stmt,
                      conn.prepare("SELECT id,ordinal,saved_at_ms FROM paste_text_versions WHERE item_pk=?1 "
                                   "ORDER BY ordinal DESC"));
             TOVA_CHECK(stmt.bind(1, row.item_pk));
             while (true) {
               TOVA_TRY(const bool has, stmt.step());
               if (!has) break;
               PasteTextVersionEntry v;
               TOVA_TRY(v.id, stmt.get_text(0));
               TOVA_TRY(v.ordinal, stmt.get_i64(1));
               TOVA_TRY(v.saved_at, stmt.get_i64(2));
               versions.push_back(std::move(v));
             }
             // Computed on the same connection as the version list. A version deleted later raises
             // the revision, so this token stops matching once the list is out of date.
             TOVA_TRY(std::string token, compute_paste_edit_token(conn, record_id, snapshot.text, history_enabled));
             return std::make_pair(std::move(versions), std::move(token));
           }));

  // This hands over the row, so it has to follow the last use of row.text_content and row.item_pk
  // above.
  TOVA_TRY(snapshot.record, load_paste_items(storage, std::move(row)));
  // A file changed outside the program no longer holds the selected version's text.
  if (snapshot.record.file_status == "changed") snapshot.record.selected_version_id.reset();
  snapshot.versions = std::move(read.first);
  snapshot.token = std::move(read.second);
  snapshot.storage_revision = storage_revision;
  snapshot.version_history_enabled = history_enabled;
  return snapshot;
}

Result<PasteTextSnapshot, std::string> get_paste_text_snapshot(const StorageState& state, std::string_view record_id) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  // Read while the guard is held, so the number belongs to the storage the snapshot is loaded
  // from.
  const std::uint64_t revision = state.generation().load();
  auto settings = current_settings();
  if (!settings) return err(std::move(settings).error());
  auto snapshot = load_paste_text_snapshot(**guard, record_id, revision, settings->text_paste_save_versions);
  if (!snapshot) return err(snapshot.error().display());
  return std::move(snapshot).value();
}

// ---------------------------------------------------------------------------------------------
// Commands

void register_paste_text_edit_commands(CommandRegistry& registry) {
  registry.bind("get_paste_text_snapshot", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto record_id, ctx.arg<std::string>("recordId"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [record_id = std::move(record_id)](const StorageState& state) -> Result<json::Value, std::string> {
          auto snapshot = get_paste_text_snapshot(state, record_id);
          if (!snapshot) return err(std::move(snapshot).error());
          return json::encode(*snapshot);
        });
  });

  registry.bind("mutate_paste_text", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto mutation, ctx.arg<PasteTextMutation>("mutation"));
    TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
    // Without a review argument the list of approved changes is empty, and the mutation runs with
    // no approvals.
    std::vector<std::string> approved = review ? std::move(review->change_ids) : std::vector<std::string>{};
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [mutation = std::move(mutation), approved = std::move(approved),
         lan](const StorageState& state) -> Result<json::Value, std::string> {
          // Stays false for a repeated request, which writes nothing. Such a request still marks
          // the local change below, because its snapshot succeeds.
          bool committed = false;
          auto snapshot = run_paste_text_mutation(state, mutation, approved, committed);
          // A committed change wakes the LAN session even when reading the snapshot back failed.
          if (committed || snapshot) mark_lan_local_change(lan);
          if (!snapshot) return err(std::move(snapshot).error());
          return json::encode(*snapshot);
        });
  });
}

}  // namespace tova
