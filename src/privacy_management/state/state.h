// A record's privacy state: the object at "$.privacyManagement" of its unknown_json, its reading,
// writing and the private-record bookkeeping around it; the text the checks read, the content
// fingerprint, and the process-wide token counter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "privacy_management/rules/detection.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::db {
class Connection;
}

namespace tova::privacy {

struct Redaction {
  std::string fingerprint;
  std::vector<Span> spans;
  bool operator==(const Redaction&) const = default;
};
// {"fingerprint","spans"}: both required, any other key refused.
const json::Record<Redaction>& describe(json::Tag<Redaction>);

struct Metadata {
  std::optional<Redaction> redaction;
  bool redaction_pending = false;
  std::optional<std::string> redaction_checked;
  std::optional<std::int64_t> marked_at_ms;
  bool automatic = false;
  std::string reason;
  std::vector<std::string> categories;
  std::optional<PrivacyMatchDetails> matches;  // the key is left out when none
  std::string source;
  std::optional<std::string> token;
  std::optional<std::string> content_hash;
  std::optional<std::string> config_hash;
  std::optional<std::string> awaiting_text_hash;
  bool ocr_incomplete = false;
  bool operator==(const Metadata&) const = default;
};
// Written in key order, each key once; read strictly (a repeated key at any level or a wrong type
// makes the whole state unreadable).
const json::Record<Metadata>& describe(json::Tag<Metadata>);

inline constexpr std::string_view kPrivacyStateKey = "privacyManagement";

// A state text; any breach is the error (callers read it as the empty state).
Result<Metadata> read_privacy_state_json(std::string_view text);
json::Value privacy_state_to_json(const Metadata& state);
std::string privacy_state_json_text(const Metadata& state);

// The empty state when the record has none, its state is unreadable or the record is missing.
Result<Metadata, StorageError> read_record_privacy_state(const db::Connection& conn, RecordKind kind,
                                                         std::string_view record_id);
// Sets (or, with none, removes) the state inside the caller's write transaction; a private record
// with a confirmed verdict is entered into ai_private_records, a clean paste item's current text
// versions into paste_text_privacy_checks.
Result<Unit, StorageError> write_record_privacy_state(const db::Connection& conn, RecordKind kind,
                                                      std::string_view record_id,
                                                      const std::optional<Metadata>& state);
// Writes the key "matches" and its value (null for none).
void serialize_privacy_match_details(json::Object& out, const std::optional<PrivacyMatchDetails>& matches);

struct RecordPrivacyText {
  std::string text;
  json::Value unknown_json;
};
// ocr: `result` of a record not soft-deleted; paste: `text_content` or ""; path_ref: none.
Result<std::optional<RecordPrivacyText>, StorageError> read_record_text_for_privacy(const db::Connection& conn,
                                                                                    RecordKind kind,
                                                                                    std::string_view record_id);
// Lower-case hex SHA-256 of the text.
std::string privacy_text_hash(std::string_view text);
// SHA-256 hex of text hash + ":" + ("Some(<asset key>)" | "None").
std::string privacy_content_fingerprint(std::string_view text_hash, std::optional<std::int64_t> image_asset);
Result<std::optional<std::string>, StorageError> record_privacy_fingerprint(const db::Connection& conn, RecordKind kind,
                                                                            std::string_view record_id);
Result<bool, StorageError> ocr_record_incomplete(const db::Connection& conn, RecordKind kind,
                                                 std::string_view record_id);
// The detection's spans bound to the record's current fingerprint; none when they do not fit.
Result<std::optional<Redaction>, StorageError> validate_redaction_spans(const db::Connection& conn, RecordKind kind,
                                                                        std::string_view record_id,
                                                                        std::string_view text,
                                                                        const PrivacyDetection& detection);
// Inside the caller's write transaction, right after a new text version was inserted.
Result<Unit, StorageError> mark_paste_version_privacy_checked(const db::Connection& conn,
                                                              std::string_view record_id);
// Whether a saved text version equal to the item's current text was checked clean under exactly
// this fingerprint and configuration hash.
Result<bool, StorageError> paste_text_privacy_checked(const db::Connection& conn, std::string_view record_id,
                                                      const std::optional<std::string>& fingerprint,
                                                      std::string_view config_hash);

// privacy_token_counter: the next number (1 first); tokens, batch job ids and batch_pending
// tokens all take theirs from it.
std::uint64_t next_privacy_token_number();
// "redact-" + the next number.
std::string next_redaction_token();
// The current time in milliseconds + "-" + the next number.
std::string next_evaluation_token();

}  // namespace tova::privacy
