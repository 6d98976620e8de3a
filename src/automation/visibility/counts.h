// What AI clients can see of the library, counted for the AI-access page: visible records per
// workspace, their spread over local calendar days, and the folders of the visible file
// references (the list the user picks excluded folders from). All numbers come from one read
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
namespace db {
class Connection;
}
}  // namespace tova

namespace tova::automation {

struct Config;

// One local calendar day ("YYYY-MM-DD") and its records.
struct AiDayCount {
  std::string date;
  std::int64_t count = 0;
  bool operator==(const AiDayCount&) const = default;
};

// Per workspace, the days in ascending order; the time window does not apply here.
struct AiTimeline {
  std::vector<AiDayCount> images;
  std::vector<AiDayCount> paste;
  std::vector<AiDayCount> references;
  bool operator==(const AiTimeline&) const = default;
};

// One folder key and its visible file references. Only the received pseudo folder has `members`:
// the distinct folder keys of the received references, in byte order.
struct AiFolderCount {
  std::string path;
  std::int64_t count = 0;
  std::optional<std::vector<std::string>> members;  // absent (not written) for real folders
  bool operator==(const AiFolderCount&) const = default;
};

// The answer of get_device_transfer_ai_record_counts, members in wire order.
struct AiRecordCounts {
  std::int64_t images = 0;
  std::int64_t paste = 0;
  std::int64_t references = 0;
  AiTimeline timeline;
  std::vector<AiFolderCount> reference_folders;  // "referenceFolders", by folder key's bytes
  bool operator==(const AiRecordCounts&) const = default;
};

// Counts under `settings` with the three workspace grants switched on (the page shows what each
// workspace would show); the text grants and the filter apply as set. Private records count only
// in "redact" mode, for images and paste with their text grant on, when resolve_record_privacy
// has a redacted text for them. One read connection, one deferred transaction.
Result<AiRecordCounts, StorageError> read_ai_record_counts(Storage& storage, const Config& settings);

// The counting itself, inside the caller's transaction on `conn`, with `settings` as given.
Result<AiRecordCounts, StorageError> count_ai_visible_records(const db::Connection& conn, const Config& settings);

// One workspace's part of count_ai_visible_records (for measuring them one by one): its total and
// timeline written into `counts`, for file references the folder list too.
Result<Unit, StorageError> count_workspace(const db::Connection& conn, const Config& settings, RecordKind kind,
                                           AiRecordCounts& counts);

// The JSON object of the counts (keys in wire order).
json::Value serialize_ai_record_counts(const AiRecordCounts& counts);

const json::Record<AiDayCount>& describe(json::Tag<AiDayCount>);
const json::Record<AiTimeline>& describe(json::Tag<AiTimeline>);
const json::Record<AiFolderCount>& describe(json::Tag<AiFolderCount>);
const json::Record<AiRecordCounts>& describe(json::Tag<AiRecordCounts>);

}  // namespace tova::automation
