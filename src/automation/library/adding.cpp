#include "automation/library/adding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "automation/config/model.h"
#include "automation/library/frame.h"
#include "automation/library/result_scope.h"
#include "automation/library/staging.h"
#include "automation/state/token.h"
#include "automation/tools/file_policy.h"
#include "automation/tools/open_file.h"
#include "automation/visibility/reference_folder.h"
#include "core/clock.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "paste_snippets/image_paste.h"
#include "records/ai_scope.h"
#include "records/history/insert.h"
#include "records/path_references/store.h"
#include "storage/assets.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;

// The id of a record the tools create themselves: "ai-" and 32 hexadecimal digits.
Result<std::string> new_ai_record_id() {
  TOVA_TRY(const std::string token, random_hex_token());
  return "ai-" + token.substr(0, 32);
}

// The retention policy; its own text on failure, not behind the data-format prefix.
Result<RetentionSettings> load_retention_for_ai() {
  auto loaded = load_retention_settings();
  if (loaded) return std::move(*loaded);
  if (const auto* invalid = loaded.error().as<StorageError::InvalidData>()) return err(invalid->message);
  return err(loaded.error().display());
}

// Hands a snapshot that no record took to the asset garbage collector; the collector only takes
// a file nothing references, so a snapshot shared with an existing record stays.
void release_unused_snapshot(Storage& storage, const StoredSnapshot& snapshot) {
  (void)release_asset_file_tx(storage, snapshot.asset_file_pk);
}

// The policy check and the staged, validated copy of the image the arguments name, stored as a
// managed snapshot. The staged copy is gone when this returns.
Result<StoredSnapshot> snapshot_ai_image(Storage& storage, const Config& settings, const PathArgs& args,
                                         std::string_view role, std::string_view namespace_name) {
  TOVA_TRY(const fs::path accepted, resolve_ai_file_path(storage, settings, args.path));
  TOVA_TRY(const StagedImage staged, stage_ai_image(accepted));
  auto snapshot = store_asset_snapshot(storage, staged.path(), role, "primary", namespace_name);
  if (!snapshot) return err(snapshot.error().display());
  return std::move(*snapshot);
}

// Whether a paste item already holds the asset file: snapshots are named by their content, so the
// same image added again arrives at the file of the item added before.
Result<bool> snapshot_held_by_paste_item(Storage& storage, std::int64_t asset_file_pk) {
  auto conn = lock_read_connection(storage);
  if (!conn) return err(conn.error().display());
  auto held = (*conn)->query_i64("SELECT EXISTS(SELECT 1 FROM paste_items WHERE asset_file_pk=?1)",
                                 {db::SqlValue(asset_file_pk)});
  if (!held) return err(held.error().display());
  return *held != 0;
}

// A copy of the snapshot under a new name of the paste month folder, so that the new item gets a
// file (and an id) of its own instead of taking over the earlier item's.
Result<fs::path> copy_snapshot_for_new_item(Storage& storage, const StoredSnapshot& snapshot) {
  constexpr std::string_view kCannotCopy = "Cannot stage image";
  constexpr int kAttempts = 8;
  auto data_dir = require_data_dir(storage);
  if (!data_dir) return err(data_dir.error().display());
  const auto extension = image_paste_extension(snapshot.path);
  auto bytes = read_file_bounded(snapshot.path, kMaxAiImageBytes, true);
  if (!extension || !bytes) return err(std::string(kCannotCopy));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto target = allocate_image_paste_path(*data_dir, *extension);
    if (!target) return err(target.error().display());
    UniqueFd out(::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      if (errno == EEXIST) continue;
      return err(std::string(kCannotCopy));
    }
    if (pwrite_all(out.get(), bytes->data(), bytes->size(), 0) != 0 || fsync_retrying(out.get()) != 0 ||
        ::close(out.release()) != 0) {
      ::unlink(target->c_str());
      return err(std::string(kCannotCopy));
    }
    return std::move(*target);
  }
  return err(std::string(kCannotCopy));
}

// The answer for a new paste item whose file was saved at `saved`. The item is committed: when its
// id cannot be derived the client still learns that the request was carried out.
json::Value new_paste_result(Storage& storage, std::string_view request_id, const fs::path& saved) {
  auto id = paste_record_id(storage, saved);
  if (!id) {
    json::Object known;
    known.append("requestId", std::string(request_id));
    return bare_acknowledgement(json::Value(std::move(known)));
  }
  return record_result(request_id, RecordKind::Paste, *id);
}

}  // namespace

Result<json::Value> add_image_for_ai(Storage& storage, const Config& settings, const PathArgs& args) {
  TOVA_TRY(const StoredSnapshot snapshot, snapshot_ai_image(storage, settings, args, "ocr_image", "ocr"));
  const auto fail = [&](std::string text) -> Result<json::Value> {
    release_unused_snapshot(storage, snapshot);
    return err(std::move(text));
  };
  auto id = new_ai_record_id();
  if (!id) return fail(std::move(id).error());
  auto retention = load_retention_for_ai();
  if (!retention) return fail(std::move(retention).error());

  NewOcrRecord record;
  record.id = *id;
  record.timestamp_ms = clock().now_ms();
  record.image_asset_file_pk = snapshot.asset_file_pk;
  bool committed = false;
  auto inserted = insert_history_record(storage, record, *retention, std::nullopt, committed);
  // Only the read-back after the commit can fail with the record stored: it is answered.
  if (!inserted && !committed) return fail(inserted.error().display());
  return record_result(args.request_id, RecordKind::Ocr, record.id);
}

Result<json::Value> add_paste_image_for_ai(Storage& storage, const Config& settings, const PathArgs& args) {
  TOVA_TRY(const StoredSnapshot snapshot, snapshot_ai_image(storage, settings, args, "paste_image", "paste"));
  fs::path item_file = snapshot.path;
  auto held = snapshot_held_by_paste_item(storage, snapshot.asset_file_pk);
  if (!held) {
    release_unused_snapshot(storage, snapshot);
    return err(std::move(held).error());
  }
  if (*held) {
    TOVA_TRY(item_file, copy_snapshot_for_new_item(storage, snapshot));
  }
  auto saved = save_image_paste_for_automation(storage, item_file);
  if (!saved) {
    release_unused_snapshot(storage, snapshot);
    return err(saved.error().display());
  }
  // The item normally keeps the snapshot itself; one that got a copy elsewhere leaves it unused.
  if (fs::path(*saved) != fs::path(snapshot.path)) release_unused_snapshot(storage, snapshot);
  return new_paste_result(storage, args.request_id, *saved);
}

Result<json::Value> add_paste_text_for_ai(Storage& storage, const Config&, const TextArgs& args) {
  auto saved = save_text_paste_for_automation(storage, args.text);
  if (!saved) return err(saved.error().display());
  return new_paste_result(storage, args.request_id, *saved);
}

Result<json::Value> add_file_reference_for_ai(Storage& storage, const Config& settings, const PathArgs& args) {
  TOVA_TRY(const fs::path accepted, resolve_ai_file_path(storage, settings, args.path));
  const std::string stored_path = lossy_utf8(accepted.native());
  TOVA_CHECK(check_reference_folder_allowed(settings.record_filter.excluded_reference_folders, stored_path));

  // The metadata comes from the one open of the accepted path.
  auto opened = open_accepted_file(accepted);
  if (!opened) return err("File is unavailable");
  if (!S_ISREG(opened->st.st_mode)) return err("Choose an individual file");
  const auto size = static_cast<std::uint64_t>(opened->st.st_size);
  opened->fd = UniqueFd();

  TOVA_TRY(const std::string id, new_ai_record_id());
  const auto name = last_normal_path_component(stored_path);
  if (!name) return err("Missing filename");

  PathReferenceEntry entry;
  entry.id = id;
  entry.original_path = stored_path;
  entry.filename = std::string(*name);
  entry.byte_size = size;
  entry.created_at_ms = clock().now_ms();
  if (auto inserted = insert_path_references(storage, {entry}); !inserted) return err(inserted.error().display());
  return record_result(args.request_id, RecordKind::PathRef, id);
}

Result<std::string> paste_record_id(Storage& storage, const fs::path& saved_path) {
  // The store's own rule for having a data directory (a store kept in memory has none).
  const auto data_dir = require_data_dir(storage);
  if (!data_dir) return err("No data directory");
  std::error_code ec;
  const fs::path canonical_data = fs::canonical(*data_dir, ec);
  if (ec) return err("Cannot resolve data directory");
  const fs::path canonical_saved = fs::canonical(saved_path, ec);
  if (ec) return err("Cannot resolve saved path");
  const auto relative = relative_path_within(canonical_data, canonical_saved);
  if (!relative) return err("Invalid saved path");
  auto managed = normalize_managed_path(*relative);
  if (!managed) return err(managed.error().display());
  return new_paste_file_name(*managed);
}

Status<> check_reference_folder_allowed(const std::vector<std::string>& excluded_folders, std::string_view path) {
  const std::string folder = normalize_reference_folder(path);
  if (std::find(excluded_folders.begin(), excluded_folders.end(), folder) == excluded_folders.end()) {
    return ok_status();
  }
  return err(ai_record_unavailable_error().as<StorageError::InvalidData>()->message);
}

}  // namespace tova::automation
