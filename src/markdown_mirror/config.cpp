/*
 * Reads, checks, fingerprints and saves the mirror's configuration, one JSON file in the data
 * folder. Loading starts from defaults stamped with the folder's own source id, takes over the
 * file only if it carries the same id, and then checks the result. Saving loads the current
 * settings first, compares their fingerprint with the caller's revision, settles the folder and
 * the mirror's identity, and writes last, so a refused save leaves the old file in place. The
 * fingerprint is taken from the same JSON value that is written, so key order matters to both.
 * Nothing here takes a lock; callers must keep two saves apart.
 */
#include "markdown_mirror/config.h"

#include <chrono>

#include "core/clock.h"
#include "core/crypto.h"
#include "markdown_mirror/files.h"
#include "records/history/record_services.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova::markdown_mirror {

namespace config_detail {

constexpr std::string_view kInvalidState = "mirror_invalid_state";
constexpr std::string_view kInvalidSettings = "mirror_invalid_settings";
constexpr std::string_view kSettingsChanged = "mirror_settings_changed";
constexpr std::string_view kDirectoryUnavailable = "mirror_directory_unavailable";
constexpr std::string_view kStorageUnavailable = "mirror_storage_unavailable";

Err<std::string> code(std::string_view text) { return err(std::string(text)); }

// Days from 1970-01-01 to a proleptic Gregorian date (the civil-days algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end. For 1970-01-01, y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and yoe
  // 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
constexpr std::int64_t kLastRepresentableDay = days_from_civil(262142, 12, 31);
constexpr std::int64_t kDayMs = 86'400'000;

// A kind or scope element: a word, or an object holding the word as its one key with null.
Result<json::Value> element_word(const json::Value& element) {
  if (element.is_string()) return element;
  if (element.is_object()) {
    const auto& object = element.as_object();
    // Accepts {"word":null} as "word". A repeated key, a second key or a value other than null is
    // refused.
    if (object.size() == 1 && object.repeats().empty() && object.begin()->second.is_null()) {
      return json::Value(object.begin()->first);
    }
  }
  return err(std::string("invalid type: expected string or map"));
}

template <typename E>
Status<> read_word_list(const json::Value& value, std::vector<E>& out) {
  if (!value.is_array()) return err(std::string("invalid type: expected a sequence"));
  // Elements collect in a local list, so a bad one leaves `out` as it was. An empty array and
  // duplicates are accepted here; check_mirror_config_bounds refuses empty lists on a save.
  std::vector<E> read;
  read.reserve(value.as_array().size());
  for (const auto& element : value.as_array()) {
    TOVA_TRY(const json::Value word, element_word(element));
    E item{};
    TOVA_CHECK(json::Codec<E>::read(word, item));
    read.push_back(item);
  }
  out = std::move(read);
  return ok_status();
}

bool group_ids_in_bounds(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxMirrorGroupIds) return false;
  for (const auto& id : ids) {
    // The limit counts bytes, not characters. An empty list of ids passes, an empty id does not.
    if (id.empty() || id.size() > kMaxMirrorGroupIdBytes) return false;
  }
  return true;
}

bool retention_in_bounds(const std::optional<std::uint32_t>& days) {
  // No value passes; a value must lie within both limits, ends included.
  return !days || (*days >= kMinTrashRetentionDays && *days <= kMaxTrashRetentionDays);
}

}  // namespace config_detail

Status<> read_mirror_kinds(const json::Value& value, std::vector<RecordKind>& out) {
  return config_detail::read_word_list(value, out);
}

Status<> read_mirror_scopes(const json::Value& value, std::vector<MirrorScope>& out) {
  return config_detail::read_word_list(value, out);
}

const json::Record<MirrorConfig>& describe(json::Tag<MirrorConfig>) {
  using T = MirrorConfig;
  static const auto& r = json::describe_record<T>("MirrorConfig", [](auto& r) {
    r.field("enabled", &T::enabled);
    r.field("directory", &T::directory);
    r.field("kinds", &T::kinds).read_with(read_mirror_kinds);
    r.field("scopes", &T::scopes).read_with(read_mirror_scopes);
    r.field("tagIds", &T::tag_ids);
    r.field("groupIds", &T::group_ids);
    r.field("includeHistory", &T::include_history);
    r.field("backfillFrom", &T::backfill_from);
    r.field("dailyNotes", &T::daily_notes);
    r.field("includeRedacted", &T::include_redacted);
    r.field("includeRelated", &T::include_related);
    r.field("allowExternalImages", &T::allow_external_images);
    r.field("maxImageMib", &T::max_image_mib);
    r.field("trashRetentionDays", &T::trash_retention_days);
    r.field("includeNotes", &T::include_notes);
    r.field("includeCollected", &T::include_collected);
    r.field("includeReceived", &T::include_received);
    r.field("includeSourceApp", &T::include_source_app);
    r.field("obsidianLinks", &T::obsidian_links);
    r.field("keepRemoteImages", &T::keep_remote_images);
    r.field("startedAt", &T::started_at);
    r.field("mirrorId", &T::mirror_id);
    // Keep this field last: mirror_config_to_json moves it into the gap left by keepRemoteImages,
    // which matches "the last key" only while nothing follows it.
    r.field("source", &T::source);
    // An unknown key fails the whole decode, so load_mirror_config answers a file holding one with
    // mirror_invalid_state and does not drop the key.
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(true);
  });
  return r;
}

json::Value mirror_config_view_json(const MirrorConfig& config) { return json::encode(config); }

// With the flag false, the tail obsidianLinks, keepRemoteImages, startedAt, mirrorId, source
// becomes obsidianLinks, source, startedAt, mirrorId. With it true, the stored form equals the
// view.
json::Value mirror_config_to_json(const MirrorConfig& config) {
  json::Value view = mirror_config_view_json(config);
  if (config.keep_remote_images) return view;
  // The key list keeps insertion order; dropping the false flag moves the last key into its place.
  const auto& members = view.as_object().members();
  const json::Value* source = view.as_object().find("source");
  json::Object moved;
  for (const auto& [key, value] : members) {
    if (key == "source") continue;
    if (key == "keepRemoteImages") {
      moved.append("source", *source);
      continue;
    }
    moved.append(key, value);
  }
  return json::Value(std::move(moved));
}

std::string mirror_config_file_text(const MirrorConfig& config) { return json::to_pretty(mirror_config_to_json(config)); }

Result<MirrorConfig> read_mirror_config_value(const json::Value& value) { return json::decode<MirrorConfig>(value); }

Result<MirrorConfig> parse_mirror_config(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(parsed.error().to_string());
  return read_mirror_config_value(*parsed);
}

// Hashes the compact text, so whitespace in the file has no effect, but a change to any encoded
// field, startedAt and mirrorId included, gives a new revision.
std::string mirror_config_fingerprint(const MirrorConfig& config) {
  return sha256_hex_of(json::to_compact(mirror_config_to_json(config)));
}

// Either letter case passes. Empty text fails, so check_loaded_mirror_config allows for a mirror
// without an id separately.
bool is_valid_mirror_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string mirror_source_id(const std::filesystem::path& data_folder) {
  // Derived from the path alone: a data folder that is moved or renamed gets another id, and its
  // old file is then treated as foreign.
  return sha256_hex_of(path_text_lossy(data_folder));
}

bool backfill_from_representable(std::int64_t ms) {
  // Division drops the time of day, so every millisecond of the last day still passes. Negative
  // times are refused first.
  return ms >= 0 && ms / config_detail::kDayMs <= config_detail::kLastRepresentableDay;
}

Result<std::filesystem::path> mirror_data_folder(const Storage& storage) {
  const auto& database = storage.database_path();
  // A bare file name has no parent folder to keep the configuration in, so it is refused like a
  // store without a path.
  if (!database || database->empty() || !database->has_parent_path()) {
    return config_detail::code(config_detail::kStorageUnavailable);
  }
  return canonical_mirror_path(database->parent_path());
}

// With history included, the start is backfill_from, and an unset one sets no start. Otherwise it
// is started_at, or now_ms for a mirror that was never enabled, so older records stay out.
ExportFilter mirror_selection_filter(const MirrorConfig& config, std::int64_t now_ms) {
  ExportFilter filter;
  filter.kinds = config.kinds;
  filter.scopes = config.scopes;
  filter.tag_ids = config.tag_ids;
  if (config.include_history) {
    filter.start_timestamp = config.backfill_from;
  } else {
    filter.start_timestamp = config.started_at.value_or(now_ms);
  }
  return filter;
}

ExportFilter mirror_selection_filter(const MirrorConfig& config) {
  return mirror_selection_filter(config, clock().now_ms());
}

// Looser than the check on a save: a disabled mirror may lack a folder and an id, and list sizes
// are not looked at. The defaults must pass too, since load_mirror_config sends them through here
// when there is no file.
Status<> check_loaded_mirror_config(const MirrorConfig& config) {
  using namespace config_detail;
  const bool id_ok = config.mirror_id.empty() || is_valid_mirror_id(config.mirror_id);
  const bool enabled_ok = !config.enabled || (!config.directory.empty() && is_valid_mirror_id(config.mirror_id));
  const bool image_ok = config.max_image_mib >= kMinImageMib && config.max_image_mib <= kMaxImageMib;
  const bool backfill_ok = !config.backfill_from || backfill_from_representable(*config.backfill_from);
  if (!id_ok || !enabled_ok || !image_ok || !retention_in_bounds(config.trash_retention_days) || !backfill_ok) {
    return code(kInvalidState);
  }
  return ok_status();
}

Status<> check_mirror_config_bounds(const MirrorConfig& config) {
  using namespace config_detail;
  // A folder is required even for a disabled mirror, and save_mirror_config relies on that when it
  // reads the first character of the directory.
  const bool ok = !config.directory.empty() &&
                  config.max_image_mib >= kMinImageMib && config.max_image_mib <= kMaxImageMib &&
                  retention_in_bounds(config.trash_retention_days) &&
                  (!config.backfill_from || backfill_from_representable(*config.backfill_from)) &&
                  !config.kinds.empty() && config.kinds.size() <= kMaxMirrorListEntries &&
                  !config.scopes.empty() && config.scopes.size() <= kMaxMirrorListEntries &&
                  group_ids_in_bounds(config.group_ids);
  if (!ok) return code(kInvalidSettings);
  return ok_status();
}

Status<> check_mirror_selection_filter(const MirrorConfig& config) {
  auto valid = validate_export_filter(mirror_selection_filter(config));
  if (!valid.ok()) return err(valid.error().display());
  return ok_status();
}

Result<MirrorConfig> load_mirror_config(const std::filesystem::path& data_folder) {
  using namespace config_detail;
  const std::string own_source = mirror_source_id(data_folder);
  TOVA_TRY(const auto text, read_limited_file(data_folder / kMirrorConfigFileName, kMaxMirrorRecordFileBytes));
  MirrorConfig config;
  // Set before the file is looked at, so the defaults have a stable fingerprint that a first save
  // can name as its revision.
  config.source = own_source;
  if (text) {
    auto parsed = parse_mirror_config(*text);
    if (!parsed.ok()) return code(kInvalidState);
    // A file of another data folder (a copied database) is not this folder's mirror.
    if (parsed.value().source == own_source) config = std::move(parsed).value();
  }
  TOVA_CHECK(check_loaded_mirror_config(config));
  TOVA_CHECK(check_mirror_selection_filter(config));
  return config;
}

Status<> write_mirror_config_file(const std::filesystem::path& target, const MirrorConfig& config) {
  if (auto kind = node_kind(target); kind.ok()) {
    // Only a regular file may be replaced; a folder or other node at the target is refused.
    if (kind.value() != NodeKind::Missing && kind.value() != NodeKind::Regular) {
      return err(std::string(kMirrorUnsafePath));
    }
  }
  return write_mirror_file_atomically(target, mirror_config_file_text(config), WriteMode::Replace);
}

Result<MirrorConfig> save_mirror_config(const std::filesystem::path& data_folder, MirrorConfig config,
                                        std::string_view expected_revision) {
  using namespace config_detail;
  TOVA_TRY(const MirrorConfig current, load_mirror_config(data_folder));
  // If two panels hold the same revision and the first saves a change, the second gets
  // mirror_settings_changed and cannot overwrite it unseen.
  if (mirror_config_fingerprint(current) != expected_revision) return code(kSettingsChanged);
  TOVA_CHECK(check_mirror_config_bounds(config));

  std::filesystem::path folder;
  // Applies only when the folder text is unchanged and the mirror already has an id; turning the
  // mirror on always resolves the folder again.
  const bool keep_text = !config.enabled && config.directory == current.directory &&
                         is_valid_mirror_id(current.mirror_id);
  if (keep_text) {
    folder = config.directory;  // a disabled mirror may keep a folder that is gone
  } else {
    // A relative text would resolve against whatever the process's working folder is.
    if (config.directory.front() != '/') return code(kDirectoryUnavailable);
    auto canonical = canonical_mirror_path(config.directory);
    if (!canonical.ok()) return code(kDirectoryUnavailable);
    auto kind = node_kind(canonical.value());
    if (!kind.ok() || kind.value() != NodeKind::Folder) return err(std::string(kMirrorUnsafePath));
    folder = std::move(canonical).value();
  }
  // Tested on the resolved path, so a link leading into the data folder does not hide it; kept
  // text goes through the same test.
  if (path_within(folder, data_folder)) return err(std::string(kMirrorUnsafePath));
  config.directory = path_text_lossy(folder);
  config.source = mirror_source_id(data_folder);

  // Compared after the directory was normalized, so another spelling of the same folder keeps the
  // identity. Id, start and source sent by the caller are overwritten here or above.
  if (config.directory == current.directory && config.daily_notes == current.daily_notes &&
      is_valid_mirror_id(current.mirror_id)) {
    config.mirror_id = current.mirror_id;
    config.started_at = current.started_at;
  } else {
    // Another folder or daily-notes setting makes a new mirror: a new id and no start time.
    TOVA_TRY(config.mirror_id, mirror_random_token());
    config.started_at.reset();
  }
  // Set at the first enabling only. A mirror started at 1000, disabled and enabled again on the
  // same folder keeps 1000, so records from the pause are still selected.
  if (config.enabled && !config.started_at) config.started_at = clock().now_ms();

  // Runs once started_at is settled, so the filter is checked with the start time that will be
  // stored.
  TOVA_CHECK(check_mirror_selection_filter(config));
  TOVA_CHECK(write_mirror_config_file(data_folder / kMirrorConfigFileName, config));
  // Returns what was written, with id, start and folder filled in; its fingerprint is the revision
  // the next save must name.
  return config;
}

}  // namespace tova::markdown_mirror
