// The read side of batch jobs: which records a filter covers, their counts, the keyset walk over
// them, one candidate's read and whether it needs a check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "privacy_management/batch/job.h"
#include "privacy_management/state/state.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
}
namespace tova::db {
class Connection;
}

namespace tova::privacy {

inline constexpr std::int64_t kBatchTextLimit = 131072;
inline constexpr std::size_t kBatchChunkSize = 64;

struct BatchKindCount {
  BatchKind kind = BatchKind::Ocr;
  BatchScope scope = BatchScope::History;
  std::uint64_t count = 0;
  bool operator==(const BatchKindCount&) const = default;
};

struct BatchCounts {
  std::uint64_t total = 0;
  std::vector<BatchKindCount> counts;
  std::vector<BatchKindCount> available_counts;
  bool has_private = false;
  bool model_enabled = false;
  bool model_ready = false;
};

struct BatchCandidate {
  std::int64_t pk = 0;
  std::string id;
  bool operator==(const BatchCandidate&) const = default;
};

struct BatchRecord {
  BatchKind kind = BatchKind::Ocr;
  std::int64_t pk = 0;
  std::string id;
  std::string text;
  bool too_large = false;
  bool incomplete = false;
  bool archived = false;
  bool is_private = false;
  std::int64_t time_ms = 0;
  std::optional<std::int64_t> image_asset;
  Metadata state;
  std::string source;
};

RecordKind record_kind_of(BatchKind kind);

// The caller holds the storage's read side; one read transaction gives every count.
Result<BatchCounts, StorageError> count_batch_candidates(Storage& storage, const BatchFilter& filter,
                                                         bool model_enabled, bool model_ready);
Result<std::int64_t, StorageError> batch_high_water_mark(const db::Connection& conn, BatchKind kind);
// The caller holds the storage's read side.
Result<std::vector<BatchCandidate>, StorageError> fetch_batch_chunk(Storage& storage, BatchKind kind,
                                                                    std::int64_t cursor, std::int64_t high_water,
                                                                    const BatchFilter& filter);
Result<std::optional<BatchRecord>, StorageError> read_batch_record(const db::Connection& conn, BatchKind kind,
                                                                   std::int64_t pk, const std::string& id);
// Scope and time window.
bool batch_record_in_filter(const BatchRecord& record, const BatchFilter& filter);
std::optional<BatchSkipReason> classify_batch_record(const BatchRecord& record, const BatchFilter& filter);
bool same_batch_record(const BatchRecord& first, const BatchRecord& second);
// The record's content fingerprint, from its text and image asset.
std::string batch_record_fingerprint(const BatchRecord& record);

}  // namespace tova::privacy
