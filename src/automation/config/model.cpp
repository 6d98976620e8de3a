/*
 * Maps the configuration types to and from JSON and checks their values. The work is in two
 * stages: the describe overloads settle shape (keys, types, what is required), and the validate
 * functions settle ranges, lengths and rules between fields. Decoding does not call validation, so
 * a decoded value may still break those rules until a caller checks it. The record filter's tag
 * limits come from a text embedded here, decoded through the same descriptions on first use and
 * shared afterwards.
 */
#include "automation/config/model.h"

#include <cstdlib>
#include <utility>

#include "automation/codes.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "lan_sync/local/transfer_file.h"

namespace tova::automation {

namespace {

// Kept in the order of the enumerators, Exclude then Redact, since the names are handed over
// without their values.
constexpr std::string_view kPrivateRecordsModeNames[] = {"exclude", "redact"};

// Fixed, so its parse cannot fail; kept as text so the limits read exactly like a stored file.
constexpr std::string_view kAiRecordFilterLimitsText =
    "{\n"
    "  \"excludedTagIds\": {\n"
    "    \"maxCount\": 2000,\n"
    "    \"maxBytes\": 131072,\n"
    "    \"maxIdBytes\": 1024\n"
    "  },\n"
    "  \"aiSettingsMaxBytes\": 524288\n"
    "}\n";

// The grants as the AI settings file carries them: no `readNotes` (the note-access file holds it),
// and `actions` standing where `readNotes` was, ahead of `imagePaths`.
json::Value ai_file_permissions(const Permissions& p) {
  // These keys are listed by hand, apart from the Permissions description. A grant added there but
  // not here would be missing from the written file and come back as false.
  json::Object o;
  o.append("images", p.images);
  o.append("paste", p.paste);
  o.append("references", p.references);
  o.append("transfer", p.transfer);
  o.append("groups", p.groups);
  o.append("tags", p.tags);
  o.append("favorites", p.favorites);
  o.append("readText", json::encode(p.read_text));
  o.append("actions", json::encode(p.actions));
  o.append("imagePaths", json::encode(p.image_paths));
  return json::Value(std::move(o));
}

// The same value without the parser's notes of repeated keys, so a record that refuses repeats
// reads the later value instead (a file is parsed first, then decoded).
json::Value without_repeat_notes(const json::Value& v) {
  // Arrays and objects are rebuilt at every depth, so a repeat inside a nested object, such as
  // `permissions` within the configuration, loses its note too.
  if (v.is_array()) {
    json::Array a;
    a.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) a.push_back(without_repeat_notes(e));
    return json::Value(std::move(a));
  }
  if (!v.is_object()) return v;
  json::Object o;
  for (const auto& [key, member] : v.as_object()) o.append(key, without_repeat_notes(member));
  return json::Value(std::move(o));
}

// Text the validators accept: valid UTF-8 without control characters.
// (Control characters: U+0000..U+001F and U+007F..U+009F, the same set LAN file names refuse.)
bool is_clean_text(std::string_view text) {
  // The UTF-8 test comes first, so the control character scan runs on well-formed text only.
  return is_valid_utf8(text) && !lan_sync::has_sync_control_character(text);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_valid_token(const std::string& token) {
  // Empty passes here because a token is optional while AI access is off;
  // validate_automation_config refuses the combination of an empty token and ai_enabled.
  if (token.empty()) return true;
  if (token.size() != 64) return false;
  for (char c : token)
    if (!is_hex_digit(c)) return false;
  return true;
}

// Both ends count: 1 and 100 pass, 0 and 101 do not.
bool in_query_limit_range(std::uint32_t limit) { return limit >= 1 && limit <= 100; }

Status<> filter_invalid() { return err(std::string(kTransferAiRecordFilterInvalid)); }

}  // namespace

Permissions default_permissions() {
  Permissions p;
  p.transfer = true;
  return p;
}

// The tag only selects the overload. The static keeps the description after the first call, so
// later calls return the same one.
const json::Record<ContentWorkspaces>& describe(json::Tag<ContentWorkspaces>) {
  static const auto& r = json::describe_record<ContentWorkspaces>("ContentWorkspaces", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("images", &ContentWorkspaces::images);
    r.field("paste", &ContentWorkspaces::paste);
  });
  return r;
}

const json::Record<ActionPermissions>& describe(json::Tag<ActionPermissions>) {
  static const auto& r = json::describe_record<ActionPermissions>("ActionPermissions", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    // The order of these calls matters beyond the written key order: the settings reader also
    // takes an array of booleans by position. [true, false, true] grants createRecords and
    // removeTags, so moving a field would change what such an array grants.
    r.field("createRecords", &ActionPermissions::create_records);
    r.field("editText", &ActionPermissions::edit_text);
    r.field("removeTags", &ActionPermissions::remove_tags);
    r.field("removeFavorites", &ActionPermissions::remove_favorites);
    r.field("manageGroups", &ActionPermissions::manage_groups);
    r.field("managePins", &ActionPermissions::manage_pins);
    r.field("suggestCleanup", &ActionPermissions::suggest_cleanup);
  });
  return r;
}

// Starts from Permissions{} (all false): a given object grants only what it names.
const json::Record<Permissions>& describe(json::Tag<Permissions>) {
  static const auto& r = json::describe_record<Permissions>("Permissions", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("images", &Permissions::images);
    r.field("paste", &Permissions::paste);
    r.field("references", &Permissions::references);
    r.field("transfer", &Permissions::transfer);
    r.field("groups", &Permissions::groups);
    r.field("tags", &Permissions::tags);
    r.field("favorites", &Permissions::favorites);
    // The nested grants are optional like the flags, so leaving out `readText` leaves both of its
    // workspaces false.
    r.field("readText", &Permissions::read_text);
    r.field("readNotes", &Permissions::read_notes);
    r.field("imagePaths", &Permissions::image_paths);
    r.field("actions", &Permissions::actions);
  });
  return r;
}

const json::Enum<PrivateRecordsMode>& describe(json::Tag<PrivateRecordsMode>) {
  // A text and nothing else: the one-key map form of other enumerations is not a text.
  static const auto& e = json::describe_enum<PrivateRecordsMode>(
      json::numbered_variants<PrivateRecordsMode>(kPrivateRecordsModeNames), json::EnumForm::Identifier);
  return e;
}

const json::Record<RecordFilter>& describe(json::Tag<RecordFilter>) {
  static const auto& r = json::describe_record<RecordFilter>("RecordFilter", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    // Nothing is required here: an empty object decodes to the default filter, which excludes
    // private records and hides nothing else.
    r.field("privateRecords", &RecordFilter::private_records);
    r.field("excludeFavorites", &RecordFilter::exclude_favorites);
    r.field("excludeGrouped", &RecordFilter::exclude_grouped);
    r.field("excludeArchived", &RecordFilter::exclude_archived);
    r.field("excludedTagIds", &RecordFilter::excluded_tag_ids);
    r.field("excludedReferenceFolders", &RecordFilter::excluded_reference_folders);
    r.field("fromMs", &RecordFilter::from_ms);
    r.field("toMs", &RecordFilter::to_ms);
  });
  return r;
}

const json::Record<RecordQueryLimits>& describe(json::Tag<RecordQueryLimits>) {
  static const auto& r = json::describe_record<RecordQueryLimits>("RecordQueryLimits", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    // All three are required so that a partial object is refused: {"images": 5} does not quietly
    // get 20 for the other two. The range is not checked here; a 0 decodes and is refused later by
    // validate_record_query_limits.
    r.field("images", &RecordQueryLimits::images).required();
    r.field("paste", &RecordQueryLimits::paste).required();
    r.field("references", &RecordQueryLimits::references).required();
  });
  return r;
}

// Starts from the default Config, so a key left out keeps its default; `version` must be given.
const json::Record<Config>& describe(json::Tag<Config>) {
  static const auto& r = json::describe_record<Config>("Config", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("version", &Config::version).required();
    r.field("realtimeTextEnabled", &Config::realtime_text_enabled);
    r.field("aiEnabled", &Config::ai_enabled);
    r.field("permissions", &Config::permissions);
    r.field("recordFilter", &Config::record_filter);
    r.field("recordQueryLimits", &Config::record_query_limits);
    r.field("port", &Config::port);
    r.field("allowedFolders", &Config::allowed_folders);
    r.field("restrictFileAccess", &Config::restrict_file_access);
    r.field("token", &Config::token);
  });
  return r;
}

const json::Record<AiSettingsFile>& describe(json::Tag<AiSettingsFile>) {
  static const auto& r = json::describe_record<AiSettingsFile>("AiSettings", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("version", &AiSettingsFile::version).required();
    r.field("aiEnabled", &AiSettingsFile::ai_enabled).required();
    // The custom writer applies to this file alone; serialize_permissions still writes
    // `readNotes`.
    r.field("permissions", &AiSettingsFile::permissions).required().write_with(ai_file_permissions);
    r.field("recordFilter", &AiSettingsFile::record_filter).required();
    r.field("recordQueryLimits", &AiSettingsFile::record_query_limits).required();
  });
  return r;
}

const json::Record<NoteAccess>& describe(json::Tag<NoteAccess>) {
  static const auto& r = json::describe_record<NoteAccess>("NoteAccess", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("version", &NoteAccess::version).required();
    r.field("readNotes", &NoteAccess::read_notes).required();
  });
  return r;
}

const json::Record<TagExclusionLimits>& describe(json::Tag<TagExclusionLimits>) {
  static const auto& r = json::describe_record<TagExclusionLimits>("TagExclusionLimits", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("maxCount", &TagExclusionLimits::max_count).required();
    r.field("maxBytes", &TagExclusionLimits::max_bytes).required();
    r.field("maxIdBytes", &TagExclusionLimits::max_id_bytes).required();
  });
  return r;
}

const json::Record<AiRecordFilterLimits>& describe(json::Tag<AiRecordFilterLimits>) {
  static const auto& r = json::describe_record<AiRecordFilterLimits>("AiRecordFilterLimits", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("excludedTagIds", &AiRecordFilterLimits::excluded_tag_ids).required();
    r.field("aiSettingsMaxBytes", &AiRecordFilterLimits::ai_settings_max_bytes).required();
  });
  return r;
}

std::string_view ai_record_filter_limits_text() { return kAiRecordFilterLimitsText; }

const AiRecordFilterLimits& ai_record_filter_limits() {
  // A function-local static: initialised once even under concurrent first calls, read without a
  // lock afterwards.
  static const AiRecordFilterLimits limits = [] {
    // Every key of the limits is required and unlisted ones are refused, so a mistyped key in the
    // embedded text would stop the program at the first call.
    auto parsed = json::decode_text<AiRecordFilterLimits>(kAiRecordFilterLimitsText);
    if (!parsed) std::abort();  // the text is part of the program
    return *parsed;
  }();
  return limits;
}

Result<Config> decode_config_value(const json::Value& value) {
  // For example, a parsed file with `port` given as 2000 and then 3000 decodes to 3000, while
  // decode_config_text refuses the same content.
  return json::decode<Config>(without_repeat_notes(value));
}

Result<AiSettingsFile> decode_ai_settings_value(const json::Value& value) {
  return json::decode<AiSettingsFile>(without_repeat_notes(value));
}

Result<Config> decode_config_text(std::string_view text) { return json::decode_text<Config>(text); }

Result<NoteAccess> decode_note_access_text(std::string_view text) { return json::decode_text<NoteAccess>(text); }

// Whichever rule breaks, the caller gets the same code, so the filter's and the query limits' own
// codes do not reach it. Callers that need those codes call the inner validators directly.
Status<> validate_automation_config(const Config& config) {
  const auto failed = [] { return Status<>(err(std::string(kTransferSettingsReadFailed))); };
  if (config.version != 1) return failed();
  // The field is 16 bits wide, so no upper test is needed: the accepted ports are 1024 to 65535.
  if (config.port < 1024) return failed();
  if (config.allowed_folders.size() > 32) return failed();
  // The emptiness test must come first, because front() on an empty string is undefined. Only the
  // first character decides: "/photos" passes and "photos" fails, without looking at the disk.
  for (const auto& folder : config.allowed_folders)
    if (folder.empty() || folder.front() != '/') return failed();
  if (!is_valid_token(config.token)) return failed();
  // A default Config passes, having no token but AI access off. Turning access on therefore needs
  // a token in the same configuration.
  if (config.token.empty() && config.ai_enabled) return failed();
  if (!validate_record_filter(config.record_filter)) return failed();
  if (!validate_record_query_limits(config.record_query_limits)) return failed();
  return ok_status();
}

// Tag limits come from the embedded text, while the folder limits are literals in this function.
// Counts and byte totals are tested before the text of the entries is scanned, so an oversized
// list is refused early.
Status<> validate_record_filter(const RecordFilter& filter) {
  const auto& tag_limits = ai_record_filter_limits().excluded_tag_ids;
  if (filter.excluded_tag_ids.size() > tag_limits.max_count) return filter_invalid();
  if (filter.excluded_reference_folders.size() > 2000) return filter_invalid();
  // The total is a limit of its own: eight folders of 4096 bytes make exactly 32768 and pass,
  // while a ninth is refused although each entry is within its own limit.
  std::uint64_t folder_bytes = 0;
  for (const auto& folder : filter.excluded_reference_folders) folder_bytes += folder.size();
  if (folder_bytes > 32768) return filter_invalid();
  for (const auto& folder : filter.excluded_reference_folders) {
    if (folder.size() > 4096 || !is_clean_text(folder)) return filter_invalid();
    // An empty folder entry is accepted, and testing for it first keeps back() defined. Otherwise
    // "a/b/" passes and "a/b" is refused.
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') return filter_invalid();
  }
  std::uint64_t tag_bytes = 0;
  for (const auto& id : filter.excluded_tag_ids) tag_bytes += id.size();
  // With the embedded limits, 128 ids of 1024 bytes add up to exactly 131072 and pass; one more
  // byte is too much.
  if (tag_bytes > tag_limits.max_bytes) return filter_invalid();
  // Unlike a folder entry, an id may not be empty. Lengths are bytes, not characters, so non-ASCII
  // ids reach the limit with fewer characters.
  for (const auto& id : filter.excluded_tag_ids)
    if (id.empty() || id.size() > tag_limits.max_id_bytes || !is_clean_text(id)) return filter_invalid();
  // An absent bound skips its checks, and 0 is a valid time.
  if (filter.from_ms && *filter.from_ms < 0) return filter_invalid();
  if (filter.to_ms && *filter.to_ms < 0) return filter_invalid();
  // Equal bounds are refused too: 1000 to 1000 fails, 1000 to 1001 passes.
  if (filter.from_ms && filter.to_ms && *filter.from_ms >= *filter.to_ms) return filter_invalid();
  return ok_status();
}

Status<> validate_record_query_limits(const RecordQueryLimits& limits) {
  if (in_query_limit_range(limits.images) && in_query_limit_range(limits.paste) &&
      in_query_limit_range(limits.references))
    return ok_status();
  return err(std::string(kTransferAiQueryLimitInvalid));
}

json::Value serialize_permissions(const Permissions& permissions) { return json::encode(permissions); }
json::Value serialize_record_filter(const RecordFilter& filter) { return json::encode(filter); }
json::Value serialize_record_query_limits(const RecordQueryLimits& limits) { return json::encode(limits); }

bool legacy_read_text(const Permissions& p) {
  // Without this line, two closed workspaces would satisfy both conditions below and the flag
  // would report text reading with nothing open.
  if (!p.images && !p.paste) return false;
  // A closed workspace does not count against the flag. With only images open, read_text.images
  // alone decides; with both open, a grant for images but not paste gives false.
  return (!p.images || p.read_text.images) && (!p.paste || p.read_text.paste);
}

ContentWorkspaces legacy_flag_workspaces(bool flag, const Permissions& p) {
  // A closed workspace stays false even when the flag is true. The round trip can lose a grant:
  // with both open and only images readable, the single flag is false and comes back as false for
  // both.
  return ContentWorkspaces{flag && p.images, flag && p.paste};
}

}  // namespace tova::automation
