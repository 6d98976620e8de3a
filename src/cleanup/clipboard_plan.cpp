#include "cleanup/clipboard_plan.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "cleanup/clipboard_replies.h"
#include "core/os_random.h"
#include "records/history/record_services.h"
#include "settings/settings.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

const json::Record<ClipboardCleanupRequest>& describe(json::Tag<ClipboardCleanupRequest>) {
  static const auto& r = json::describe_record<ClipboardCleanupRequest>("ClipboardCleanupRequest", [](auto& r) {
    r.field("kinds", &ClipboardCleanupRequest::kinds).required();
    r.field("fromTimestamp", &ClipboardCleanupRequest::from_timestamp);
    r.field("beforeTimestamp", &ClipboardCleanupRequest::before_timestamp);
    r.field("includeFavorites", &ClipboardCleanupRequest::include_favorites);
    r.field("includePinned", &ClipboardCleanupRequest::include_pinned);
    r.field("includeArchived", &ClipboardCleanupRequest::include_archived);
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

ClipboardCleanupPlans& clipboard_cleanup_plans() {
  static ClipboardCleanupPlans registry;
  return registry;
}

bool clipboard_cleanup_plan_expired(MonoInstant created, MonoInstant now) {
  if (now < created) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - created) >= kClipboardCleanupPlanLifetime;
}

Result<std::string, StorageError> new_clipboard_cleanup_token() {
  std::array<std::uint8_t, 24> bytes{};
  if (!fill_os_random(bytes)) return err(StorageError::invalid_data("生成清理预览标识失败"));
  return hex_lower(bytes.data(), bytes.size());
}

namespace {

bool is_protected(const CleanupCandidate& c, const ClipboardCleanupRequest& request) {
  return (c.is_favorite && !request.include_favorites) || (c.is_pinned && !request.include_pinned) ||
         (c.is_archived && !request.include_archived);
}

struct PreviewSelection {
  std::vector<CleanupCandidate> included;
  ClipboardKindCounts counts;
  std::uint64_t protected_count = 0;
  ClipboardIncludedCounts flagged;
  CleanupFilePlan file_plan;
  std::map<std::int64_t, std::string> files;
};

StorageResult<PreviewSelection> select_preview(const db::Connection& conn, const ClipboardCleanupRequest& request,
                                               const std::filesystem::path& data_dir,
                                               const DeleteImmediatelyFlags& flags) {
  PreviewSelection out;
  for (RecordKind kind : kAllRecordKinds) {
    if (std::find(request.kinds.begin(), request.kinds.end(), kind) == request.kinds.end()) continue;
    TOVA_TRY(auto candidates, select_clipboard_cleanup_candidates(conn, kind, request.from_timestamp,
                                                                  request.before_timestamp, std::nullopt));
    for (auto& c : candidates) {
      if (is_protected(c, request)) {
        ++out.protected_count;
        continue;
      }
      if (out.included.size() >= kClipboardCleanupRecordLimit)
        return err(coded_storage_error(kClipboardCleanupTooManyRecords));
      ++out.counts.of(kind);
      if (c.is_favorite) ++out.flagged.favorites;
      if (c.is_pinned) ++out.flagged.pinned;
      if (c.is_archived) ++out.flagged.archived;
      out.included.push_back(std::move(c));
    }
  }
  TOVA_TRY(out.file_plan, plan_clipboard_cleanup_files(conn, data_dir, out.included, flags));
  for (const std::int64_t file : out.file_plan.delete_files) {
    TOVA_TRY(auto snapshot, read_asset_file_snapshot(conn, file));
    out.files.emplace(file, std::move(snapshot));
  }
  return out;
}

}  // namespace

Result<json::Value, std::string> build_clipboard_cleanup_preview(const StorageState& state,
                                                                 const ClipboardCleanupRequest& request) {
  auto settings = current_settings();
  if (!settings) return err(std::move(settings).error());
  const DeleteImmediatelyFlags flags = delete_immediately_flags(*settings);

  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  Storage& storage = **guard;

  if (request.kinds.empty() || request.kinds.size() > 3)
    return err(StorageError::invalid_data("请选择要清理的记录类型").display());
  if (request.from_timestamp && request.before_timestamp && *request.from_timestamp >= *request.before_timestamp)
    return err(StorageError::invalid_data("清理时间范围无效：结束时间必须晚于开始时间").display());

  auto database_path = resolve_clipboard_cleanup_database_path(storage);
  if (!database_path) return err(database_path.error().display());
  auto data_dir = clipboard_cleanup_data_directory(*database_path);
  if (!data_dir) return err(data_dir.error().display());

  auto selection = run_read_transaction(
      storage, [&](db::Connection& conn) { return select_preview(conn, request, *data_dir, flags); });
  if (!selection) return err(selection.error().display());

  // The token is drawn before the registry is locked.
  auto token = new_clipboard_cleanup_token();
  if (!token) return err(token.error().display());

  ClipboardCleanupPreviewAnswer answer;
  answer.token = *token;
  answer.counts = selection->counts;
  answer.protected_count = selection->protected_count;
  answer.included = selection->flagged;
  answer.files.delete_count = selection->file_plan.delete_files.size();
  answer.files.keep_count = selection->file_plan.managed_files.size() - selection->file_plan.delete_files.size();

  auto& registry = clipboard_cleanup_plans();
  PoisonLock lock(registry.mutex);
  if (registry.mutex.poisoned()) return err(StorageError::invalid_data("清理预览状态不可用").display());
  const MonoInstant now = clock().monotonic();
  std::erase_if(registry.plans, [now](const auto& entry) { return clipboard_cleanup_plan_expired(entry.second.created, now); });
  if (registry.plans.size() >= kClipboardCleanupPlanCapacity) {
    auto oldest = std::min_element(registry.plans.begin(), registry.plans.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    });
    registry.plans.erase(oldest);
  }
  ClipboardCleanupPlan plan;
  plan.from_timestamp = request.from_timestamp;
  plan.before_timestamp = request.before_timestamp;
  plan.kinds = request.kinds;
  plan.include_favorites = request.include_favorites;
  plan.include_pinned = request.include_pinned;
  plan.include_archived = request.include_archived;
  plan.database_path = std::move(*database_path);
  plan.created = clock().monotonic();
  plan.files = std::move(selection->files);
  plan.flags = flags;
  for (const auto& c : selection->included) answer.record_ids.of(c.kind).push_back(c.id);
  plan.records = std::move(selection->included);
  registry.plans.insert_or_assign(*token, std::move(plan));
  answer.expires_at = clock().now_ms() + std::chrono::milliseconds(kClipboardCleanupPlanLifetime).count();
  return json::encode(answer);
}

}  // namespace tova
