#include "automation/visibility/record_filter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/visibility/reference_folder.h"
#include "core/json.h"
#include "records/tags_pins/system_tag_filters.h"
#include "storage/record_marks.h"

namespace tova::automation {

namespace {

constexpr std::string_view kSyncTag = "system:sync";
constexpr std::string_view kSyncOnlyMarker = "system:sync-only";

// The always-present condition of each kind: only image records have soft-deleted rows; "1" keeps
// the others non-empty.
std::string_view base_condition(RecordKind kind) {
  return kind == RecordKind::Ocr ? "r.deleted_at_ms IS NULL" : "1";
}

// The tag ids whose records are left out: the user's list, with "system:sync" widened to LAN
// transfers unless the "system:sync-only" marker (which never reaches SQL) narrows it.
std::vector<std::string> excluded_tags(const RecordFilter& filter, bool exclude_private) {
  std::vector<std::string> tags = filter.excluded_tag_ids;
  const auto marker = std::remove(tags.begin(), tags.end(), kSyncOnlyMarker);
  if (marker != tags.end()) {
    tags.erase(marker, tags.end());
  } else if (std::find(tags.begin(), tags.end(), kSyncTag) != tags.end()) {
    tags.emplace_back("system:transfer");
  }
  if (exclude_private) tags.emplace_back("system:private");
  if (filter.exclude_grouped) tags.emplace_back("system:group");
  return tags;
}

// The stored path with "/" turned into "\" for a Windows-form path (the test of
// normalize_reference_folder, in SQL).
constexpr std::string_view kNormalizedPath =
    "CASE WHEN substr(r.original_path, 1, 2) = char(92) || char(92) OR (substr(r.original_path, 1, 1) GLOB "
    "'[A-Za-z]' AND substr(r.original_path, 2, 1) = ':' AND substr(r.original_path, 3, 1) IN ('/', char(92))) "
    "THEN replace(r.original_path, '/', char(92)) ELSE r.original_path END";

// No entry of the JSON folder list matches the record: a non-empty entry holds the files directly
// in it (the rest of the path has no further separator), the empty entry the paths without a
// folder part, the received marker every reference that arrived over the LAN.
std::string folder_condition() {
  const std::string n = "(" + std::string(kNormalizedPath) + ")";
  std::string sql = "NOT EXISTS (SELECT 1 FROM json_each(?) f WHERE (f.value <> '' AND substr(";
  sql += n;
  sql += ", 1, length(f.value)) = f.value AND instr(substr(";
  sql += n;
  sql +=
      ", length(f.value) + 1), substr(f.value, -1)) = 0) OR (f.value = '' AND instr(r.original_path, '/') = 0 AND "
      "NOT (substr(r.original_path, 1, 2) = char(92) || char(92) OR substr(r.original_path, 2, 2) = ':' || "
      "char(92))) OR (f.value = '";
  sql += kReceivedFolderKey;
  sql += "' AND COALESCE(";
  sql += lan_received_sql(RecordKind::PathRef, "r");
  sql += ", 0)))";
  return sql;
}

// The byte length of the UTF-8 character that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The characters from the `first` one (counted from 0), at most `count`, like SQLite's substr().
std::string_view characters(std::string_view text, std::size_t first, std::size_t count) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < first && begin < text.size(); ++i) begin += utf8_length(text[begin]);
  if (begin >= text.size()) return {};
  std::size_t end = begin;
  for (std::size_t i = 0; i < count && end < text.size(); ++i) end += utf8_length(text[end]);
  return text.substr(begin, std::min(end, text.size()) - begin);
}

// The last character of a non-empty text.
std::string_view last_character(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return text.substr(start);
}

}  // namespace

bool excluded_folders_hide(const std::vector<std::string>& folders, std::string_view original_path, bool received) {
  const ExcludedFolderTest test(folders);
  std::string scratch;
  return test.hides(original_path, received, test.key_hidden(reference_folder_key(original_path, scratch)));
}

ExcludedFolderTest::ExcludedFolderTest(const std::vector<std::string>& folders) : empty_(folders.empty()) {
  for (const std::string& folder : folders) {
    if (folder.empty()) {
      empty_entry_ = true;
      continue;
    }
    if (folder == kReceivedFolderKey) received_marker_ = true;
    const char last = folder.back();
    const bool windows_form = is_windows_form_path(folder);
    // A path that starts with a Windows-form entry is Windows-form itself, and a Windows-form path
    // starts with an entry of three bytes or more only when the entry is Windows-form too.
    const bool may_match_posix = !windows_form;
    const bool may_match_windows = windows_form || folder.size() < 3;
    if (last == '/') {
      // Its own form's separator for a path of neither Windows form; a Windows-form path holds no "/"
      // once rewritten.
      keys_.insert(folder);
    } else if (last == '\\') {
      keys_.insert(folder);  // a Windows-form path's separator; a folder key of the other form ends in "/"
      if (may_match_posix) others_posix_.push_back(folder);
    } else {
      if (may_match_posix) others_posix_.push_back(folder);
      if (may_match_windows) others_windows_.push_back(folder);
    }
  }
}

bool ExcludedFolderTest::key_hidden(std::string_view folder_key) const {
  return !folder_key.empty() && keys_.find(folder_key) != keys_.end();
}

bool ExcludedFolderTest::hides(std::string_view original_path, bool received, bool key_is_hidden) const {
  if (empty_) return false;
  if (key_is_hidden || (received && received_marker_)) return true;
  if (empty_entry_ && original_path.find('/') == std::string_view::npos &&
      characters(original_path, 0, 2) != "\\\\" && characters(original_path, 1, 2) != ":\\") {
    return true;
  }
  const bool windows = is_windows_form_path(original_path);
  const std::vector<std::string>& others = windows ? others_windows_ : others_posix_;
  if (others.empty()) return false;
  // Only a Windows-form path is rewritten; any other is compared as it is, without a copy.
  std::string rewritten;
  std::string_view normalized = original_path;
  if (windows) {
    rewritten.assign(original_path);
    std::replace(rewritten.begin(), rewritten.end(), '/', '\\');
    normalized = rewritten;
  }
  for (const std::string& folder : others) {
    if (normalized.starts_with(folder) &&
        normalized.substr(folder.size()).find(last_character(folder)) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

namespace {

// The tag part of the condition for counting: the same rows as system_tag_filter_sql, cheaper per
// row. Group membership probes a key set built once instead of the member table per row, and
// "system:sync" with "system:transfer" is one LAN-received test (the transfer test is never NULL,
// so "received and not transfer, or transfer" is "received"). The other ids keep their conditions
// and values, in order. The conditions come apart, for the CASE that tests them one by one.
std::vector<std::string> counting_tag_conditions(RecordKind kind, const std::vector<std::string>& tag_ids,
                                                 std::vector<db::SqlValue>& params) {
  const bool sync = std::find(tag_ids.begin(), tag_ids.end(), "system:sync") != tag_ids.end();
  const bool transfer = std::find(tag_ids.begin(), tag_ids.end(), "system:transfer") != tag_ids.end();
  const bool group = std::find(tag_ids.begin(), tag_ids.end(), "system:group") != tag_ids.end();
  std::vector<std::string> rest;
  for (const std::string& id : tag_ids) {
    if (id == "system:group" || (sync && transfer && (id == "system:sync" || id == "system:transfer"))) continue;
    rest.push_back(id);
  }
  std::vector<std::string> conditions;
  if (sync && transfer) conditions.push_back(lan_received_sql(kind, "r"));
  if (group) {
    // A member row, or else a legacy group object with a text id (content_group_key_sql).
    conditions.push_back("(r.id IN (SELECT m.record_id FROM content_group_members m WHERE m.kind = '" +
                         std::string(record_kind_name(kind)) + "') OR COALESCE(json_type(r.unknown_json, '$." +
                         std::string(record_kind_group_field(kind)) + ".id') = 'text', 0))");
  }
  if (auto others = system_tag_filter_sql(kind, "r", rest, params)) conditions.push_back(*others);
  return conditions;
}

// 1 when none of `conditions` holds (a NULL one does not), else 0: NOT COALESCE((a OR b ...), 0)
// as a CASE, whose WHEN tests stop at the first that holds and inside each at the first AND part
// that fails, where the expression form computes every part of every row (the LAN id's GLOB
// among them).
std::string none_holds(const std::vector<std::string>& conditions) {
  std::string sql = "CASE";
  for (const std::string& c : conditions) sql += " WHEN " + c + " THEN 0";
  return sql + " ELSE 1 END";
}

RecordFilterSql build_filter_sql(const RecordFilter& filter, RecordKind kind, bool exclude_private, bool counting) {
  RecordFilterSql out;
  std::vector<std::string> conditions;
  conditions.emplace_back(base_condition(kind));
  // For counting, the plain column stands before the conditions that read unknown_json, so an
  // archived row is passed over before its JSON is read.
  if (counting && filter.exclude_archived) conditions.emplace_back("r.archived_month IS NULL");

  const std::vector<std::string> tag_ids = excluded_tags(filter, exclude_private);
  if (counting) {
    const std::vector<std::string> tags = counting_tag_conditions(kind, tag_ids, out.params);
    if (!tags.empty()) conditions.push_back(none_holds(tags));
  } else if (auto tags = system_tag_filter_sql(kind, "r", tag_ids, out.params)) {
    conditions.push_back("NOT COALESCE((" + *tags + "), 0)");
  }
  if (filter.exclude_favorites) {
    const std::string favourite =
        "json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, '$.favoriteAtMs') > 0";
    conditions.push_back(counting ? none_holds({favourite}) : "NOT (COALESCE(" + favourite + ", 0))");
  }
  if (!counting && filter.exclude_archived) conditions.emplace_back("r.archived_month IS NULL");
  const std::string time_column = "r." + std::string(record_kind_time_column(kind));
  if (filter.from_ms) {
    conditions.push_back(time_column + " >= ?");
    out.params.emplace_back(*filter.from_ms);
  }
  if (filter.to_ms) {
    conditions.push_back(time_column + " < ?");
    out.params.emplace_back(*filter.to_ms);
  }
  if (kind == RecordKind::PathRef && !filter.excluded_reference_folders.empty()) {
    json::Array folders;
    for (const std::string& folder : filter.excluded_reference_folders) folders.emplace_back(folder);
    out.params.emplace_back(json::to_compact(json::Value(std::move(folders))));
    conditions.push_back(folder_condition());
  }

  out.predicate = "(";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) out.predicate += " AND ";
    out.predicate += conditions[i];
  }
  out.predicate += ")";
  return out;
}

}  // namespace

RecordFilterSql ai_access_record_filter_sql(const RecordFilter& filter, RecordKind kind, bool exclude_private) {
  return build_filter_sql(filter, kind, exclude_private, /*counting=*/false);
}

RecordFilterSql ai_counting_record_filter_sql(const RecordFilter& filter, RecordKind kind, bool exclude_private) {
  return build_filter_sql(filter, kind, exclude_private, /*counting=*/true);
}

bool workspace_granted(const Permissions& grants, RecordKind kind) {
  return kind == RecordKind::Ocr ? grants.images : kind == RecordKind::Paste ? grants.paste : grants.references;
}

RecordFilterSql ai_scope_predicate(const Config& config, RecordKind kind, bool exclude_private) {
  if (!workspace_granted(config.permissions, kind)) return RecordFilterSql{"0", {}};
  return ai_access_record_filter_sql(config.record_filter, kind, exclude_private);
}

}  // namespace tova::automation
