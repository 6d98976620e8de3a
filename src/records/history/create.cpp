#include "records/history/create.h"
#include "records/history/history_rows.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "commands/shell_utils.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/text_util.h"
#include "records/history/edit.h"
#include "records/history/frame.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/ai_write_context.h"
#include "storage/assets_fs.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

namespace {


bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Equal in everything the merge compares except id and time.
bool same_version_content(const HistoryVersionDto& a, const HistoryVersionDto& b) {
  return a.result == b.result && a.prompt_name == b.prompt_name && a.prompt_text == b.prompt_text &&
         a.engine == b.engine && a.model == b.model && a.ocr_status == b.ocr_status;
}

struct CaptureResultCache {
  std::mutex mutex;
  std::unordered_map<std::string, CaptureResultEntry> entries;
};
CaptureResultCache& capture_result_cache() {
  static CaptureResultCache cache;
  return cache;
}

// The text fields of the record come from `incoming`.
void take_over_text(HistoryRecordDto& existing, const HistoryRecordDto& incoming) {
  existing.result = incoming.result;
  existing.ocr_status = incoming.ocr_status;
  existing.prompt_name = incoming.prompt_name;
  existing.prompt_text = incoming.prompt_text;
  existing.engine = incoming.engine;
  existing.model = incoming.model;
}

// Rules of the text of a merge; true when the existing record took the incoming text.
bool merge_text(HistoryRecordDto& e, const HistoryRecordDto& n) {
  const bool e_empty = e.result.empty() && e.versions.empty();
  if (e.ocr_status && *e.ocr_status == "incomplete" && !n.ocr_status && !is_blank(n.result)) {
    // A partial recognition completed by the same capture.
    if (n.result == e.result) {
      take_over_text(e, n);
      return true;
    }
    if (!e.versions.empty()) {
      if (!is_partial_ocr_version(e.result, e.versions.back())) return false;
      take_over_text(e, n);
      return true;
    }
  }
  if (e_empty && (n.ocr_status || !n.result.empty())) {
    take_over_text(e, n);
    return true;
  }
  return false;
}

std::vector<HistoryVersionDto> incoming_versions(const HistoryRecordDto& n) {
  if (!n.versions.empty()) return n.versions;
  if (n.result.empty()) return {};
  HistoryVersionDto v;
  v.id = "capture-result-" + n.id;
  if (n.ocr_status && *n.ocr_status == "incomplete") v.id = "partial-ocr:" + v.id;
  v.result = n.result;
  v.prompt_name = n.prompt_name;
  v.prompt_text = n.prompt_text;
  v.engine = n.engine;
  v.model = n.model;
  v.ocr_status = n.ocr_status;
  v.timestamp = n.timestamp;
  return {std::move(v)};
}

std::optional<std::string> read_file_bytes(const fs::path& path, std::error_code& ec) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno ? errno : EIO, std::generic_category());
    return std::nullopt;
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(kMaxDuplicateCheckBytes) + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) {
    ec = std::error_code(EIO, std::generic_category());
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

struct CreateOutcome {
  CreateHistoryRecordResult result;
  std::vector<std::string> promoted;
  bool had_evidence = false;
};

// The incoming image given up for the existing record's: handed to the collector unless still
// referenced. A failure here changes nothing for the caller.
void release_redundant_image(Storage& storage, const std::optional<fs::path>& path) {
  if (!path) return;
  (void)find_managed_asset(storage, *path);
}

// Steps under the storage read guard; `committed` as for the body.
Result<CreateOutcome, StorageError> create_in_storage(Storage& storage, const RetentionPolicy& policy,
                                                      bool screenshot_dedup_enabled,
                                                      const std::shared_ptr<CaptureSources>& sources,
                                                      const CreateHistoryRecordArgs& args, bool& committed) {
  const HistoryRecordDto& record = args.record;
  const auto& capture_id = args.capture_id;
  const std::string db_text = database_path_text(storage);

  const auto merge = [&](const RecordFileMatch& match, bool move_to_front,
                         const std::optional<std::int64_t>& incoming_pk,
                         const std::optional<fs::path>& incoming_path) -> Result<CreateOutcome, StorageError> {
    TOVA_TRY(auto merged, merge_into_existing_record(storage, match.ids, record, move_to_front));
    committed = true;
    if (capture_id) remember_capture_result(storage, *capture_id, match);
    CreateOutcome out;
    out.promoted = std::move(merged.second);
    const HistoryRecordDto& saved = merged.first;
    if (incoming_pk && saved.image_asset_file_pk != incoming_pk) release_redundant_image(storage, incoming_path);
    if (!saved.archive_month) out.result.mutation.upserted.push_back(saved);
    out.result.saved_record = std::move(merged.first);
    return out;
  };

  // Earlier saves of the same capture.
  if (capture_id) {
    std::optional<RecordFileMatch> earlier;
    if (auto cached = cached_capture_result(*capture_id); cached && cached->database_path == db_text) {
      TOVA_TRY(bool live, resolve_record_files(storage, cached->match));
      if (live) earlier = std::move(cached->match);
    } else if (auto change = capture_change_count(*capture_id)) {
      auto input = find_pending_recording_input(pending_input_key(storage), *change);
      if (input && input->match.kind == RecordKind::Ocr) {
        TOVA_TRY(bool live, resolve_record_files(storage, input->match));
        if (live) earlier = std::move(input->match);
      }
    }
    if (earlier) {
      std::optional<fs::path> incoming_path;
      if (record.image_asset_file_pk) {
        auto located = resolve_asset_occurrence(storage, *record.image_asset_file_pk);
        if (located) incoming_path = *located;
      }
      return merge(*earlier, false, record.image_asset_file_pk, incoming_path);
    }
  }

  // The image and its duplicates.
  std::optional<std::int64_t> image_pk;
  if (record.image_asset_file_pk) {
    TOVA_TRY(auto pk, resolve_ocr_image_asset(storage, *record.image_asset_file_pk));
    image_pk = pk;
  } else if (record.image_path) {
    // Only a file inside the data folder's assets/ may become a managed asset.
    TOVA_TRY(fs::path data_dir, require_data_dir(storage));
    TOVA_TRY(fs::path file, edit_record_image_in_assets(data_dir, *record.image_path));
    TOVA_TRY(auto pk, register_record_image(storage, file.string(), "ocr_image"));
    image_pk = pk;
  }
  if (image_pk) {
    TOVA_TRY(auto located, resolve_asset_occurrence(storage, *image_pk));
    if (located) {
      const bool enabled = (capture_id && !is_blank(*capture_id)) ? screenshot_dedup_enabled : true;
      TOVA_TRY(auto duplicate, find_duplicate_history_image(storage, *image_pk, *located, enabled));
      if (duplicate) return merge(*duplicate, true, image_pk, located);
    }
  }

  // Insert.
  std::optional<std::string> image_path_text;
  if (capture_id && image_pk) {
    TOVA_TRY(auto located, resolve_asset_occurrence(storage, *image_pk));
    if (located) image_path_text = lossy_utf8(located->native());
  }
  const NewOcrRecord row = new_ocr_record_from_dto(record, image_pk);
  std::optional<ObservedApplication> evidence;
  if (capture_id) evidence = take_capture_source_evidence(sources, *capture_id);
  TOVA_TRY(auto inserted, insert_history_record(storage, row, policy, evidence, committed));
  CreateOutcome out;
  out.had_evidence = evidence.has_value();
  if (capture_id) {
    if (image_path_text) {
      remember_capture_result(storage, *capture_id, RecordFileMatch{RecordKind::Ocr, {record.id}, {*image_path_text}});
    } else {
      forget_capture_id(*capture_id);
    }
  }
  const auto& archived = inserted.second.ocr_ids;
  out.result.mutation.removed_ids = archived;
  TOVA_TRY(auto saved, hydrate_history_records(storage, std::move(inserted.first)));
  const bool was_archived = std::find(archived.begin(), archived.end(), saved.id) != archived.end();
  if (!was_archived && !saved.archive_month) out.result.mutation.upserted.push_back(saved);
  out.result.saved_record = std::move(saved);
  return out;
}

}  // namespace

bool is_partial_ocr_version(std::string_view text, const HistoryVersionDto& version) {
  constexpr std::string_view kPrefix = "partial-ocr:";
  const std::string_view id = version.id;
  if (id.size() < kPrefix.size() || !id.starts_with(kPrefix)) return false;
  const std::string_view rest = id.substr(kPrefix.size());
  if (rest.starts_with("ai-") || rest.starts_with("manual-")) return false;
  return version.result == text && version.ocr_status && *version.ocr_status == "incomplete";
}

Result<std::pair<HistoryRecordDto, std::vector<std::string>>, StorageError> merge_into_existing_record(
    Storage& storage, const std::vector<std::string>& ids, const HistoryRecordDto& incoming, bool move_to_front) {
  using Out = std::pair<HistoryRecordDto, std::vector<std::string>>;
  TOVA_TRY(fs::path data_dir, require_data_dir(storage));
  if (ids.empty()) return err(StorageError::invalid_data("截图收集记录缺少 ID"));
  const std::string& target = ids.front();
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Out, StorageError> {
    TOVA_TRY(auto loaded, load_history_record_dto(conn, data_dir, target));
    if (!loaded) return err(StorageError::not_found(kImageRecordThing, target));
    HistoryRecordDto e = std::move(*loaded);
    bool changed = merge_text(e, incoming);
    for (auto& v : incoming_versions(incoming)) {
      const auto same_id =
          std::find_if(e.versions.begin(), e.versions.end(), [&](const HistoryVersionDto& x) { return x.id == v.id; });
      if (same_id != e.versions.end()) {
        if (same_id->timestamp == v.timestamp && same_version_content(*same_id, v)) continue;
        return err(StorageError::invalid_data("截图识别版本 ID 冲突"));
      }
      if (std::any_of(e.versions.begin(), e.versions.end(),
                      [&](const HistoryVersionDto& x) { return same_version_content(x, v); }))
        continue;
      e.versions.push_back(std::move(v));
      changed = true;
    }
    if (changed) TOVA_CHECK(upsert_history_record(conn, e, e.image_asset_file_pk, true));
    if (move_to_front) {
      TOVA_TRY(auto sort_key, next_ocr_sort_key(conn));
      const std::int64_t now = clock().now_ms();
      TOVA_CHECK(
          conn.execute("UPDATE ocr_records SET sort_key = ?2, updated_at_ms = ?3, "
                       "unknown_json = json_set(unknown_json, '$.lastImportedAtMs', ?3), row_version = row_version + 1 "
                       "WHERE id = ?1 AND deleted_at_ms IS NULL",
                       {db::SqlValue(target), db::SqlValue(sort_key), db::SqlValue(now)}));
    }
    TOVA_TRY(auto promoted, promote_collected_record(conn, RecordKind::Ocr, ids));
    TOVA_TRY(auto merged, load_history_record_dto(conn, data_dir, target));
    if (!merged) return err(StorageError::not_found(kImageRecordThing, target));
    return Out{std::move(*merged), std::move(promoted)};
  });
}

Result<std::optional<std::string>, StorageError> stored_pixel_hash(const db::Connection& conn,
                                                                   std::int64_t asset_file_pk,
                                                                   const std::string& sha256_hex) {
  TOVA_TRY(auto row, conn.query_optional<std::optional<std::string>>(
                         "SELECT json_extract(a.unknown_json, '$.collectionPixelHashV1') FROM asset_files f "
                         "JOIN assets a ON a.asset_pk = f.asset_pk "
                         "WHERE f.asset_file_pk = ?1 AND f.sha256 = ?2 AND a.content_sha256 = ?2",
                         {db::SqlValue(asset_file_pk), db::SqlValue(sha256_hex)},
                         [](const db::Statement& s) { return s.get_opt_text(0); }));
  if (!row) return std::optional<std::string>{};
  return std::move(*row);
}

bool image_dedup_uses_pixels() {
  auto settings = current_settings();
  return settings && settings->image_dedup_mode == "pixels";
}

Result<std::optional<RecordFileMatch>, StorageError> find_duplicate_history_image(Storage& storage,
                                                                                  std::int64_t asset_file_pk,
                                                                                  const fs::path& path, bool enabled) {
  using Out = std::optional<RecordFileMatch>;
  if (!enabled) return Out{};
  const std::string path_text = lossy_utf8(path.native());
  TOVA_TRY(auto by_file, find_record_by_asset_file(storage, asset_file_pk, path_text, true));
  if (by_file) return by_file;

  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxDuplicateCheckBytes) return Out{};
  auto bytes = read_file_bytes(path, ec);
  if (!bytes) return err(io_error_with_path("核对待保存图片", path, ec));
  const std::string digest = sha256_hex_of(*bytes);

  std::optional<std::string> pixel_hash;
  {
    TOVA_TRY(auto conn, lock_read_connection(storage));
    TOVA_TRY(pixel_hash, stored_pixel_hash(*conn, asset_file_pk, digest));
  }
  std::optional<ImageFileHit> hit;
  if (image_dedup_uses_pixels()) {
    if (pixel_hash) {
      TOVA_TRY(hit, find_records_by_image_content(storage, digest, pixel_hash, true));
    } else {
      const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      TOVA_TRY(hit, find_record_by_image_bytes(storage, view, true));
    }
  } else {
    TOVA_TRY(hit, find_records_by_image_content(storage, digest, std::nullopt, true));
  }
  if (!hit) return Out{};
  return find_record_by_asset_file(storage, hit->asset_file_pk, hit->path, true);
}

std::optional<CaptureResultEntry> cached_capture_result(std::string_view capture_id) {
  auto& cache = capture_result_cache();
  std::lock_guard lock(cache.mutex);
  const auto it = cache.entries.find(std::string(capture_id));
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

std::size_t capture_result_cache_size() {
  auto& cache = capture_result_cache();
  std::lock_guard lock(cache.mutex);
  return cache.entries.size();
}

void remember_capture_result(const Storage& storage, const std::string& capture_id, const RecordFileMatch& match) {
  if (auto change = capture_change_count(capture_id)) queue_shortcut_recording_input(storage, *change, "", match);
  {
    auto& cache = capture_result_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.entries.size() >= kCaptureResultCacheLimit) cache.entries.clear();
    cache.entries[capture_id] = CaptureResultEntry{database_path_text(storage), match};
  }
  forget_capture_id(capture_id);
}

std::optional<ObservedApplication> take_capture_source_evidence(const std::shared_ptr<CaptureSources>& sources,
                                                              const std::string& capture_id) {
  if (!sources) return std::nullopt;
  std::lock_guard lock(sources->mutex);
  const auto it = sources->sources.find(capture_id);
  if (it == sources->sources.end() || !it->second.application) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  // A clock reading before the noted time counts as young.
  if (now > it->second.remembered_at && now - it->second.remembered_at >= kCaptureSourceEvidenceMaxAge)
    return std::nullopt;
  return it->second.application;
}

namespace {
struct CreateResultWire {
  std::vector<HistoryRecordDto> upserted;
  std::vector<std::string> removed_ids;
  std::optional<std::string> undo_token;
  HistoryRecordDto saved_record;
};

const json::Record<CreateResultWire>& describe(json::Tag<CreateResultWire>) {
  using W = CreateResultWire;
  static const auto& r = json::describe_record<W>("CreateHistoryRecordResult", [](auto& r) {
    r.field("upserted", &W::upserted);
    r.field("removedIds", &W::removed_ids);
    r.field("undoToken", &W::undo_token).omit_empty();
    r.field("savedRecord", &W::saved_record);
  });
  return r;
}
}  // namespace

json::Value serialize_create_history_record_result(const CreateHistoryRecordResult& result) {
  return json::encode(CreateResultWire{result.mutation.upserted, result.mutation.removed_ids,
                                       result.mutation.undo_token, result.saved_record});
}

Result<json::Value, std::string> create_history_record_body(const StorageState& state,
                                                            const std::shared_ptr<CaptureSources>& sources,
                                                            const CreateHistoryRecordArgs& args, bool& committed) {
  committed = false;
  // A user's write: the default source, never a context a pool thread was left with.
  AiWriteContextGuard write_context{AiWriteContext{}};
  const auto fail = [&](std::string text) -> Result<json::Value, std::string> {
    if (args.capture_id) forget_capture_id(*args.capture_id);
    return err(std::move(text));
  };
  auto settings = current_settings();
  if (!settings) return fail(std::move(settings).error());
  const RetentionPolicy policy = retention_settings_from_keys(retention_keys_from_settings(*settings));
  const bool dedup = settings->screenshot_dedup_enabled;

  std::optional<CreateOutcome> outcome;
  auto answer = with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
    auto created = create_in_storage(storage, policy, dedup, sources, args, committed);
    if (!created) return err(created.error().display());
    outcome = std::move(created).value();
    return json::Value(nullptr);
  });
  if (!answer) {
    // A stored record is announced even when reading it back failed.
    if (committed) emit_workspace_content_added("image", "manual");
    return fail(std::move(answer).error());
  }
  if (outcome->had_evidence) events().emit("source-applications-changed", json::Value(nullptr));
  emit_clipboard_collection_promoted(RecordKind::Ocr, outcome->promoted);
  emit_workspace_content_added("image", "manual");
  return serialize_create_history_record_result(outcome->result);
}

}  // namespace tova
