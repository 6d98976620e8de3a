/*
 * Defines the JSON form of record changes and the events that wrap them, then builds the readers
 * and writers on those descriptions. SyncEvent nests SyncChange, which in turn uses the kind's
 * names, so an edit to one description shows in every message that contains it. The readers differ
 * only in the type they decode, except the text one, which goes through read_lan_message_text.
 */
#include "lan_sync/model/change.h"

#include <utility>

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/message_text.h"

namespace tova::lan_sync {

namespace {

// Matched to SyncRecordKind by position: PathFile has the value 3 and so takes "path_file".
// Reordering either list alone would rename kinds on the wire.
constexpr std::string_view kSyncRecordKindNames[] = {"ocr", "paste_text", "paste_image", "path_file"};

}  // namespace

const json::Enum<SyncRecordKind>& describe(json::Tag<SyncRecordKind>) {
  static const auto& e = json::describe_enum<SyncRecordKind>(
      json::numbered_variants<SyncRecordKind>(kSyncRecordKindNames), json::EnumForm::StringOrUnitMap);
  return e;
}

const json::Record<SyncChange>& describe(json::Tag<SyncChange>) {
  static const auto& r = json::describe_record<SyncChange>("SyncChange", [](auto& r) {
    // A key not listed below fails the whole change, so a peer without a newly added field rejects
    // changes that carry it.
    r.unknown_keys(json::UnknownKeys::Refuse);
    // The order of these calls is both the order of keys written and the positions of the array
    // form; moving one changes how arrays are read.
    r.field("collected", &SyncChange::collected).omit_empty();
    r.field("organization", &SyncChange::organization).omit_empty();
    r.field("key", &SyncChange::key).required();
    r.field("recordKind", &SyncChange::record_kind).required();
    r.field("created", &SyncChange::created).required();
    r.field("timestamp", &SyncChange::timestamp).omit_empty();
    r.field("content", &SyncChange::content).omit_empty();
    r.field("text", &SyncChange::text).omit_empty();
    r.field("image", &SyncChange::image).omit_empty();
    // Only an absent value is left out; false is written, because it clears the mark.
    r.field("favorite", &SyncChange::favorite).omit_empty();
    r.field("annotation", &SyncChange::annotation).omit_empty();
    r.field("file", &SyncChange::file).omit_empty();
    r.field("group", &SyncChange::group).omit_empty();
    // A later addition: only the object form carries it.
    r.field("stamps", &SyncChange::stamps).omit_empty().keyed_only();
  });
  return r;
}

const json::Record<SyncEvent>& describe(json::Tag<SyncEvent>) {
  static const auto& r = json::describe_record<SyncEvent>("SyncEvent", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("sequence", &SyncEvent::sequence).required();
    r.field("change", &SyncEvent::change).required();
    // Not required, so an event without it decodes with one_time false.
    r.field("oneTime", &SyncEvent::one_time);
  });
  return r;
}

std::string_view sync_record_kind_name(SyncRecordKind kind) { return describe(json::Tag<SyncRecordKind>{}).name(kind); }

Result<SyncChange> read_sync_change(const json::Value& value) { return json::decode<SyncChange>(value); }

Result<std::vector<SyncChange>> read_sync_changes(const json::Value& value) {
  return json::decode<std::vector<SyncChange>>(value);
}

Result<SyncRecordKind> read_sync_record_kind(const json::Value& value) {
  return json::decode<SyncRecordKind>(value);
}

Result<std::vector<SyncEvent>> read_sync_events(const json::Value& value) {
  return json::decode<std::vector<SyncEvent>>(value);
}

Result<SyncChange> read_sync_change_text(std::string_view text) { return read_lan_message_text<SyncChange>(text); }

// Appends to what `out` already holds, without clearing it.
void write_sync_change(std::string& out, const SyncChange& change) { json::encode_into(out, change); }

Status<> write_sync_events(const LanJsonOutput& output, const std::vector<SyncEvent>& events) {
  // Only a member of an object, with no braces or comma, which the caller has to supply; an empty
  // list gives "events":[].
  std::string text = "\"events\":";
  json::encode_into(text, events);
  return output(text);
}

}  // namespace tova::lan_sync
