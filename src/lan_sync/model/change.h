// One record change as devices send it to each other (SyncChange), the host's relayed form of it
// (SyncEvent) and the record kind. One record description per type gives every reader and
// writer. Decoding checks JSON shapes only; whether a change is valid to apply is checked where
// it is built and applied.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lan_sync/model/content.h"
#include "lan_sync/model/files.h"
#include "lan_sync/model/images.h"
#include "lan_sync/model/message_text.h"
#include "lan_sync/model/organization.h"
#include "lan_sync/model/stamps.h"

namespace tova::lan_sync {

// Written and read as its name; a reader also takes {"<name>":null} and {"<name>":{}}.
enum class SyncRecordKind : std::uint8_t {
  Ocr,         // "ocr": an image record with its recognised text; main part "image"
  PasteText,   // "paste_text": a text paste item; main part "text"
  PasteImage,  // "paste_image": an image paste item; main part "image"
  PathFile,    // "path_file": a file path reference; main part "file"
};

// A delta: apart from key, record_kind and created, a part is present only when the sender
// includes it this time. Absence never means deletion (clearing is explicit: favorite false, the
// clear variant of an annotation or of the organisation's group).
struct SyncChange {
  bool collected = false;  // written only when true
  std::optional<SyncOrganization> organization;
  std::string key;
  SyncRecordKind record_kind = SyncRecordKind::Ocr;
  bool created = false;
  std::optional<std::int64_t> timestamp;  // milliseconds since the Unix epoch
  std::optional<SyncContent> content;
  std::optional<std::string> text;
  std::optional<SyncImage> image;
  std::optional<bool> favorite;  // three states: none, marked, not marked
  std::optional<AnnotationChange> annotation;
  std::optional<SyncFile> file;
  std::optional<TransferGroup> group;
  // Who changed each carried part last (model/stamps.h); absent on device transfers.
  std::optional<SyncStamps> stamps;
  bool operator==(const SyncChange&) const = default;
};

// One change as the host relays it, numbered in its event log.
struct SyncEvent {
  std::uint64_t sequence = 0;
  SyncChange change;
  bool one_time = false;  // always written, also when false
  bool operator==(const SyncEvent&) const = default;
};

// The descriptions: keys in declaration order, absent optionals left out, foreign and repeated
// keys refused, null the same as absence for optionals only; the array form of the values in
// declaration order is accepted (missing trailing optionals default).
const json::Enum<SyncRecordKind>& describe(json::Tag<SyncRecordKind>);
const json::Record<SyncChange>& describe(json::Tag<SyncChange>);
const json::Record<SyncEvent>& describe(json::Tag<SyncEvent>);

// The name written for a kind ("ocr", "paste_text", ...).
std::string_view sync_record_kind_name(SyncRecordKind kind);


// Readers from a value already parsed; the failure is the JSON reader's description (the
// enclosing message's reader reports SYNC_INVALID_MESSAGE).
Result<SyncChange> read_sync_change(const json::Value& value);
// A JSON array of changes, in array order; the first failing element fails the list.
Result<std::vector<SyncChange>> read_sync_changes(const json::Value& value);
Result<SyncRecordKind> read_sync_record_kind(const json::Value& value);
// A JSON array of events, possibly empty.
Result<std::vector<SyncEvent>> read_sync_events(const json::Value& value);
// From the text of one change: parse_lan_message_json, then read_sync_change; any failure is
// SYNC_INVALID_MESSAGE.
Result<SyncChange> read_sync_change_text(std::string_view text);

// A message's output: takes the next bytes, or fails (a message over its size budget, say).
using LanJsonOutput = std::function<Status<>(std::string_view)>;

// Appends the change object (compact, declaration order).
void write_sync_change(std::string& out, const SyncChange& change);
// Writes the entry "events":[...] (each event "sequence", "change", "oneTime") in one piece; a
// failure of the output is returned unchanged.
Status<> write_sync_events(const LanJsonOutput& output, const std::vector<SyncEvent>& events);

}  // namespace tova::lan_sync
