// Archiving by retention: the oldest active records of each kind move to the archive when the
// user's retention policy asks for it (records older than a number of days, whole display units
// beyond a count limit). It never runs on its own: every operation that creates or restores
// records calls archive_records_past_retention inside its own write transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

struct RetentionRule {
  bool count_limit_enabled = false;
  std::uint32_t count_limit = 0;
  bool age_limit_enabled = false;
  std::uint32_t age_days = 0;  // 0 is read as 1
};

struct RetentionSettings {
  std::optional<std::int64_t> evaluated_at_ms;  // none: the current time at each call
  RetentionRule ocr;
  RetentionRule paste;
  RetentionRule path_ref;
  bool archive_enabled = false;

  // The rule of one kind.
  RetentionRule& rule(RecordKind kind) {
    return kind == RecordKind::Ocr ? ocr : kind == RecordKind::Paste ? paste : path_ref;
  }
  const RetentionRule& rule(RecordKind kind) const { return const_cast<RetentionSettings&>(*this).rule(kind); }
};

// The settings keys the policy is made from (defaults as in the settings record).
struct RetentionSettingsKeys {
  std::string history_retention_mode = "archive";
  bool enable_max_history_days = false;
  std::uint32_t history_archive_days = 30;
  bool enable_max_history_count = true;
  std::uint32_t max_history_count = 50;
  bool enable_text_paste_history_limit = false;
  std::uint32_t text_paste_history_limit = 200;
  bool enable_path_ref_history_limit = true;
  std::uint32_t path_ref_history_limit = 200;
};

// How the store reads the keys of the settings in force (current_settings of the settings
// module, which the store cannot call itself). Installed once at start-up; an error text is the
// settings error.
using RetentionSettingsReader = std::function<Result<RetentionSettingsKeys, std::string>()>;
void set_retention_settings_reader(RetentionSettingsReader reader);
// The keys of the settings in force, or the settings error text.
Result<RetentionSettingsKeys, std::string> read_retention_settings_keys();

// The policy of a set of keys: with mode "keep" everything is off.
RetentionSettings retention_settings_from_keys(const RetentionSettingsKeys& keys);
// The policy of the settings in force; InvalidData "读取统一留存设置失败：{}" when they cannot be
// read.
Result<RetentionSettings, StorageError> load_retention_settings();

struct RetentionArchiveEntry {
  std::string id;
  std::int64_t pk = 0;
  std::int64_t created_at_ms = 0;
};
struct RetentionPlan {
  std::vector<RetentionArchiveEntry> to_archive;
  std::uint64_t remaining_units = 0;
};
// Folds the kind's active records into units and decides which records leave.
Result<RetentionPlan, StorageError> list_retention_units(const db::Connection& conn, RecordKind kind,
                                                         const RetentionRule& rule, std::int64_t now_ms,
                                                         const std::vector<std::string>& protected_ids);

// The kind's active display units now (a group is one, every ungrouped record one), pinned units
// included. Reads only.
Result<std::uint64_t, StorageError> count_remaining_units(const db::Connection& conn, RecordKind kind);

struct RetentionRecordRef {
  RecordKind kind = RecordKind::Ocr;
  std::string id;
};
struct RetentionArchiveResult {
  std::vector<std::string> ocr_ids;
  std::vector<std::string> paste_ids;
  std::vector<std::string> path_ref_ids;
  std::uint64_t ocr_archived = 0;
  std::uint64_t paste_archived = 0;
  std::uint64_t path_ref_archived = 0;

  // The ids archived of one kind.
  std::vector<std::string>& ids(RecordKind kind) {
    return kind == RecordKind::Ocr ? ocr_ids : kind == RecordKind::Paste ? paste_ids : path_ref_ids;
  }
};
// On the writer connection inside the caller's write transaction; never commits or rolls back.
Result<RetentionArchiveResult, StorageError> archive_records_past_retention(
    const db::Connection& conn, const RetentionSettings& settings,
    const std::vector<RetentionRecordRef>& protected_records);

// The archive month of a first-seen time: local "YYYY-MM" of created_at_ms (now_ms when not
// positive); a moment whose local year lies outside 0000-9999 takes the current time instead.
std::string retention_archive_month(std::int64_t created_at_ms, std::int64_t now_ms);

}  // namespace tova
