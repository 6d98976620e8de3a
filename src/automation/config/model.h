// The AI-access configuration: whether the local automation endpoint is on and where it listens,
// the bearer token, what AI clients may see and do in the library, which records stay hidden from
// them, how many records one listing returns, and the folders allowed for file access. One record
// description per type gives every reader and writer (keys in the wire order below; unlisted keys
// refused; repeated keys refused when read from text; exact JSON types).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova::automation {

// Text reading and image paths, per content workspace; false when not given.
struct ContentWorkspaces {
  bool images = false;
  bool paste = false;
  bool operator==(const ContentWorkspaces&) const = default;
};

// The changes AI clients may make; each false when not given.
struct ActionPermissions {
  bool create_records = false;   // "createRecords"
  bool edit_text = false;        // "editText"
  bool remove_tags = false;      // "removeTags"
  bool remove_favorites = false; // "removeFavorites"
  bool manage_groups = false;    // "manageGroups"
  bool manage_pins = false;      // "managePins"
  bool suggest_cleanup = false;  // "suggestCleanup"
  bool operator==(const ActionPermissions&) const = default;
};

// The grants. A given `permissions` object makes every missing key false (`transfer` too); only a
// configuration without one gets default_permissions() (`transfer` true).
struct Permissions {
  bool images = false;
  bool paste = false;
  bool references = false;
  bool transfer = false;
  bool groups = false;
  bool tags = false;
  bool favorites = false;
  ContentWorkspaces read_text;   // "readText"
  bool read_notes = false;       // "readNotes"
  ContentWorkspaces image_paths; // "imagePaths"
  ActionPermissions actions;
  bool operator==(const Permissions&) const = default;
};
Permissions default_permissions();

enum class PrivateRecordsMode { Exclude, Redact };  // "exclude", "redact"

// Records hidden from AI clients; every key optional.
struct RecordFilter {
  PrivateRecordsMode private_records = PrivateRecordsMode::Exclude;
  bool exclude_favorites = false;
  bool exclude_grouped = false;
  bool exclude_archived = false;
  std::vector<std::string> excluded_tag_ids;
  std::vector<std::string> excluded_reference_folders;  // each non-empty one ends with "/" or "\"
  std::optional<std::int64_t> from_ms;                  // null when absent
  std::optional<std::int64_t> to_ms;
  bool operator==(const RecordFilter&) const = default;
};

// Per workspace, the default and largest page of one listing (1..=100). A given object needs all
// three keys; a configuration without one has 20 for each.
struct RecordQueryLimits {
  std::uint32_t images = 20;
  std::uint32_t paste = 20;
  std::uint32_t references = 20;
  bool operator==(const RecordQueryLimits&) const = default;
};

// The whole configuration (= the AI settings of the tools). `version` is required when read.
struct Config {
  std::uint32_t version = 1;
  bool realtime_text_enabled = true;
  bool ai_enabled = false;
  Permissions permissions = default_permissions();
  RecordFilter record_filter;
  RecordQueryLimits record_query_limits;
  std::uint16_t port = 19422;
  std::vector<std::string> allowed_folders;
  bool restrict_file_access = true;
  std::string token;  // empty or 64 hexadecimal digits; a secret: never logged or shown
  bool operator==(const Config&) const = default;
};
using AiSettings = Config;

// The AI settings file's record (all five keys required). Written, its `permissions` leave out
// `readNotes` (the note-access file's) and stand in the order images, paste, references, transfer,
// groups, tags, favorites, readText, actions, imagePaths.
struct AiSettingsFile {
  std::uint32_t version = 1;
  bool ai_enabled = false;
  Permissions permissions;
  RecordFilter record_filter;
  RecordQueryLimits record_query_limits;
};

// The note-access file's record (both keys required).
struct NoteAccess {
  std::uint32_t version = 1;
  bool read_notes = false;
};

// The limits of the record filter and of the AI settings file, parsed once from a fixed text.
struct TagExclusionLimits {
  std::uint64_t max_count = 0;     // "maxCount"
  std::uint64_t max_bytes = 0;     // "maxBytes"
  std::uint64_t max_id_bytes = 0;  // "maxIdBytes"
};
struct AiRecordFilterLimits {
  TagExclusionLimits excluded_tag_ids;
  std::uint64_t ai_settings_max_bytes = 0;  // "aiSettingsMaxBytes"
};
const AiRecordFilterLimits& ai_record_filter_limits();
// The fixed text those limits are parsed from (131 bytes).
std::string_view ai_record_filter_limits_text();

const json::Record<ContentWorkspaces>& describe(json::Tag<ContentWorkspaces>);
const json::Record<ActionPermissions>& describe(json::Tag<ActionPermissions>);
const json::Record<Permissions>& describe(json::Tag<Permissions>);
const json::Enum<PrivateRecordsMode>& describe(json::Tag<PrivateRecordsMode>);
const json::Record<RecordFilter>& describe(json::Tag<RecordFilter>);
const json::Record<RecordQueryLimits>& describe(json::Tag<RecordQueryLimits>);
const json::Record<Config>& describe(json::Tag<Config>);
const json::Record<AiSettingsFile>& describe(json::Tag<AiSettingsFile>);
const json::Record<NoteAccess>& describe(json::Tag<NoteAccess>);
const json::Record<TagExclusionLimits>& describe(json::Tag<TagExclusionLimits>);
const json::Record<AiRecordFilterLimits>& describe(json::Tag<AiRecordFilterLimits>);

// Decoding a value parsed from a file: a key repeated within one object keeps its last value
// (the parser's repeat notes are ignored); every other rule of the description holds.
Result<Config> decode_config_value(const json::Value& value);
Result<AiSettingsFile> decode_ai_settings_value(const json::Value& value);
// Decoding straight from text: a repeated key is refused, nothing but white space may follow.
Result<Config> decode_config_text(std::string_view text);
Result<NoteAccess> decode_note_access_text(std::string_view text);

// "TRANSFER_SETTINGS_READ_FAILED" at the first broken rule (an inner check's code replaced).
Status<> validate_automation_config(const Config& config);
// "TRANSFER_AI_RECORD_FILTER_INVALID" at the first broken rule.
Status<> validate_record_filter(const RecordFilter& filter);
// "TRANSFER_AI_QUERY_LIMIT_INVALID" unless each limit lies in 1..=100.
Status<> validate_record_query_limits(const RecordQueryLimits& limits);

// The JSON objects of the grants, the filter and the limits, keys in wire order.
json::Value serialize_permissions(const Permissions& permissions);
json::Value serialize_record_filter(const RecordFilter& filter);
json::Value serialize_record_query_limits(const RecordQueryLimits& limits);

// The one-flag `readText` of the main file: at least one text workspace open, and text reading
// granted for every open one.
bool legacy_read_text(const Permissions& permissions);
// A one-flag `readText`/`imagePaths` back into the two-flag form.
ContentWorkspaces legacy_flag_workspaces(bool flag, const Permissions& permissions);

}  // namespace tova::automation
