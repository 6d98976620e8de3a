#include "paste_snippets/text_snippets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clipboard_collection/collector.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/saving/duplicate_keys.h"
#include "clipboard_collection/saving/keeping.h"
#include "clipboard_collection/saving/save_content.h"
#include "clipboard_collection/snapshot.h"
#include "commands/command_registry.h"
#include "commands/local_change.h"
#include "commands/shell_utils.h"
#include "core/clock.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "paste_snippets/commands.h"
#include "records/history/frame.h"
#include "records/record_pages/archive_items.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/record_removal.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPasteItemThing = "粘贴内容记录";
constexpr std::string_view kTextKindWord = "text";

// Paste writes of the user interface carry the manual source.
AiWriteContext manual_write_context() {
  AiWriteContext context;
  context.source = kWriteSourceManual;
  return context;
}

// Where a path given by the UI points: its managed path when it lies inside the data folder, and
// the text of the path itself (the form external occurrences are stored in).
struct PathIdentity {
  fs::path file;  // canonical where the file system allows
  std::optional<std::string> managed_path;
  std::string external_path;
};

Result<PathIdentity, StorageError> identify_path(const Storage& storage, const std::string& path) {
  TOVA_TRY(fs::path data_dir, require_data_dir(storage));
  const fs::path given(path);
  const fs::path candidate = (!path.empty() && path.front() == '/') ? given : data_dir / given;
  auto canon_dir = assets_fs::canonical(data_dir);
  auto canon_candidate = assets_fs::canonical(candidate);
  const fs::path dir = canon_dir ? *canon_dir : data_dir;
  PathIdentity out;
  // A path that names nothing (a deleted file) keeps its spelling, with "." and ".." resolved so
  // that it can neither look like a managed path nor fail as one when it leads elsewhere.
  out.file = canon_candidate ? *canon_candidate : candidate.lexically_normal();
  auto rest = relative_path_within(dir, out.file);
  // Such a path still names its row when the data folder itself was reached through a link.
  if (!rest && !canon_candidate) rest = relative_path_within(data_dir.lexically_normal(), out.file);
  if (rest) {
    TOVA_TRY(out.managed_path, normalize_managed_path(*rest));
  }
  out.external_path = assets_fs::lossy_text(out.file);
  return out;
}

// The SHA-256 of the file's current content; none when nothing is there or it is no regular file.
// The open never waits (O_NONBLOCK) and the handle is checked before anything is read, so a FIFO
// or a device at the path is never read.
Result<std::optional<std::string>, StorageError> current_content_hash(const fs::path& file) {
  using Out = std::optional<std::string>;
  {
    auto opened = open_without_waiting(file);
    if (!opened) {
      const OpenFailure failure = opened.error();
      if (failure.opening && (failure.code == ENOENT || failure.code == ENOTDIR)) return Out{};
      return err(io_error_with_path(failure.opening ? "读取资源文件" : "读取资源文件句柄元数据", file,
                                    assets_fs::errno_code(failure.code)));
    }
    if (!S_ISREG(opened->st.st_mode)) return Out{};
  }
  // The verifying reader opens the same way and refuses a file swapped meanwhile, unread.
  TOVA_TRY(auto read, read_asset_file_checked(file));
  return Out{std::move(read.sha256)};
}

struct PathRow {
  std::string id;
  std::optional<std::string> sha256;
};

// The whole text of a regular file; ENOENT is reported as such so the caller can fall back.
Result<std::string, std::error_code> read_text_file(const fs::path& file) {
  auto opened = open_without_waiting(file);
  if (!opened) return err(assets_fs::errno_code(opened.error().code));
  const struct stat& st = opened->st;
  const int fd = opened->fd.get();
  if (S_ISDIR(st.st_mode)) return err(assets_fs::errno_code(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(assets_fs::errno_code(EINVAL));
  std::string text;
  std::vector<char> buf(65'536);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(assets_fs::errno_code(errno));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return err(assets_fs::errno_code(EILSEQ));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Save

// What a save found or made, and what it has to announce once the locks are released.
struct SaveOutcome {
  std::string path;
  std::vector<std::string> promoted;
  CollectedRecordKind promoted_kind = CollectedRecordKind::TextPaste;
};

// The clipboard holds exactly this text and nothing that would keep the collector from taking it
// (a concealed marker, an image, files); the sequence it was read at, unchanged across the reads.
std::optional<std::int64_t> clipboard_text_matches(const TextSnippetSaveContext& context, const std::string& content) {
  if (!context.collector) return std::nullopt;
  const CollectionConfig config = context.collector->config();
  if (!config.enabled || !config.text) return std::nullopt;
  auto seq1 = current_clipboard_sequence();
  if (!seq1) return std::nullopt;
  auto hidden = has_concealed_or_transient_marker();
  if (!hidden || *hidden) return std::nullopt;
  auto image = has_collectable_image_type();
  if (!image || *image) return std::nullopt;
  auto files = read_clipboard_files_on_main();
  if (!files || (*files && !(*files)->empty())) return std::nullopt;
  auto text = read_clipboard_text_on_main();
  if (!text || *text != content) return std::nullopt;
  auto again = current_clipboard_sequence();
  if (!again || *again != *seq1) return std::nullopt;
  return *seq1;
}

// Steps under both locks: the pending input of this clipboard change, the clipboard match, then an
// identical snippet or a new one.
Result<SaveOutcome, StorageError> save_under_locks(Storage& storage, const TextSnippetSaveContext& context,
                                                   const std::string& content, std::optional<std::int64_t> seq0) {
  const std::string key = pending_input_key(storage);
  const std::string hash = content_dedup_key(kTextKindWord, content);

  if (seq0) {
    const auto token = static_cast<std::uint64_t>(*seq0);
    auto input = find_pending_recording_input(key, token);
    if (input && input->text == hash) {
      const RecordFileMatch& match = input->match;
      bool reusable = false;
      if (match.kind == RecordKind::Paste) {
        TOVA_TRY(bool live, resolve_record_files(storage, match));
        if (live && match.ids.size() == 1) {
          TOVA_TRY(auto item, fetch_paste_item(storage, match.ids.front()));
          reusable = item && paste_item_text_equals(*item, content);
        }
      }
      if (reusable) {
        const CollectedRecords records{CollectedRecordKind::TextPaste, match.ids, match.paths};
        TOVA_TRY(auto promoted, promote_collected_records_tx(storage, records));
        return SaveOutcome{records.paths.front(), std::move(promoted), records.kind};
      }
      drop_pending_recording_input(key, token);
    }
  }

  const std::optional<std::int64_t> seq1 = clipboard_text_matches(context, content);

  SaveOutcome outcome;
  CollectedRecords saved;
  TOVA_TRY(auto existing, find_paste_text_by_content(storage, content));
  if (existing) {
    saved = std::move(*existing);
    TOVA_TRY(outcome.promoted, promote_collected_records_tx(storage, saved));
    outcome.promoted_kind = saved.kind;
  } else {
    TOVA_TRY(saved, store_text_paste(storage, content));
  }
  outcome.path = saved.paths.front();

  if (seq1) {
    // The collector skips this change from now on: its content is already stored.
    auto fresh = current_clipboard_sequence();
    if (fresh && *fresh == *seq1)
      push_pending_recording_input(
          PendingRecordingInput{key, hash, record_file_match_of(saved), static_cast<std::uint64_t>(*seq1)});
  }
  return outcome;
}

}  // namespace

Result<CollectedRecords, StorageError> store_text_paste(Storage& storage, std::string_view text) {
  TOVA_TRY(auto stored, store_text_as_managed_asset(storage, text, json::Object{}, std::nullopt));
  return single_record_match(CollectedRecordKind::TextPaste, std::move(stored.item_id), std::move(stored.path));
}

bool paste_item_text_equals(const PasteItemRow& row, std::string_view text) {
  return row.text_content && *row.text_content == text;
}

Result<PasteItemRow, StorageError> find_paste_item_for_path(Storage& storage, const std::string& path) {
  TOVA_TRY(auto identity, identify_path(storage, path));
  std::vector<PathRow> rows;
  {
    TOVA_TRY(auto conn, lock_read_connection(storage));
    TOVA_TRY(auto stmt, conn->prepare("SELECT p.id, f.sha256 FROM paste_items p "
                                      "LEFT JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk "
                                      "WHERE (?1 IS NOT NULL AND f.managed_path = ?1) OR f.external_path = ?2 "
                                      "ORDER BY p.modified_at_ms DESC, p.item_pk DESC"));
    TOVA_CHECK(stmt.bind_all({identity.managed_path ? db::SqlValue(*identity.managed_path) : db::SqlValue(nullptr),
                              db::SqlValue(identity.external_path)}));
    while (true) {
      TOVA_TRY(bool more, stmt.step());
      if (!more) break;
      PathRow row;
      TOVA_TRY(row.id, stmt.get_text(0));
      TOVA_TRY(row.sha256, stmt.get_opt_text(1));
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) return err(StorageError::not_found(std::string(kPasteItemThing), identity.external_path));

  std::string id;
  if (rows.size() == 1) {
    id = std::move(rows.front().id);
  } else {
    // Only now is the content needed: the one row whose recorded digest it matches.
    TOVA_TRY(auto current, current_content_hash(identity.file));
    std::vector<std::string> kept;
    if (current)
      for (auto& row : rows)
        if (row.sha256 && equal_ignore_ascii_case(*row.sha256, *current)) kept.push_back(std::move(row.id));
    if (kept.size() != 1)
      return err(StorageError::integrity("同一路径关联了多条粘贴内容记录，且无法按当前内容唯一确定：" + path));
    id = std::move(kept.front());
  }
  TOVA_TRY(auto item, fetch_paste_item(storage, id));
  if (!item) return err(StorageError::not_found(std::string(kPasteItemThing), id));
  return std::move(*item);
}

Result<std::string, std::string> run_save_text_snippet(const StorageState& state, const TextSnippetSaveContext& context,
                                                       const std::string& content) {
  AiWriteContextGuard write_context(manual_write_context());
  SaveOutcome outcome;
  {
    std::lock_guard saves(content_save_lock());
    std::optional<std::int64_t> seq0;
    if (auto seq = current_clipboard_sequence()) seq0 = *seq;
    auto guard = read_storage_state(state);
    if (!guard) return err(std::move(guard).error());
    auto saved = save_under_locks(**guard, context, content, seq0);
    if (!saved) return err(saved.error().display());
    outcome = std::move(saved).value();
  }
  // Listeners run after every lock is released, so one that calls back into the store or the
  // clipboard cannot wait on this save.
  emit_clipboard_collection_promoted(context.lan, outcome.promoted_kind, outcome.promoted);
  emit_workspace_content_added("paste", "manual");
  // A running LAN session offers the new snippet at once rather than at its next interval.
  mark_lan_local_change(context.lan);
  return std::move(outcome.path);
}

Result<std::string, StorageError> run_read_text_snippet(Storage& storage, const std::string& path) {
  TOVA_TRY(auto item, find_paste_item_for_path(storage, path));
  if (item.kind != PasteKind::Text)
    return err(StorageError::invalid_data("目标不是文字类型的粘贴内容记录：" + path));
  TOVA_TRY(auto file, resolve_paste_item_file(storage, item));
  auto text = read_text_file(file.path);
  if (text) return std::move(text).value();
  if (text.error().value() == ENOENT) {
    if (item.text_content) return std::move(*item.text_content);
    return err(StorageError::integrity(fmt::format("文本 paste {} 缺少正文", item.id)));
  }
  return err(io_error_with_path("读取粘贴内容中的文本文件", file.path, text.error()));
}

Result<Unit, StorageError> run_delete_paste_snippet(Storage& storage, const std::string& path) {
  TOVA_TRY(auto item, find_paste_item_for_path(storage, path));
  const std::int64_t now = clock().now_ms();
  AiWriteContextGuard write_context(manual_write_context());
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(auto asset, conn.query_optional<std::int64_t>("SELECT asset_file_pk FROM paste_items WHERE id = ?1",
                                                           {db::SqlValue(item.id)},
                                                           [](const db::Statement& s) { return s.get_i64(0); }));
    if (!asset) return err(StorageError::not_found(std::string(kPasteItemThing), item.id));
    if (*asset != item.asset_file_pk)
      return err(StorageError::integrity(fmt::format("paste {} 的资源关联在删除期间发生变化", item.id)));
    TOVA_CHECK(before_record_removed(conn, storage, RecordKind::Paste, item.id));
    TOVA_TRY(auto deleted, conn.execute("DELETE FROM paste_items WHERE id = ?1", {db::SqlValue(item.id)}));
    if (deleted != 1)
      return err(StorageError::integrity(fmt::format("删除 paste {} 时受影响行数为 {}", item.id, deleted)));
    // Queued for the collector only when no other record or annotation uses the file; an
    // external file is never queued. The file itself is never deleted here.
    TOVA_CHECK(release_asset_file_if_unreferenced(conn, item.asset_file_pk, now));
    return Unit{};
  });
}

void register_text_snippet_commands(CommandRegistry& registry) {
  registry.bind("save_text_snippet", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto content, ctx.arg<std::string>("content"));
    TextSnippetSaveContext context{ctx.states().try_get<ClipboardCollector>(), ctx.states().try_get<LocalChangeFlag>()};
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [content = std::move(content), context = std::move(context)](const StorageState& state)
            -> Result<json::Value, std::string> {
          auto path = run_save_text_snippet(state, context, content);
          if (!path) return err(std::move(path).error());
          return json::Value(std::move(path).value());
        });
  });

  registry.bind("read_text_snippet", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [path = std::move(path)](Storage& storage) -> Result<json::Value, std::string> {
                                 auto text = run_read_text_snippet(storage, path);
                                 if (!text) return err(text.error().display());
                                 return json::Value(std::move(text).value());
                               });
  });

  registry.bind("delete_paste_snippet", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryWrite,
                               [path = std::move(path)](Storage& storage) -> Result<json::Value, std::string> {
                                 auto deleted = run_delete_paste_snippet(storage, path);
                                 if (!deleted) return err(deleted.error().display());
                                 return json::Value(nullptr);
                               });
  });
}

}  // namespace tova
