// The one message a member sends per connection: a JSON object tagged by `kind`, with snake_case
// keys (the nested record, scope and file types keep their own camelCase keys). One union
// description gives the member's writer and the host's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/files.h"
#include "lan_sync/model/ledger.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/transport/frames.h"

namespace tova::json {
template <typename T>
class Union;
}  // namespace tova::json

namespace tova::lan_sync {

// The limits of a body's attachment and JSON are the frame layer's (kMaxFrameAttachmentSize,
// kSyncWriterJsonBudget).

// One record a rejoining device already holds: written as the two-element array [id, kind].
struct KnownRecord {
  std::string id;
  SyncRecordKind kind = SyncRecordKind::Ocr;
  bool operator==(const KnownRecord&) const = default;
};

// Every field is required when read unless it is an optional; absent optionals are written as
// null, no key is ever left out. Alternatives take no default member initializers (they are
// nested in the holder): build them with braces.
struct Request {
  struct SetSendingRule {
    std::string peer_id;
    SelectionRule selection;
    bool operator==(const SetSendingRule&) const = default;
  };
  struct AutoFileReserve {
    std::string peer_id;
    std::vector<SyncChange> changes;
    bool operator==(const AutoFileReserve&) const = default;
  };
  struct AutoFileReady {
    std::string peer_id;
    SyncChange change;
    bool operator==(const AutoFileReady&) const = default;
  };
  struct AutoFileFailed {
    std::string peer_id;
    std::string key;
    std::optional<std::uint64_t> selection_generation;
    bool operator==(const AutoFileFailed&) const = default;
  };
  struct FileControl {
    std::string peer_id;
    std::string key;
    bool paused;
    bool cancelled;
    bool operator==(const FileControl&) const = default;
  };
  struct FileState {
    std::string peer_id;
    std::string key;
    bool operator==(const FileState&) const = default;
  };
  struct LiveTextUpdate {
    std::string peer_id;
    std::uint64_t revision;
    std::vector<std::string> targets;  // peer ids
    std::string text;
    bool operator==(const LiveTextUpdate&) const = default;
  };
  struct LiveTextPoll {
    std::string peer_id;
    std::uint64_t cursor;
    bool operator==(const LiveTextPoll&) const = default;
  };
  struct Heartbeat {
    std::string peer_id;
    bool operator==(const Heartbeat&) const = default;
  };
  struct FileBegin {
    std::string peer_id;
    SyncFile file;
    std::optional<std::string> transfer_key;
    bool operator==(const FileBegin&) const = default;
  };
  // `data` is not a JSON key: it is the frame's attachment (0 to 524,288 bytes, flag 1 always).
  struct FileWrite {
    std::string peer_id;
    std::string sha256;
    std::uint64_t offset;
    std::optional<std::string> transfer_key;
    std::vector<std::uint8_t> data;
    bool operator==(const FileWrite&) const = default;
  };
  struct FileRead {
    std::string peer_id;
    std::string key;
    std::uint64_t offset;
    bool operator==(const FileRead&) const = default;
  };
  struct FileReceived {
    std::string peer_id;
    std::string key;
    bool operator==(const FileReceived&) const = default;
  };
  struct FileFailed {
    std::string peer_id;
    std::string key;
    std::string error;
    bool operator==(const FileFailed&) const = default;
  };
  struct FileStatus {
    std::string peer_id;
    std::string key;
    bool operator==(const FileStatus&) const = default;
  };
  struct Join {
    std::string name;
    bool operator==(const Join&) const = default;
  };
  struct ResumeJoin {
    std::string name;
    std::string device_id;
    std::string peer_id;
    std::vector<KnownRecord> known;
    bool operator==(const ResumeJoin&) const = default;
  };
  struct JoinApproved {
    std::string name;
    SyncScope scope;
    std::vector<PeerInfo> members;
    bool operator==(const JoinApproved&) const = default;
  };
  struct ExchangePartial {
    std::string peer_id;
    std::uint64_t sequence;
    std::uint64_t cursor;
    std::vector<SyncChange> changes;
    bool operator==(const ExchangePartial&) const = default;
  };
  struct Exchange {
    std::string peer_id;
    std::uint64_t sequence;
    std::uint64_t cursor;
    std::vector<SyncChange> changes;
    std::optional<std::uint32_t> interval_seconds;
    std::optional<ScopePatch> scope;
    bool operator==(const Exchange&) const = default;
  };
  struct Transfer {
    std::string peer_id;
    std::vector<std::string> targets;  // peer ids
    SyncChange change;
    bool operator==(const Transfer&) const = default;
  };
  struct Leave {
    std::string peer_id;
    bool operator==(const Leave&) const = default;
  };
  // The host's ledger rows changed after the member's mark for the host's ledger (all of them
  // without one). Answered with a LedgerPage.
  struct LedgerRead {
    std::string peer_id;
    std::vector<LedgerReadMark> marks;
    bool operator==(const LedgerRead&) const = default;
  };
  // The member's rows changed since the host last held them all (`offers`), and the keys whose
  // records it wants from the host (`wants`). Answered with a LedgerOfferAnswer.
  struct LedgerOffer {
    std::string peer_id;
    std::vector<LedgerEntry> offers;
    std::vector<std::string> wants;
    bool operator==(const LedgerOffer&) const = default;
  };
  // Whole records the host asked for, at most 200, relayed to every member, and the keys of the
  // relay asks the member holds no copy of.
  struct LedgerRecords {
    std::string peer_id;
    std::vector<SyncChange> changes;
    std::optional<std::vector<std::string>> lacking;
    bool operator==(const LedgerRecords&) const = default;
  };

  std::variant<SetSendingRule, AutoFileReserve, AutoFileReady, AutoFileFailed, FileControl, FileState, LiveTextUpdate,
               LiveTextPoll, Heartbeat, FileBegin, FileWrite, FileRead, FileReceived, FileFailed, FileStatus, Join,
               ResumeJoin, JoinApproved, ExchangePartial, Exchange, Transfer, Leave, LedgerRead, LedgerOffer,
               LedgerRecords>
      message;
  bool operator==(const Request&) const = default;
};

// `kind` first, then the kind's keys; foreign and repeated keys refused, `kind` read wherever it
// stands; the array form is the kind followed by every field (optionals as null).
const json::Union<Request>& describe(json::Tag<Request>);

// The `kind` name of the request ("heartbeat", "file_write", ...).
std::string_view sync_request_kind(const Request& request);

// The JSON text of a request body and its attachment: a `file_write` has its data as the
// attachment (possibly empty), every other kind none. A `file_write` with more than 524,288
// bytes is SYNC_FILE_INVALID before anything is written; JSON that would pass 75,497,383 bytes
// less the attachment is SYNC_MESSAGE_TOO_LARGE. The request is not changed either way.
Result<SyncMessageText> write_sync_request_json(const Request& request);

// The host's reader of a request body's JSON text (one value at most 128 levels deep, nothing but
// white space after it). A `file_write` comes back with empty data: the attachment is bound by
// the frame's reader. Every failure is SYNC_INVALID_MESSAGE.
Result<Request> read_sync_request(std::string_view json_text);
// From a value already parsed (repeated keys noted by the parser are refused); the failure is the
// JSON reader's description.
Result<Request> sync_request_from_content(const json::Value& value);

}  // namespace tova::lan_sync
