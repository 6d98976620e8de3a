#include "records/ai_scope.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace tova {

namespace {

constexpr std::size_t kMaxScopeIds = 200;
constexpr std::size_t kMaxScopeIdBytes = 1024;

// The members of the content group a per-kind listing names: by its own id, or by the legacy id
// it continues for the listed kind.
constexpr std::string_view kContentMembersSql =
    "SELECT m.kind, m.record_id FROM content_group_members m WHERE m.group_id IN "
    "(SELECT g.id FROM content_groups g WHERE g.id = ?1 OR (g.legacy_kind = ?2 AND g.legacy_id = ?1))";

// The per-record visibility test, its statement built once per kind on first use.
class ScopeTest {
 public:
  ScopeTest(const db::Connection& conn, const AiWriteScope& settings) : conn_(conn), settings_(settings) {}

  Result<bool, StorageError> visible(RecordKind kind, std::string_view record_id) {
    auto& slot = statements_[static_cast<std::size_t>(kind)];
    if (!slot) {
      TOVA_TRY(auto filter, ai_scope_record_filter(settings_, kind));
      // The filter's placeholders are anonymous: the id's value goes first, as its "?" does.
      slot = Prepared{fmt::format("SELECT EXISTS(SELECT 1 FROM {} r WHERE r.id = ? AND {})", record_kind_table(kind),
                                  filter.predicate),
                      std::move(filter.params)};
    }
    std::vector<db::SqlValue> params;
    params.reserve(slot->params.size() + 1);
    params.emplace_back(std::string(record_id));
    params.insert(params.end(), slot->params.begin(), slot->params.end());
    TOVA_TRY(const auto found, conn_.query_i64(slot->sql, params));
    return found != 0;
  }

 private:
  struct Prepared {
    std::string sql;
    std::vector<db::SqlValue> params;
  };
  const db::Connection& conn_;
  const AiWriteScope& settings_;
  std::array<std::optional<Prepared>, 3> statements_;
};

}  // namespace

StorageError ai_record_unavailable_error() {
  return StorageError::invalid_data(
      "AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope");
}

Result<RecordFilterSql, StorageError> ai_scope_record_filter(const AiWriteScope& settings, RecordKind kind) {
  const bool open = kind == RecordKind::Ocr     ? settings.images
                    : kind == RecordKind::Paste ? settings.paste
                                                : settings.references;
  if (!open || !settings.record_filter) return RecordFilterSql{"0", {}};
  return settings.record_filter(kind);
}

Result<Unit, StorageError> check_records_in_ai_scope(const db::Connection& conn, const AiWriteScope& settings,
                                                     RecordKind kind, const std::vector<std::string>& record_ids) {
  const bool sized = !record_ids.empty() && record_ids.size() <= kMaxScopeIds &&
                     std::all_of(record_ids.begin(), record_ids.end(), [](const std::string& id) {
                       return !id.empty() && id.size() <= kMaxScopeIdBytes;
                     });
  if (!sized) return err(StorageError::invalid_data("Choose 1 to 200 record IDs"));
  ScopeTest test(conn, settings);
  for (const auto& id : record_ids) {
    TOVA_TRY(const bool visible, test.visible(kind, id));
    if (!visible) return err(ai_record_unavailable_error());
  }
  return Unit{};
}

Result<bool, StorageError> check_group_in_ai_scope(const db::Connection& conn, const AiWriteScope& settings,
                                                   RecordKind kind, const GroupSummaryDto& group) {
  std::vector<RecordRef> members;
  {
    TOVA_TRY(auto stmt, conn.prepare(kContentMembersSql));
    TOVA_CHECK(stmt.bind(1, group.id));
    TOVA_CHECK(stmt.bind(2, record_kind_name(kind)));
    for (;;) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      TOVA_TRY(const auto member_kind, stmt.get_text(0));
      RecordRef ref;
      TOVA_TRY(ref.kind, parse_record_kind(member_kind));
      TOVA_TRY(ref.id, stmt.get_text(1));
      members.push_back(std::move(ref));
    }
  }
  for (const auto& id : group.record_ids) members.push_back(RecordRef{kind, id});
  if (members.empty()) return false;

  ScopeTest test(conn, settings);
  for (const auto& member : members) {
    TOVA_TRY(const bool visible, test.visible(member.kind, member.id));
    if (!visible) return false;
  }
  return true;
}

StorageError image_group_missing_error() { return StorageError::invalid_data("image_group_not_found"); }

}  // namespace tova
