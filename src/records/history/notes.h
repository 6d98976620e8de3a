// One free-text note per record of every kind: normalising its text, reading it, saving it under
// its row version, and the two UI commands around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

inline constexpr std::size_t kMaxRecordNoteUtf16Units = 10'000;
inline constexpr std::size_t kMaxNoteRecordIdBytes = 512;

struct RecordNote {
  std::string content;
  std::int64_t row_version = 0;
  std::optional<std::int64_t> updated_at_ms;
  std::vector<std::string> tag_ids;
  bool privacy_review_pending = false;
};

// The answer of both note commands.
struct RecordNoteDto {
  std::string content;
  std::int64_t row_version = 0;
  std::optional<std::int64_t> updated_at_ms;  // null when there is no note row
  std::vector<std::string> tag_ids;
  bool privacy_review_pending = false;
  std::uint64_t storage_revision = 0;
};
const json::Record<RecordNoteDto>& describe(json::Tag<RecordNoteDto>);

// The note text with line ends folded to LF, or "" when it is blank; "note_invalid_content" for a
// text over 10,000 UTF-16 units or with a control character other than tab, LF and CR.
Result<std::string, StorageError> normalize_record_note(std::string_view text);
// The note of an existing record (for image records: not deleted) on the caller's connection.
Result<RecordNote, StorageError> read_record_note(const db::Connection& conn, RecordKind kind,
                                                  std::string_view record_id);
// Saves the note inside the caller's write transaction; unchanged text writes nothing.
Result<RecordNote, StorageError> upsert_record_note(const db::Connection& conn, RecordKind kind,
                                                    std::string_view record_id, std::int64_t expected_row_version,
                                                    std::string_view content);

// The command bodies under the storage guard the caller holds; the answer or its error text.
// `storage_revision` is the current revision the answer carries.
Result<RecordNoteDto, std::string> get_record_note_body(Storage& storage, std::uint64_t storage_revision,
                                                        RecordKind kind, std::string_view record_id);
struct SaveRecordNoteArgs {
  RecordKind kind = RecordKind::Ocr;
  std::string record_id;
  std::int64_t expected_row_version = 0;
  std::uint64_t storage_revision = 0;
  std::string content;
};
// `changed` tells whether a committed write changed the note.
Result<RecordNoteDto, std::string> save_record_note_body(Storage& storage, std::uint64_t current_revision,
                                                         const SaveRecordNoteArgs& args, bool& changed);

}  // namespace tova
