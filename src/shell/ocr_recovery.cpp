#include "shell/ocr_recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_diagnostics/app_diagnostics.h"
#include "app_services/error_classification.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "core/json.h"
#include "records/history/history_dto.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kEarliestStemTimeMs = 946684800000;  // 2000-01-01T00:00:00Z
constexpr std::int64_t kStemTimeSlackMs = 86400000;         // one day past now
constexpr int kNumberedIdLimit = 10000;
constexpr std::string_view kClipboardFilePrefix = "clipboard_collection_";
constexpr std::string_view kPngSuffix = ".png";

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// The text after the last "." of a file name; none without a ".", or when the only "." opens the
// name (a hidden file named after an extension).
std::optional<std::string_view> file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_png_extension(std::string_view ext) {
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 'p' && lower(ext[1]) == 'n' && lower(ext[2]) == 'g';
}

std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// A decimal integer with an optional leading sign; none for any other text or on overflow.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    if (__builtin_add_overflow(value, negative ? -digit : digit, &value)) return std::nullopt;
  }
  return value;
}

// The capture time a stem names: a millisecond count from 2000-01-01 up to one day past now.
std::optional<std::int64_t> stem_time(std::string_view stem, std::int64_t now_ms) {
  auto value = parse_signed_decimal(stem);
  if (!value || *value < kEarliestStemTimeMs) return std::nullopt;
  std::int64_t latest = 0;
  if (__builtin_add_overflow(now_ms, kStemTimeSlackMs, &latest)) latest = std::numeric_limits<std::int64_t>::max();
  if (*value > latest) return std::nullopt;
  return value;
}

// A modification time in whole milliseconds; none before the epoch or beyond a signed 64-bit count.
std::optional<std::int64_t> modification_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1000}, &ms))
    return std::nullopt;
  if (__builtin_add_overflow(ms, static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1000000), &ms)) return std::nullopt;
  return ms;
}

// A file the clipboard collection saved: "clipboard_collection_" + a collected image id + ".png".
bool is_clipboard_collection_file(std::string_view name) {
  if (name.size() <= 24) return false;
  if (name.substr(0, kClipboardFilePrefix.size()) != kClipboardFilePrefix) return false;
  if (name.substr(name.size() - kPngSuffix.size()) != kPngSuffix) return false;
  const std::string_view middle =
      name.substr(kClipboardFilePrefix.size(), name.size() - kClipboardFilePrefix.size() - kPngSuffix.size());
  return clipboard_collection_origin(RecordKind::Ocr, middle, json::Value(json::Object{}));
}

std::error_code errno_code() { return std::error_code(errno, std::system_category()); }

// What the store already knows about one candidate's managed path.
struct CandidateLookup {
  bool referenced = false;  // an image record (deleted ones included) uses an occurrence of it
  bool released = false;    // an occurrence of it is queued for collection or in quarantine
  std::optional<std::int64_t> existing_asset_file_pk;
};

Result<CandidateLookup, StorageError> look_up_candidate(Storage& storage, const std::string& managed_path) {
  TOVA_TRY(auto guard, lock_read_connection(storage));
  const db::Connection& conn = *guard;
  const std::vector<db::SqlValue> params{db::SqlValue(managed_path)};
  CandidateLookup out;
  TOVA_TRY(auto referenced, conn.query_i64("SELECT EXISTS(SELECT 1 FROM ocr_records r JOIN asset_files f "
                                           "ON f.asset_file_pk = r.image_asset_file_pk WHERE f.managed_path = ?1)",
                                           params));
  out.referenced = referenced != 0;
  // A purged record's file waits at its place until the collector moves it away; taking it up again
  // would bring the purged image back as a new record.
  TOVA_TRY(auto released, conn.query_i64("SELECT EXISTS(SELECT 1 FROM asset_files f JOIN asset_gc_queue q "
                                         "ON q.asset_file_pk = f.asset_file_pk WHERE f.managed_path = ?1)",
                                         params));
  out.released = released != 0;
  TOVA_TRY(out.existing_asset_file_pk,
           conn.query_optional<std::int64_t>(
               "SELECT f.asset_file_pk FROM asset_files f JOIN assets a ON a.asset_pk = f.asset_pk "
               "WHERE f.managed_path = ?1 AND f.is_present = 1 AND a.kind = 'ocr_image' "
               "AND NOT EXISTS (SELECT 1 FROM asset_gc_queue q WHERE q.asset_file_pk = f.asset_file_pk) "
               "ORDER BY f.asset_file_pk DESC LIMIT 1",
               params, [](const db::Statement& st) { return st.get_i64(0); }));
  return out;
}

Result<std::string, StorageError> choose_record_id(Storage& storage, std::string_view stem,
                                                   std::int64_t asset_file_pk, const fs::path& canonical) {
  std::string id = (is_valid_utf8(stem) && !trim_white_space(stem).empty())
                       ? std::string(stem)
                       : fmt::format("recovered-{}", asset_file_pk);
  TOVA_TRY(auto guard, lock_read_connection(storage));
  TOVA_TRY(bool taken, ocr_record_id_exists(*guard, id));
  if (!taken) return id;
  for (int n = 0; n < kNumberedIdLimit; ++n) {
    std::string numbered = fmt::format("recovered-{}-{}", asset_file_pk, n);
    TOVA_TRY(bool used, ocr_record_id_exists(*guard, numbered));
    if (!used) return numbered;
  }
  return err(StorageError::invalid_data("无法为恢复的 OCR 图片生成唯一记录 ID：" + path_text(canonical)));
}

}  // namespace

Result<Unit, StorageError> collect_ocr_image_candidates(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return err(io_error_with_path("扫描待恢复 OCR 图片目录", folder, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return err(io_error_with_path("读取待恢复 OCR 图片类型", entry.path(), ec));
    if (fs::is_regular_file(status)) {
      const std::string name = entry.path().filename().native();
      if (auto ext = file_extension(name); ext && is_png_extension(*ext)) out.push_back(folder / name);
    } else if (fs::is_directory(status)) {
      TOVA_CHECK(collect_ocr_image_candidates(entry.path(), out));
    }
  }
  if (ec) return err(io_error_with_path("读取待恢复 OCR 图片目录项", folder, ec));
  return Unit{};
}

Result<bool, StorageError> ocr_record_id_exists(const db::Connection& conn, std::string_view id) {
  TOVA_TRY(auto exists, conn.query_i64("SELECT EXISTS(SELECT 1 FROM ocr_records WHERE id = ?1)",
                                       {db::SqlValue(std::string(id))}));
  return exists != 0;
}

Result<OcrRecordRow, StorageError> insert_recovered_ocr_record(Storage& storage, const NewOcrRecord& record) {
  TOVA_TRY(auto record_pk, run_write_transaction(storage, [&](db::Connection& conn) {
             return insert_ocr_record(conn, record);
           }));
  TOVA_TRY(auto stored, load_history_record(storage, record_pk));
  if (!stored) return err(StorageError::not_found("图片处理记录", record.id));
  return std::move(*stored);
}

Result<std::uint64_t, StorageError> recover_interrupted_ocr_images(Storage& storage) {
  TOVA_TRY(const fs::path data_dir, require_data_dir(storage));
  const fs::path folder = data_dir / "assets" / "ocr";
  struct stat folder_stat {};
  if (::stat(folder.c_str(), &folder_stat) != 0) return std::uint64_t{0};

  std::error_code ec;
  const fs::path canonical_dir = fs::canonical(data_dir, ec);
  if (ec) return err(io_error_with_path("解析 OCR 恢复数据目录", data_dir, ec));

  std::vector<fs::path> candidates;
  TOVA_CHECK(collect_ocr_image_candidates(folder, candidates));
  std::sort(candidates.begin(), candidates.end());

  std::uint64_t created = 0;
  for (const fs::path& candidate : candidates) {
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return err(io_error_with_path("解析待恢复 OCR 图片", candidate, ec));
    const auto relative = relative_path_within(canonical_dir, canonical);
    if (!relative || relative->empty())
      return err(StorageError::invalid_data("待恢复 OCR 图片逃逸数据目录：" + path_text(canonical)));
    TOVA_TRY(const std::string managed_path, normalize_managed_path(*relative));

    TOVA_TRY(const CandidateLookup lookup, look_up_candidate(storage, managed_path));
    if (lookup.referenced || lookup.released) continue;

    std::int64_t asset_file_pk = 0;
    if (lookup.existing_asset_file_pk) {
      asset_file_pk = *lookup.existing_asset_file_pk;
    } else {
      TOVA_TRY(asset_file_pk, register_asset_file(storage, canonical, "ocr_image"));
    }

    const std::string name = candidate.filename().native();
    const std::string_view stem = file_stem(name);
    const std::int64_t now_ms = clock().now_ms();
    std::optional<std::int64_t> time = stem_time(stem, now_ms);
    if (!time) {
      struct stat st {};
      if (::stat(canonical.c_str(), &st) != 0)
        return err(io_error_with_path("读取待恢复 OCR 图片元数据", canonical, errno_code()));
      time = modification_ms(st);
    }
    const std::int64_t t = time.value_or(now_ms);

    TOVA_TRY(std::string id, choose_record_id(storage, stem, asset_file_pk, canonical));

    json::Object flags;
    flags.append("recoveredAfterInterruptedSave", json::Value(true));
    if (is_clipboard_collection_file(name)) flags.append("clipboard_collection", json::Value(json::Object{}));

    NewOcrRecord record;
    record.id = std::move(id);
    record.timestamp_ms = t;
    record.result = "";
    record.image_asset_file_pk = asset_file_pk;
    record.sort_key = t;
    record.created_at_ms = t;
    record.updated_at_ms = t;
    record.unknown_json = json::Value(std::move(flags));
    TOVA_CHECK(insert_recovered_ocr_record(storage, record));
    ++created;
  }
  return created;
}

void run_startup_ocr_recovery(Storage& storage, std::FILE* count_out, std::FILE* error_out) {
  auto recovered = recover_interrupted_ocr_images(storage);
  if (!recovered) {
    const std::string display = recovered.error().display();
    record_app_diagnostic_event(classify_error_kind(AppDiagnosticOperation::StorageMaintenance, display));
    std::fprintf(error_out, "恢复中断的 OCR 截图失败，将在下次启动重试：%s\n", display.c_str());
    std::fflush(error_out);
    return;
  }
  if (*recovered > 0) {
    std::fprintf(count_out, "recovered %llu interrupted OCR capture(s)\n",
                 static_cast<unsigned long long>(*recovered));
    std::fflush(count_out);
  }
}

}  // namespace tova
