// Archiving by retention: the oldest active records of each kind move to the archive when the
// user's retention policy asks for it (records older than a number of days, whole display units
// beyond a count limit). It never runs on its own: every operation that creates or restores
// records calls archive_records_past_retention inside its own write transaction.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/retention_keys.h"
#include "storage/store.h"

namespace tova::json {
// A fixed-length array: exactly N elements ("invalid length 2, expected an array of length 3").
// Kept beside its one user so the widely included JSON header stays untouched.
template <typename T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Status<> read(const Value& v, std::array<T, N>& out) {
    if (!v.is_array()) return err(invalid_type(v, "an array of length " + std::to_string(N)));
    const auto& a = v.as_array();
    if (a.size() != N)
      return err("invalid length " + std::to_string(a.size()) + ", expected an array of length " + std::to_string(N));
    std::array<T, N> values{};
    for (std::size_t i = 0; i < N; ++i) TOVA_CHECK(Codec<T>::read(a[i], values[i]));
    out = std::move(values);
    return ok_status();
  }
  static Value write(const std::array<T, N>& list) {
    Array a;
    a.reserve(N);
    for (const auto& e : list) a.push_back(Codec<T>::write(e));
    return Value(std::move(a));
  }
  static void append(std::string& out, const std::array<T, N>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out.push_back(',');
      Codec<T>::append(out, list[i]);
    }
    out.push_back(']');
  }
};
}  // namespace tova::json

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

// How the store reads the keys of the settings in force (current_settings of the settings
// module, which the store cannot call itself). Installed once at start-up; an error text is the
// settings error.
using RetentionSettingsReader = std::function<Result<RetentionSettingsKeys, std::string>()>;
void set_retention_settings_reader(RetentionSettingsReader reader);
// The keys of the settings in force, or the settings error text.
Result<RetentionSettingsKeys, std::string> read_retention_settings_keys();

// Which kinds' count limits a policy applies, one bit per kind; the age limit applies to every
// kind whatever the mask says. A kind given twice is the same as given once.
using RetentionCountKinds = std::uint8_t;
constexpr RetentionCountKinds retention_count_kind(RecordKind kind) {
  return static_cast<RetentionCountKinds>(1U << static_cast<unsigned>(kind));
}
inline constexpr RetentionCountKinds kAllRetentionCountKinds = 0b111;
RetentionCountKinds retention_count_kinds(const std::vector<RecordKind>& kinds);

// The policy of a set of keys: only a mode of exactly "keep" switches everything off; a stored 0
// days acts as 1; a count limit applies only to the kinds in `count_kinds` whose switch is on.
RetentionSettings retention_settings_from_keys(const RetentionSettingsKeys& keys,
                                               RetentionCountKinds count_kinds = kAllRetentionCountKinds);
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
// Where the unit rows come from: the list keys (in their retention order, read off an index), or
// the computed statement over the record tables, kept as the reference the keys are checked with.
enum class RetentionForm : std::uint8_t { ListKeys, Computed };

// Folds the kind's active records into units and decides which records leave.
Result<RetentionPlan, StorageError> list_retention_units(const db::Connection& conn, RecordKind kind,
                                                         const RetentionRule& rule, std::int64_t now_ms,
                                                         const std::vector<std::string>& protected_ids,
                                                         RetentionForm form = RetentionForm::ListKeys);

// What list_retention_units reports with no protected records, counted rather than listed: how many
// records it would list and how many units stay. Reads the kind's count rows, its pinned units and,
// with a count limit, its units newest first only until the limit is reached (with an age limit,
// only records the age keeps); without a count limit, its grouped records and, with an age limit,
// the index range of the records the age lets go.
struct RetentionTally {
  std::uint64_t archived = 0;
  std::uint64_t remaining_units = 0;
  bool operator==(const RetentionTally&) const = default;
};
Result<RetentionTally, StorageError> tally_retention_units(const db::Connection& conn, RecordKind kind,
                                                           const RetentionRule& rule, std::int64_t now_ms);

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

// ---------------------------------------------------------------------------------------------
// Retention runs: the outcome they report, one changed setting and the transaction that applies
// a policy.

// Six counts; the UI reads the snake_case keys in this order.
struct RetentionOutcome {
  std::uint64_t ocr_archived = 0;
  std::uint64_t ocr_remaining = 0;
  std::uint64_t paste_archived = 0;
  std::uint64_t paste_remaining = 0;
  std::uint64_t path_ref_archived = 0;
  std::uint64_t path_ref_remaining = 0;
  bool operator==(const RetentionOutcome&) const = default;
};
const json::Record<RetentionOutcome>& describe(json::Tag<RetentionOutcome>);

// The expected archived counts of a confirmed preview: image records, paste items, path references.
using RetentionExpectation = std::array<std::uint64_t, 3>;

enum class RetentionModeValue { Keep, Archive };
const json::Enum<RetentionModeValue>& describe(json::Tag<RetentionModeValue>);

// One retention setting with its new value: {"key": <setting name>, "value": <new value>}. Ranges
// are checked when the change is saved, not when it is read.
struct RetentionChange {
  struct HistoryRetentionMode { RetentionModeValue value; };
  struct HistoryArchiveDays { std::uint32_t value; };
  struct EnableMaxHistoryDays { bool value; };
  struct MaxHistoryCount { std::uint32_t value; };
  struct EnableMaxHistoryCount { bool value; };
  struct TextPasteHistoryLimit { std::uint32_t value; };
  struct EnableTextPasteHistoryLimit { bool value; };
  struct PathRefHistoryLimit { std::uint32_t value; };
  struct EnablePathRefHistoryLimit { bool value; };
  std::variant<HistoryRetentionMode, HistoryArchiveDays, EnableMaxHistoryDays, MaxHistoryCount,
               EnableMaxHistoryCount, TextPasteHistoryLimit, EnableTextPasteHistoryLimit, PathRefHistoryLimit,
               EnablePathRefHistoryLimit>
      change;
};
const json::Union<RetentionChange>& describe(json::Tag<RetentionChange>);

// Writes the change into `keys` and returns the policy of the change: no count limit for the two
// age keys, the kind's own count limit for a count key, all three for the mode.
RetentionSettings apply_retention_change(RetentionSettingsKeys& keys, const RetentionChange& change);

// Inside the caller's write transaction on the writer connection: archives by the policy, refuses
// with InvalidData "RETENTION_PREVIEW_CHANGED" when an archived count differs from `expected`
// (the caller's rollback undoes the archiving), then counts what stays active on the same
// connection. Never commits or rolls back.
Result<RetentionOutcome, StorageError> apply_retention_plan(const db::Connection& conn,
                                                            const RetentionSettings& policy,
                                                            const std::optional<RetentionExpectation>& expected);

// What the policy would archive now and what would stay, in one read transaction on a pooled
// connection, every kind measured against one "now". Writes nothing.
Result<RetentionOutcome, StorageError> preview_retention(Storage& storage, const RetentionSettings& policy);

// Reads the settings in force (their error text ends the call before the database is touched),
// then, under the storage read guard, one write transaction with the default write source that
// applies their policy with the count limits of `count_kinds`. Errors are display texts.
Result<RetentionOutcome, std::string> run_retention_transaction(const StorageState& state,
                                                                RetentionCountKinds count_kinds,
                                                                const std::optional<RetentionExpectation>& expected);

// The archive month of a first-seen time: local "YYYY-MM" of created_at_ms (now_ms when not
// positive); a moment whose local year lies outside 0000-9999 takes the current time instead.
std::string retention_archive_month(std::int64_t created_at_ms, std::int64_t now_ms);

}  // namespace tova
