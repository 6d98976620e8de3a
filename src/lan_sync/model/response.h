// The host's one answer to a request: the group's current view (peer ids, cursor, interval,
// scope, members), the events relayed to the asking device and, where the request asked for them,
// live texts, a file reply or an error. One record description per type gives the host's writer
// and the member's reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/ledger.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

// One device of a group: {"id","name"}, both required.
struct PeerInfo {
  std::string id;    // a peer id
  std::string name;  // the device name
  bool operator==(const PeerInfo&) const = default;
};

// One live text the host passes on; every key required.
struct LiveText {
  std::uint64_t version = 0;
  std::string text;
  std::string source_peer_id;  // the device that wrote it
  std::string source_name;     // that device's name
  bool operator==(const LiveText&) const = default;
};

// The delivery state of a file at one device; `error` is written as null when there is none.
struct FileReceipt {
  std::string peer_id;
  std::uint64_t bytes = 0;  // received there
  bool complete = false;
  std::optional<std::string> error;
  bool operator==(const FileReceipt&) const = default;
};

// The host's answer to a file request. `data` is not a JSON key: it travels as the frame's
// attachment (at most 524,288 bytes), outside the JSON.
struct FileReply {
  std::uint64_t offset = 0;
  std::vector<FileReceipt> receipts;  // required, possibly empty
  bool paused = false;                // false when absent
  bool cancelled = false;             // false when absent
  std::vector<std::uint8_t> data;
  bool operator==(const FileReply&) const = default;
};

// Keys in declaration order. The first three are written only when present (`live_texts` only
// when not empty), `error` always (null when none), the other seven always and required when read.
// A member's new room after a revocation, sealed for its device: the host's device id, the nonce
// (hexadecimal) and the sealed invitation (base64). Only the object form carries it.
struct SyncRekey {
  std::string device;
  std::string nonce;
  std::string sealed;
  bool operator==(const SyncRekey&) const = default;
};

struct Response {
  std::optional<std::uint64_t> live_cursor;
  std::vector<LiveText> live_texts;  // absent reads as empty; null is refused
  std::optional<FileReply> file_reply;
  std::optional<std::string> error;  // the host's code for this request ("SYNC_...")
  std::string peer_id;
  std::string coordinator_peer_id;
  std::uint64_t cursor = 0;
  std::uint32_t interval_seconds = 0;
  SyncScope scope;
  std::vector<PeerInfo> peers;
  std::vector<SyncEvent> events;
  std::optional<SyncRekey> rekey;
  // The answers to the ledger requests (a page of rows, an offer's answer).
  std::optional<LedgerPage> ledger;
  std::optional<LedgerOfferAnswer> ledger_answer;
  // Set while the host waits for records it heard of and does not hold: a member that holds them
  // reconciles soon rather than at its next interval of rounds.
  bool reconcile = false;
  bool operator==(const Response&) const = default;
};

// Foreign and repeated keys refused everywhere; the array form of the values in declaration
// order is accepted (every element given, except a file reply's trailing `paused`/`cancelled`).
const json::Record<PeerInfo>& describe(json::Tag<PeerInfo>);
const json::Record<LiveText>& describe(json::Tag<LiveText>);
const json::Record<FileReceipt>& describe(json::Tag<FileReceipt>);
const json::Record<FileReply>& describe(json::Tag<FileReply>);
const json::Record<SyncRekey>& describe(json::Tag<SyncRekey>);
const json::Record<Response>& describe(json::Tag<Response>);

// The JSON text of a message body and its attachment, ready to be framed and sealed. The
// attachment views bytes of the message it was made from, which must outlive it.
struct SyncMessageText {
  std::string json;
  std::optional<std::span<const std::uint8_t>> attachment;  // set: frame flag 1
};

// The host's answer as compact JSON. The attachment is the file reply's data when there is a file
// reply carrying data. An attachment over 524,288 bytes is SYNC_FILE_INVALID; JSON that would
// pass 75,497,383 bytes less the attachment is SYNC_MESSAGE_TOO_LARGE.
Result<SyncMessageText> write_sync_response_json(const Response& response);

// The member's reader of an opened response body: its JSON text and the attachment when the
// frame's flag was 1 (the bytes become the file reply's data; they need a file reply and no
// error). Every failure is SYNC_INVALID_MESSAGE; nothing of a refused response is returned.
Result<Response> read_sync_response_json(std::string_view json_text,
                                         std::optional<std::span<const std::uint8_t>> attachment);
// The JSON part from a value already parsed (repeated keys noted by the parser are refused); the
// failure is the JSON reader's description.
Result<Response> sync_response_from_content(const json::Value& value);

}  // namespace tova::lan_sync
