#include "records/record_groups/member_commands.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "records/ai_scope.h"
#include "records/history/favorites.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "records/record_groups/listing.h"
#include "records/tags_pins/pin_update.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

using BodyResult = Result<json::Value, std::string>;

// Binds the id and steps to the statement's one row; no row is the no-rows error.
Result<Unit, StorageError> step_to_row(db::Statement& stmt, std::string_view record_id) {
  TOVA_CHECK(stmt.bind(1, record_id));
  TOVA_TRY(const bool found, stmt.step());
  if (!found) return err(StorageError(SqliteError::no_rows()));
  return Unit{};
}

Result<json::Value, StorageError> parse_unknown_json(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(StorageError(StorageError::Json{std::nullopt, parsed.error().to_string()}));
  return std::move(parsed).value();
}

// A paste item's file: managed under the data directory (checked), else external as stored.
Result<Unit, StorageError> read_paste_member(const db::Connection& conn, const fs::path& data_dir,
                                             GroupMemberRecordDto& out) {
  TOVA_TRY(auto stmt, conn.prepare("SELECT p.kind, f.managed_path, f.external_path FROM paste_items p "
                                   "JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk WHERE p.id = ?1"));
  TOVA_CHECK(step_to_row(stmt, out.id));
  TOVA_TRY(out.kind, stmt.get_text(0));
  TOVA_TRY(const auto managed, stmt.get_opt_text(1));
  TOVA_TRY(const auto external, stmt.get_opt_text(2));
  if (managed) {
    TOVA_TRY(const auto path, check_safe_managed_path(data_dir, *managed));
    out.path = assets_fs::lossy_text(path);
  } else if (external) {
    out.path = assets_fs::lossy_text(std::string_view(*external));
  }
  return Unit{};
}

// The local copy of a path reference received from another device: its backup asset file, else
// its backup path (absolute as stored, relative only when safe under the data directory); none
// without either.
Result<std::optional<fs::path>, StorageError> received_copy_location(const db::Connection& conn,
                                                                     const fs::path& data_dir,
                                                                     std::optional<std::int64_t> backup_asset_file_pk,
                                                                     const std::optional<std::string>& backup_path) {
  if (backup_asset_file_pk) {
    TOVA_TRY(auto location, asset_file_paths(conn, data_dir, *backup_asset_file_pk));
    if (location) return location;
  }
  if (!backup_path) return std::optional<fs::path>{};
  if (!backup_path->empty() && backup_path->front() == '/') return std::optional<fs::path>{fs::path(*backup_path)};
  // A stored text that climbs out of the data directory names no copy of ours.
  auto joined = check_safe_managed_path(data_dir, *backup_path);
  if (!joined) return std::optional<fs::path>{};
  return std::optional<fs::path>{std::move(joined).value()};
}

// A path reference's file: the original path, or for a received record its local copy.
Result<Unit, StorageError> read_path_ref_member(const db::Connection& conn, const fs::path& data_dir,
                                                GroupMemberRecordDto& out) {
  TOVA_TRY(auto stmt, conn.prepare("SELECT original_path, backup_asset_file_pk, backup_path, unknown_json "
                                   "FROM path_references WHERE id = ?1"));
  TOVA_CHECK(step_to_row(stmt, out.id));
  TOVA_TRY(const auto original_path, stmt.get_text(0));
  TOVA_TRY(const auto backup_asset_file_pk, stmt.get_opt_i64(1));
  TOVA_TRY(const auto backup_path, stmt.get_opt_text(2));
  TOVA_TRY(const auto unknown_text, stmt.get_text(3));
  TOVA_TRY(const auto unknown_json, parse_unknown_json(unknown_text));
  out.kind = "file";
  out.path = assets_fs::lossy_text(std::string_view(original_path));
  if (is_lan_received(RecordKind::PathRef, out.id, unknown_json)) {
    TOVA_TRY(const auto copy, received_copy_location(conn, data_dir, backup_asset_file_pk, backup_path));
    if (copy) out.path = assets_fs::lossy_text(*copy);
  }
  return Unit{};
}

// The group of the kind with exactly this id, its members read one by one with `load` (a member
// that reads as none is left out), all in one read transaction.
template <typename T, typename Load>
Result<std::vector<T>, StorageError> read_group_members(Storage& storage, RecordKind kind, const std::string& group_id,
                                                        Load load) {
  TOVA_TRY(const fs::path data_dir, require_data_dir(storage));
  return run_read_transaction(storage, [&](const db::Connection& conn) -> Result<std::vector<T>, StorageError> {
    TOVA_TRY(const auto groups, load_kind_groups(conn, kind));
    const auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.id == group_id; });
    if (group == groups.end()) return err(image_group_missing_error());
    std::vector<T> members;
    members.reserve(group->record_ids.size());
    for (const auto& id : group->record_ids) {
      TOVA_TRY(auto member, load(conn, data_dir, id));
      if (member) members.push_back(std::move(*member));
    }
    return members;
  });
}

}  // namespace

const json::Record<GroupMemberRecordDto>& describe(json::Tag<GroupMemberRecordDto>) {
  using T = GroupMemberRecordDto;
  static const auto& r = json::describe_record<T>("GroupMemberRecordDto", [](auto& r) {
    r.field("id", &T::id).required();
    r.field("clipboardCollected", &T::clipboard_collected).required();
    r.field("tagIds", &T::tag_ids).required();
    r.field("kind", &T::kind).required();
    r.field("path", &T::path).required();
    r.field("favoritedAt", &T::favorited_at).required();
  });
  return r;
}

Result<GroupMemberRecordDto, StorageError> load_group_member_record(const db::Connection& conn,
                                                                    const fs::path& data_dir, RecordKind kind,
                                                                    std::string_view record_id) {
  if (kind == RecordKind::Ocr) return err(StorageError::invalid_data("图片组合应使用图片记录接口"));
  GroupMemberRecordDto out;
  out.id = std::string(record_id);
  if (kind == RecordKind::Paste) {
    TOVA_CHECK(read_paste_member(conn, data_dir, out));
  } else {
    TOVA_CHECK(read_path_ref_member(conn, data_dir, out));
  }

  TOVA_TRY(auto flags, conn.prepare(fmt::format(
                           "SELECT CASE WHEN json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND "
                           "json_extract(unknown_json, '$.favoriteAtMs') > 0 THEN "
                           "json_extract(unknown_json, '$.favoriteAtMs') END, unknown_json FROM {} WHERE id = ?1",
                           record_kind_table(kind))));
  TOVA_CHECK(step_to_row(flags, record_id));
  TOVA_TRY(out.favorited_at, flags.get_opt_i64(0));
  TOVA_TRY(const auto unknown_text, flags.get_text(1));
  TOVA_TRY(const auto unknown_json, parse_unknown_json(unknown_text));
  out.clipboard_collected = clipboard_collection_origin(kind, record_id, unknown_json);
  TOVA_TRY(out.tag_ids, record_tag_ids(conn, kind, record_id));
  return out;
}

Result<std::vector<GroupMemberRecordDto>, StorageError> load_record_group_records(Storage& storage, RecordKind kind,
                                                                                  const std::string& group_id) {
  return read_group_members<GroupMemberRecordDto>(
      storage, kind, group_id,
      [kind](const db::Connection& conn, const fs::path& data_dir,
             const std::string& id) -> Result<std::optional<GroupMemberRecordDto>, StorageError> {
        TOVA_TRY(auto member, load_group_member_record(conn, data_dir, kind, id));
        return std::optional<GroupMemberRecordDto>(std::move(member));
      });
}

Result<std::vector<HistoryRecordDto>, StorageError> load_image_group_records(Storage& storage,
                                                                             const std::string& group_id) {
  return read_group_members<HistoryRecordDto>(
      storage, RecordKind::Ocr, group_id,
      [](const db::Connection& conn, const fs::path& data_dir, const std::string& id) {
        return load_history_record_dto(conn, data_dir, id);
      });
}

void register_group_member_commands(CommandRegistry& registry) {
  registry.bind("get_record_group_records", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const RecordKind kind, ctx.arg<RecordKind>("kind"));
    TOVA_TRY(auto group_id, ctx.arg<std::string>("groupId"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [kind, group_id = std::move(group_id)](Storage& storage) -> BodyResult {
                                 auto members = load_record_group_records(storage, kind, group_id);
                                 if (!members) return err(members.error().display());
                                 return json::encode(*members);
                               });
  });

  registry.bind("get_image_group_records", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto group_id, ctx.arg<std::string>("groupId"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [group_id = std::move(group_id)](Storage& storage) -> BodyResult {
                                 auto records = load_image_group_records(storage, group_id);
                                 if (!records) return err(records.error().display());
                                 return serialize_history_record_list(*records);
                               });
  });

  registry.bind("set_record_group_pin", [](CallContext& ctx) -> CommandResult {
    // Kind and scope stay texts: the pin writer refuses a wrong one as a failure of the command.
    TOVA_TRY(auto kind, ctx.arg<std::string>("kind"));
    TOVA_TRY(auto scope, ctx.arg<std::string>("scope"));
    TOVA_TRY(auto group_id, ctx.arg<std::string>("groupId"));
    TOVA_TRY(auto expected_record_ids, ctx.arg<std::vector<std::string>>("expectedRecordIds"));
    TOVA_TRY(const bool pinned, ctx.arg<bool>("pinned"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [kind = std::move(kind), scope = std::move(scope), group_id = std::move(group_id),
         expected_record_ids = std::move(expected_record_ids), pinned](const StorageState& state) -> BodyResult {
          // The pin writer notes "pin" intents under the flag; the write itself runs under the
          // default context, never one a pool thread was left with.
          LanMarkIntentScope lan_marks;
          AiWriteContextGuard write_context{AiWriteContext{}};
          return with_storage_read_guard(state, [&](Storage& storage) -> BodyResult {
            auto change = apply_pin_update_tx(storage, kind, scope, group_id, expected_record_ids, pinned);
            if (!change) return err(change.error().display());
            return serialize_pin_change(*change);
          });
        });
  });
}

}  // namespace tova
