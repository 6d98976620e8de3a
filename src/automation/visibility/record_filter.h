// The AI-access record filter as SQL: one condition over one record table aliased `r` that leaves
// out the records the user hid from AI clients, with the values of its anonymous "?" placeholders
// in the order they stand in the text. Pure text building; the caller prepares and binds.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "storage/ai_write_context.h"
#include "storage/record_kind.h"

namespace tova::automation {

struct Config;
struct RecordFilter;

// The filter's condition for `kind` ("(...)", never empty). Values come out in this order: tag ids
// (texts), fromMs, toMs (integers), the excluded folder list as one JSON text (path references
// only). With `exclude_private`, records tagged "system:private" never pass. A caller with
// placeholders of its own before the condition binds their values first.
RecordFilterSql ai_access_record_filter_sql(const RecordFilter& filter, RecordKind kind, bool exclude_private);

// The same records as ai_access_record_filter_sql with the same values in the same order, in a
// text that is cheaper per row (for counting whole tables); the AI tools use the other one's text.
RecordFilterSql ai_counting_record_filter_sql(const RecordFilter& filter, RecordKind kind, bool exclude_private);

// A string hash that also takes views, for lookups without a copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The folder part of that condition evaluated here instead of in SQL, with the same result, for a
// caller that already holds a reference's `original_path` and whether it arrived over the LAN
// (lan_received_sql): true when an entry of `folders` hides it. Paths are valid UTF-8 texts.
bool excluded_folders_hide(const std::vector<std::string>& folders, std::string_view original_path, bool received);

// excluded_folders_hide prepared once for many references. An entry that ends in the separator of
// a path's form hides exactly the paths of that folder key, so those are one lookup per key (the
// caller asks key_hidden once per distinct key and passes the answer on); only the entries that
// can match otherwise are tried path by path.
class ExcludedFolderTest {
 public:
  explicit ExcludedFolderTest(const std::vector<std::string>& folders);
  bool empty() const { return empty_; }
  // Whether an entry equals `folder_key` (reference_folder_key of the path).
  bool key_hidden(std::string_view folder_key) const;
  // The whole test for a path whose folder key's key_hidden answer is `key_is_hidden`.
  bool hides(std::string_view original_path, bool received, bool key_is_hidden) const;

 private:
  bool empty_ = true;
  bool empty_entry_ = false;
  bool received_marker_ = false;
  std::unordered_set<std::string, StringHash, std::equal_to<>> keys_;
  std::vector<std::string> others_posix_;    // tried one by one against a path of neither Windows form
  std::vector<std::string> others_windows_;  // tried one by one against a Windows-form path
};

struct Permissions;

// Whether the kind's workspace grant (`images`, `paste`, `references`) is on.
bool workspace_granted(const Permissions& grants, RecordKind kind);

// A workspace's scope: "0" (no record) when the kind's workspace grant is off in `config`,
// otherwise the record filter's condition above.
RecordFilterSql ai_scope_predicate(const Config& config, RecordKind kind, bool exclude_private);

}  // namespace tova::automation
