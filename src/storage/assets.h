// Managed asset files: the layout under the data directory, registration of assets and their file
// occurrences, references and release to the collection queue, resolution and checked reading,
// content snapshots, text payloads and the stand-alone file registration.
//
// A managed file is never deleted here: a business row that stops referring to one releases it in
// the same write transaction (enqueue_asset_file_gc), and only the collector (storage/gc.h)
// deletes it, later and after verifying it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

struct stat;

namespace tova {

class Storage;

template <typename T>
using StorageResult = Result<T, StorageError>;

// ---------------------------------------------------------------------------------------------
// Layout

// The canonical managed path of a relative path: plain names joined with "/". Refuses a root,
// "." or ".." component ("managed_path 不是规范相对路径：{}"), a non-UTF-8 name
// ("managed_path 包含非 UTF-8 路径段：{}") and an empty path ("managed_path 不能为空").
StorageResult<std::string> normalize_managed_path(const std::filesystem::path& relative);
// The shape check before the collector touches a file: refuses a leading "/", a root or a ".."
// component with Integrity "GC managed path 不是安全相对路径：{}".
StorageResult<std::filesystem::path> check_gc_managed_path(std::string_view managed_path);
// The remainder of `path` below `base`, compared by components (empty when equal); lexical.
std::optional<std::filesystem::path> relative_path_within(const std::filesystem::path& base,
                                                          const std::filesystem::path& path);
// data directory/assets/paste/YYYY/MM (local date now); creates nothing.
std::filesystem::path managed_asset_month_dir(const std::filesystem::path& data_dir);
// data directory/assets/CATEGORY/YYYY/MM, created. Errors: "无效的资源目录类别",
// "无法创建资源分片目录 {}：{}".
Result<std::filesystem::path> new_asset_shard_path(const std::filesystem::path& data_dir,
                                                   std::string_view category);
// SHA-256 of a whole file, streamed through 1 MiB.
Result<std::array<std::uint8_t, 32>> sha256_file(const std::filesystem::path& path);

// The media type of a path by its extension (png, jpg/jpeg, bmp, tif/tiff, webp, txt, pdf).
std::optional<std::string> media_type_for_path(const std::filesystem::path& path);
// The extension of the last component per the asset rules (none for "x", ".png", "x.", "..").
std::optional<std::string> asset_path_extension(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Registration

struct NewAssetFile {
  std::optional<std::string> managed_path;
  std::optional<std::string> external_path;
  std::string role = "primary";
  std::optional<std::uint64_t> byte_size;
  std::optional<std::int64_t> modified_at_ms;
  std::optional<std::string> sha256;
  bool is_present = true;
  json::Object unknown_json;
};

struct NewAsset {
  std::string kind;
  std::optional<std::string> content_sha256;
  std::optional<std::string> media_type;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::int64_t> created_at_ms;
  std::string status = "available";
  json::Object unknown_json;
  std::vector<NewAssetFile> files;
};

struct RegisteredAsset {
  std::int64_t asset_pk = 0;
  std::vector<std::int64_t> asset_file_pks;  // one per input file, in input order
};

StorageResult<Unit> validate_new_asset(const NewAsset& asset);
StorageResult<Unit> validate_asset_file_occurrence(const NewAssetFile& file);
// Inside the caller's write transaction on the writer connection; never commits or rolls back.
StorageResult<RegisteredAsset> register_asset_occurrences(const db::Connection& conn,
                                                          const NewAsset& asset);
struct GcQueueState {
  std::string state;
  std::optional<std::string> quarantine_path;
};
// The queue row of an occurrence; no row is the binding's no-rows error.
StorageResult<GcQueueState> fetch_gc_queue_state(const db::Connection& conn, std::int64_t asset_file_pk);
StorageResult<std::int64_t> expect_single_asset_occurrence(const std::vector<std::int64_t>& keys);

// ---------------------------------------------------------------------------------------------
// References and release (inside the caller's write transaction)

StorageResult<std::int64_t> count_record_asset_references(const db::Connection& conn, std::int64_t asset_file_pk);
StorageResult<std::int64_t> count_asset_file_references(const db::Connection& conn, std::int64_t asset_file_pk);
StorageResult<bool> is_asset_file_referenced(const db::Connection& conn, std::int64_t asset_file_pk);
// True when queued, false when the file is retained.
StorageResult<bool> enqueue_asset_file_gc(const db::Connection& conn, std::int64_t asset_file_pk,
                                          std::int64_t now_ms, std::int64_t eligible_at_ms);
StorageResult<Unit> release_asset_file_if_unreferenced(const db::Connection& conn,
                                                       std::int64_t asset_file_pk, std::int64_t now_ms);
// Deletes the annotation document of an unreferenced source image and releases both images.
StorageResult<bool> delete_annotations_for_asset(const db::Connection& conn,
                                                 std::int64_t source_asset_file_pk, std::int64_t now_ms);
StorageResult<Unit> retain_asset_file(const db::Connection& conn, std::int64_t asset_file_pk,
                                      std::string_view reason);

// ---------------------------------------------------------------------------------------------
// Resolution and checked reading

struct AssetFile {
  std::int64_t asset_file_pk = 0;
  std::optional<std::string> managed_path;
  std::optional<std::string> external_path;
  std::string role;
  std::optional<std::int64_t> byte_size;
  std::optional<std::int64_t> modified_at_ms;
  std::optional<std::string> sha256;
  bool is_present = true;
  std::optional<std::int64_t> retained_at_ms;
  std::optional<std::string> retained_reason;
  json::Value unknown_json;
};

struct VerifiedFileRead {
  std::int64_t byte_size = 0;
  std::optional<std::int64_t> modified_at_ms;  // of the path metadata taken after the read
  bool is_regular_file = true;
  std::string sha256;  // lower-case hex
};

struct ManagedFileIdentity {
  std::string path;  // display text (canonical when possible)
  std::optional<std::string> managed_path;
  std::optional<std::string> sha256;
};

// The folder of the database file; InvalidData "当前存储没有磁盘数据目录，无法解析 managed asset".
StorageResult<std::filesystem::path> require_data_dir(const Storage& storage);
// The absolute path of a stored managed path; Integrity "managed_path 不是安全的相对路径：{}" for
// an empty, absolute or climbing text.
StorageResult<std::filesystem::path> check_safe_managed_path(const std::filesystem::path& data_dir,
                                                             std::string_view managed_path);
// The same join as text, for readers that hand the path on as text.
StorageResult<std::string> safe_managed_path_text(const std::filesystem::path& data_dir,
                                                  std::string_view managed_path);
StorageResult<std::filesystem::path> asset_file_absolute_path(const std::filesystem::path& data_dir,
                                                              const AssetFile& file);
StorageResult<std::filesystem::path> managed_asset_abs_path(const Storage& storage, const AssetFile& file);
// Maps the eleven columns in the order of AssetFile.
StorageResult<AssetFile> map_asset_file_row(const db::Statement& row);
StorageResult<std::optional<AssetFile>> fetch_asset_file(Storage& storage, std::int64_t asset_file_pk);
StorageResult<std::vector<AssetFile>> load_asset_files(const db::Connection& conn,
                                                       const std::vector<std::int64_t>& keys);
// The absolute path of an occurrence. A managed path that is absolute or climbs out of the data
// directory is refused (joining it would replace or leave the base).
StorageResult<std::optional<std::filesystem::path>> asset_file_paths(const db::Connection& conn,
                                                                     const std::filesystem::path& data_dir,
                                                                     std::int64_t asset_file_pk);
StorageResult<std::int64_t> count_asset_files_by_path(const db::Connection& conn, const AssetFile& file);
// SHA-256 and size of a file, refused when the file changed while it was read.
StorageResult<VerifiedFileRead> read_asset_file_checked(const std::filesystem::path& path);
StorageResult<std::optional<std::filesystem::path>> resolve_asset_occurrence(Storage& storage,
                                                                             std::int64_t asset_file_pk);
// The same check of an asset row already read, whose file is at `path`: none when the file is
// gone or the row says it is absent; Integrity when it is no longer the recorded file. `sharing`
// counts the rows naming the same file (asked only when the modification time cannot vouch).
StorageResult<std::optional<std::filesystem::path>> check_asset_occurrence(
    const AssetFile& row, std::filesystem::path path, const std::function<StorageResult<std::int64_t>()>& sharing);
struct ManagedAssetDescription {
  NewAsset asset;
  std::filesystem::path canonical_source;
};
StorageResult<ManagedAssetDescription> read_managed_asset(const Storage& storage,
                                                          const std::filesystem::path& source,
                                                          std::string_view kind);
StorageResult<ManagedFileIdentity> managed_relative_path(const Storage& storage,
                                                         const std::filesystem::path& path);
StorageResult<bool> find_managed_asset(Storage& storage, const std::filesystem::path& path);

// Releases (or keeps) an unreferenced managed file in a transaction of its own.
struct KeepManagedAssetRequest {
  std::int64_t asset_file_pk = 0;
  std::string path;
  bool keep = false;
  std::int64_t now_ms = 0;
};
StorageResult<bool> keep_managed_asset_file(Storage& storage, const KeepManagedAssetRequest& request);

// ---------------------------------------------------------------------------------------------
// Snapshots

struct StoredSnapshot {
  std::string path;
  std::int64_t asset_file_pk = 0;
};
// Copies a file into assets/NAMESPACE/YYYY/MM under its SHA-256 and registers it.
StorageResult<StoredSnapshot> store_asset_snapshot(Storage& storage, const std::filesystem::path& source,
                                                   std::string_view kind, std::string_view role,
                                                   std::string_view namespace_name);
// Queues an asset file for collection when nothing references it; the error as display text.
Status<> release_asset_file_tx(Storage& storage, std::int64_t asset_file_pk);
// The snapshot file name of a digest and a source path.
std::string snapshot_file_name(std::string_view digest, const std::filesystem::path& source);
// Removes a file and ignores the outcome.
void discard_temp_file(const std::filesystem::path& path);

// Which step of publish_file_no_clobber failed, with the system's error. After a failed link
// nothing changed; after a later step the final file is in place.
struct NoClobberPublishError {
  enum class Step { Link, RemoveTemporary, SyncFolder };
  Step step = Step::Link;
  std::error_code error;
};
// Publishes a finished temporary file under `final_path` in the same folder without ever
// replacing a file there: a hard link (EEXIST when the final path exists), then the temporary
// name removed, then the folder fsynced (retried while interrupted; also when the removal
// failed). The error is that of the first step that failed.
Result<Unit, NoClobberPublishError> publish_file_no_clobber(const std::filesystem::path& temporary,
                                                            const std::filesystem::path& final_path);

// ---------------------------------------------------------------------------------------------
// File registration

// A file inside the data directory is registered in place; one outside is copied in as a
// snapshot under assets/external.
StorageResult<std::int64_t> register_asset_file(Storage& storage, const std::filesystem::path& path,
                                                std::string_view kind);

// ---------------------------------------------------------------------------------------------
// Text payloads

// Evidence of the application a collected text came from; linked by the clipboard collection.
struct SourceAppEvidence {
  json::Value value;
};

// Hooks of subsystems built later. Unset hooks are skipped.
struct AssetHooks {
  // Links a stored record to its source application (clipboard collection), inside the
  // transaction that stores the record.
  std::function<StorageResult<Unit>(const db::Connection&, std::string_view record_id,
                                    const SourceAppEvidence&)>
      link_source_app;
};
void set_asset_hooks(AssetHooks hooks);
AssetHooks asset_hooks();

StorageError cleanup_new_files_on_error(const std::filesystem::path& path, StorageError error);
// Makes sure of a folder for new collected files: before anything is created, the nearest existing
// ancestor of `target`, canonicalised, must lie inside the canonical data directory; then the
// missing folders are made (0700) and the canonical target checked again. Returns `target`
// unchanged. Errors: I/O "解析收集数据目录", "创建收集资源目录", "解析收集资源目录"; Integrity
// "收集资源目录通过符号链接逃逸当前数据目录".
StorageResult<std::filesystem::path> ensure_collection_asset_dir(const std::filesystem::path& data_dir,
                                                                 const std::filesystem::path& target);

// The store's privacy step for a record just inserted or rewritten, inside the caller's write
// transaction: origin "clipboard" or "screenshot" (none: the step derives it). Nothing happens
// until privacy management installs the step.
using RecordPrivacyStep = std::function<StorageResult<Unit>(
    const db::Connection&, RecordKind, std::string_view record_id, const std::optional<std::string>& origin)>;
void set_record_privacy_step(RecordPrivacyStep step);
StorageResult<Unit> apply_record_privacy_result(const db::Connection& conn, RecordKind kind,
                                                std::string_view record_id,
                                                const std::optional<std::string>& origin);
// Writes a text into a new file of the paste month folder, synced; returns its absolute path.
StorageResult<std::filesystem::path> write_text_derived_file(const std::filesystem::path& data_dir,
                                                             std::string_view text);
std::string new_paste_file_name(std::string_view managed_path);
// Pieces before "\n", a final "\n" starting no further line; 0 for the empty text.
std::uint64_t text_line_count(std::string_view text);

struct StoredTextPayload {
  std::string path;
  std::string item_id;
};
StorageResult<StoredTextPayload> store_text_as_managed_asset(Storage& storage, std::string_view text,
                                                             const json::Object& unknown_json,
                                                             const std::optional<SourceAppEvidence>& evidence);

}  // namespace tova
