/*
 * Pages through the waiting AI cleanup suggestions, opens one for review as text or image, and
 * marks one as kept. Each database step runs in a read transaction, except the keep, which runs in
 * a write transaction under a manual write context. The image path reuses the checks of
 * load_cleanup_review by asking for the page at offset 0 and taking the asset key out of the
 * answer. It runs them before and after reading the file, since the file is outside any
 * transaction. The image read hook, guarded by a mutex, is the one piece of state kept here
 * between calls.
 */
#include "ai_history/cleanup_review.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "ai_history/changed_record.h"
#include "automation/library/cleanup.h"
#include "automation/library/content_version.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::ai_history {

namespace cleanup_review_detail {

// One FROM and WHERE for the count and the page: suggestions still waiting whose record is there
// (an OCR record only while not soft-deleted).
constexpr std::string_view kSuggestionSource =
    " FROM ai_cleanup_suggestions c"
    " LEFT JOIN ocr_records o ON c.kind='ocr' AND o.id=c.record_id AND o.deleted_at_ms IS NULL"
    " LEFT JOIN paste_items p ON c.kind='paste' AND p.id=c.record_id"
    " WHERE c.state='suggested' AND (o.id IS NOT NULL OR p.id IS NOT NULL)";

// A row as selected, before concealment is decided: reason and label may still belong to a private
// record here, so a row must go through build_suggestion_entry before it leaves.
struct CleanupSuggestionRow {
  std::string kind;
  std::string record_id;
  std::string reason;
  std::string content_version;
  std::int64_t created_at_ms = 0;
  std::string label;
  std::optional<std::int64_t> record_at_ms;
};

// The column numbers follow the SELECT list in read_suggestion_rows, so the two must change
// together. Only the last column may be null: a paste row joins no OCR record and so has no
// timestamp.
Result<CleanupSuggestionRow, StorageError> read_suggestion_row(const db::Statement& s) {
  CleanupSuggestionRow row;
  TOVA_TRY(row.kind, s.get_text(0));
  TOVA_TRY(row.record_id, s.get_text(1));
  TOVA_TRY(row.reason, s.get_text(2));
  TOVA_TRY(row.content_version, s.get_text(3));
  TOVA_TRY(row.created_at_ms, s.get_i64(4));
  TOVA_TRY(row.label, s.get_text(5));
  TOVA_TRY(row.record_at_ms, s.get_opt_i64(6));
  return row;
}

Result<std::vector<CleanupSuggestionRow>, StorageError> read_suggestion_rows(const db::Connection& conn,
                                                                             std::uint32_t offset) {
  // The label is the first non-empty of OCR result, paste text and file name. NULLIF turns an
  // empty string into NULL so that COALESCE moves on: a paste with text '' and file name 'a.txt'
  // is labelled 'a.txt'. The cut at 120 repeats kCleanupLabelChars.
  std::string sql =
      "SELECT c.kind,c.record_id,c.reason,c.content_version,c.created_at_ms,"
      "substr(COALESCE(NULLIF(o.result,''),NULLIF(p.text_content,''),p.filename,''),1,120),o.timestamp_ms";
  sql += kSuggestionSource;
  // Kind and record id break ties, so suggestions made in the same millisecond keep their order
  // from page to page. The 20 repeats kCleanupPageSize: offset 20 starts at the 21st suggestion.
  sql += " ORDER BY c.created_at_ms DESC,c.kind ASC,c.record_id ASC LIMIT 20 OFFSET ?1";
  TOVA_TRY(auto stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind(1, static_cast<std::int64_t>(offset)));
  std::vector<CleanupSuggestionRow> rows;
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    TOVA_TRY(auto row, read_suggestion_row(stmt));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Takes the row by value so that its strings can be moved into the entry. An error in any of the
// three lookups fails the whole page, not just this entry.
Result<CleanupSuggestionEntry, StorageError> build_suggestion_entry(const db::Connection& conn,
                                                                    CleanupSuggestionRow row) {
  TOVA_TRY(const RecordKind kind, parse_record_kind(row.kind));
  TOVA_TRY(auto reason, record_concealment(conn, row.kind, row.record_id));
  TOVA_TRY(auto version, automation::record_content_version(conn, kind, row.record_id));
  CleanupSuggestionEntry entry;
  entry.concealed = reason.has_value();
  // The SELECT has already read the label from the record, so this branch is what keeps it, the
  // reason and the time out of a concealed entry.
  if (!entry.concealed) {
    entry.reason = std::move(row.reason);
    entry.label = std::string(trim_white_space(row.label));
    entry.record_at_ms = row.record_at_ms;
  }
  // Must come before the moves below, which empty both the version and the row.
  entry.content_changed = version != row.content_version;
  entry.content_version = std::move(version);
  entry.kind = std::move(row.kind);
  entry.id = std::move(row.record_id);
  entry.created_at_ms = row.created_at_ms;
  return entry;
}

// A static inside a function is built on first use, and that is thread-safe, so the hook and its
// mutex do not depend on start-up order.
std::mutex& image_read_hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& image_read_hook() {
  static std::function<void()> hook;
  return hook;
}

// Copies the hook under the lock but calls it after the release, so a hook that itself calls
// set_cleanup_image_read_hook does not deadlock on the mutex.
void run_image_read_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(image_read_hook_mutex());
    hook = image_read_hook();
  }
  if (hook) hook();
}

}  // namespace cleanup_review_detail

const json::Record<CleanupSuggestionEntry>& describe(json::Tag<CleanupSuggestionEntry>) {
  using E = CleanupSuggestionEntry;
  // Built on the first call and then reused. The strings are the JSON keys the receiver sees, so
  // renaming one changes the reply even when the member keeps its name.
  static const auto& r = json::describe_record<E>("CleanupSuggestionEntry", [](auto& r) {
    r.field("kind", &E::kind);
    r.field("id", &E::id);
    r.field("reason", &E::reason);
    r.field("label", &E::label);
    r.field("recordAtMs", &E::record_at_ms);
    r.field("concealed", &E::concealed);
    r.field("contentVersion", &E::content_version);
    r.field("contentChanged", &E::content_changed);
    r.field("createdAtMs", &E::created_at_ms);
  });
  return r;
}

const json::Record<CleanupSuggestionPage>& describe(json::Tag<CleanupSuggestionPage>) {
  using P = CleanupSuggestionPage;
  static const auto& r = json::describe_record<P>("CleanupSuggestionPage", [](auto& r) {
    r.field("records", &P::records);
    r.field("total", &P::total);
  });
  return r;
}

const json::Record<KeepCleanupOutcome>& describe(json::Tag<KeepCleanupOutcome>) {
  using K = KeepCleanupOutcome;
  static const auto& r =
      json::describe_record<K>("KeepCleanupOutcome", [](auto& r) { r.field("kept", &K::kept); });
  return r;
}

Result<CleanupSuggestionPage, StorageError> list_cleanup_suggestions(Storage& storage, std::uint32_t offset) {
  using namespace cleanup_review_detail;
  // Offset 100000 is still accepted and 100001 is refused, before a transaction is opened.
  if (offset > kMaxCleanupListOffset) return err(coded_storage_error("AI_CLEANUP_INVALID_PAGE"));
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<CleanupSuggestionPage, StorageError> {
    CleanupSuggestionPage page;
    // Counts every waiting suggestion, not just this page: with 45 waiting, offset 40 gives a
    // total of 45 and 5 records, and offset 60 gives 45 and none.
    TOVA_TRY(page.total, conn.query_i64(std::string("SELECT count(*)") + std::string(kSuggestionSource)));
    // The rows are read whole before the per-entry queries run on the same connection.
    TOVA_TRY(auto rows, read_suggestion_rows(conn, offset));
    page.records.reserve(rows.size());
    for (auto& row : rows) {
      TOVA_TRY(auto entry, build_suggestion_entry(conn, std::move(row)));
      page.records.push_back(std::move(entry));
    }
    return page;
  });
}

bool cleanup_reader_allowed(std::string_view webview_label) { return webview_label == kCleanupReaderWindow; }

Result<json::Value, StorageError> load_cleanup_review(Storage& storage, const CleanupReviewTarget& target,
                                                      std::uint64_t offset) {
  // An empty version is refused up front, so a caller cannot skip the comparison further down.
  if (offset > kMaxRecordOffset || target.expected_version.empty())
    return err(coded_storage_error("AI_HISTORY_INVALID"));
  TOVA_TRY(const std::string_view kind, automation::cleanup_kind_code(target.kind));
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<json::Value, StorageError> {
    // The creation time pins the one suggestion the user saw: if it was replaced by a later one
    // for the same record, the times differ and EXISTS gives 0.
    TOVA_TRY(const std::int64_t standing,
             conn.query_i64("SELECT EXISTS(SELECT 1 FROM ai_cleanup_suggestions WHERE kind=?1 AND record_id=?2 "
                            "AND state='suggested' AND created_at_ms=?3)",
                            {std::string(kind), target.record_id, target.suggested_at_ms}));
    if (standing == 0) return err(coded_storage_error("AI_CLEANUP_NOT_FOUND"));
    // Concealment is decided before anything of the record is read, its version included.
    TOVA_TRY(auto reason, record_concealment(conn, kind, target.record_id));
    if (reason) return concealed_answer();
    TOVA_TRY(auto content, load_cleanup_record(conn, kind, target.record_id));
    // A suggestion can still be waiting after its record is gone or soft-deleted; that is a normal
    // answer here, not an error.
    if (!content) return missing_answer();
    TOVA_TRY(auto version, automation::record_content_version(conn, target.kind, target.record_id));
    // Checked for each page, so the pages at offsets 0 and 4000 cannot come from two different
    // contents: after an edit the second request fails.
    if (version != target.expected_version) return err(coded_storage_error("AI_CLEANUP_CONTENT_CHANGED"));
    return build_cleanup_record_view(*content, kind, offset, version);
  });
}

Result<std::int64_t, StorageError> cleanup_image_asset(Storage& storage, const CleanupReviewTarget& target) {
  TOVA_TRY(auto answer, load_cleanup_review(storage, target, 0));
  // Tested before "exists", because the concealed answer has no such member and would otherwise be
  // reported as not found.
  if (json::member_is_true(answer, "concealed")) return err(coded_storage_error("AI_CLEANUP_CONCEALED"));
  if (!json::member_is_true(answer, "exists")) return err(coded_storage_error("AI_CLEANUP_NOT_FOUND"));
  const json::Value* image = answer.get("imageAssetFilePk");
  // A record without an image passes all the checks above and ends here, since its key is null.
  if (!image || !image->is_integer()) return err(coded_storage_error("AI_CLEANUP_IMAGE_UNAVAILABLE"));
  auto key = json::read_i64(*image);
  if (!key) return err(coded_storage_error("AI_CLEANUP_IMAGE_UNAVAILABLE"));
  return *key;
}

void set_cleanup_image_read_hook(std::function<void()> hook) {
  std::lock_guard lock(cleanup_review_detail::image_read_hook_mutex());
  cleanup_review_detail::image_read_hook() = std::move(hook);
}

Result<std::vector<std::uint8_t>, StorageError> read_cleanup_image_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit) {
  const StorageError unavailable = coded_storage_error("AI_CLEANUP_IMAGE_UNAVAILABLE");
  const StorageError too_large = coded_storage_error("AI_CLEANUP_IMAGE_LIMIT");
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open; it is refused as
  // not a regular file right after.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return err(unavailable);
  // Looks at the open descriptor, not the path, so type and size belong to the very file that is
  // read, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return err(unavailable);
  // A file of exactly the limit passes. Refusing larger ones here also bounds the reserve below.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return err(too_large);
  // One byte past the limit tells a file that grew beyond it while it was read.
  const std::uint64_t cap = limit + 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  while (bytes.size() < cap) {
    // Never asks for more than is left up to the cap: with limit 100000 the cap is 100001, so
    // after a full first chunk of 65536 the next read asks for at most 34465.
    const std::uint64_t want = std::min<std::uint64_t>(sizeof chunk, cap - bytes.size());
    const ssize_t got = ::read(fd.get(), chunk, static_cast<std::size_t>(want));
    if (got < 0) {
      // A signal interrupted the call before any byte arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return err(unavailable);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // With limit 10 and a file that has grown to 12 bytes, the loop stops at 11, and 11 > 10 refuses
  // it.
  if (bytes.size() > limit) return err(too_large);
  return bytes;
}

Result<std::vector<std::uint8_t>, StorageError> read_cleanup_image_file(const std::filesystem::path& path) {
  return read_cleanup_image_file(path, kMaxCleanupImageBytes);
}

Result<std::vector<std::uint8_t>, StorageError> read_cleanup_image(Storage& storage, const CleanupReviewTarget& target) {
  // Comes before the path is resolved, so the file of a concealed record is never opened.
  TOVA_TRY(const std::int64_t key, cleanup_image_asset(storage, target));
  TOVA_TRY(auto path, resolve_asset_occurrence(storage, key));
  if (!path) return err(coded_storage_error("AI_CLEANUP_IMAGE_UNAVAILABLE"));
  TOVA_TRY(auto bytes, read_cleanup_image_file(*path));
  cleanup_review_detail::run_image_read_hook();
  // The file is read outside any transaction: the checks again tell a record edited meanwhile.
  TOVA_TRY(const std::int64_t again, cleanup_image_asset(storage, target));
  // An edit that changes the version already fails in the call above; this catches a different
  // image key under an unchanged version.
  if (again != key) return err(coded_storage_error("AI_CLEANUP_CONTENT_CHANGED"));
  return bytes;
}

Result<KeepCleanupOutcome, StorageError> keep_cleanup_suggestion(Storage& storage, const KeepCleanupRequest& request) {
  AiWriteContext context;
  context.source = kWriteSourceManual;
  context.approved = request.approved;
  // Stands before the transaction and lives to the end of the function, so the manual source and
  // the approved change ids are in place for the whole write.
  AiWriteContextGuard write_context{std::move(context)};
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<KeepCleanupOutcome, StorageError> {
    TOVA_TRY(const std::string_view kind, automation::cleanup_kind_code(request.kind));
    TOVA_TRY(auto version, automation::record_content_version(conn, request.kind, request.record_id));
    // Compared inside the same transaction as the update, so the version stored with the kept
    // suggestion is the one the user saw.
    if (version != request.expected_version) return err(coded_storage_error("AI_CLEANUP_CONTENT_CHANGED"));
    // The capture triggers see this as a change of the record's cleanup field: a pending AI change
    // of it that the user did not approve aborts the statement with AI_REVIEW_REQUIRED.
    TOVA_TRY(const std::int64_t changed,
             conn.execute("UPDATE ai_cleanup_suggestions SET state='kept',content_version=?3 "
                          "WHERE kind=?1 AND record_id=?2 AND state='suggested' AND (?4 IS NULL OR created_at_ms=?4)",
                          {std::string(kind), request.record_id, version,
                           request.suggested_at_ms ? db::SqlValue(*request.suggested_at_ms) : db::SqlValue(nullptr)}));
    // No row matches when the suggestion was already kept, so a second keep ends here, or when a
    // given time differs. Without a time, any waiting suggestion of the record matches.
    if (changed == 0) return err(coded_storage_error("AI_CLEANUP_NOT_FOUND"));
    return KeepCleanupOutcome{};
  });
}

}  // namespace tova::ai_history
