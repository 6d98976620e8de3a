// The reading side of settings.json: the pinned record, the stamp-keyed file cache, legacy-key
// migration, the image-dedup overlay, the load repair and the privacy runtime state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/poison.h"
#include "core/text_util.h"
#include "core/writer_first_lock.h"
#include "core/json_record.h"
#include "settings/settings.h"
#include "settings/setting_table.h"
#include "settings/internal.h"
#include "storage/config_dir.h"
#include "app_services/ui_language.h"

namespace tova {

namespace {

// Writers first: readers call current_settings in loops, and a save must not wait behind them.
WriterFirstSharedMutex g_pinned_mutex;
std::optional<AppSettings> g_pinned;  // guarded by g_pinned_mutex

// One read of settings.json, kept together with what proves it is still current. It answers a
// later load only when both the path and the stamps match.
struct FileCacheEntry {
  std::filesystem::path path;
  // Covers image-dedup.json as well, because `record` already has that file laid over it; a change
  // to either file must miss the cache.
  SettingsFileStamps stamps;
  AppSettings record;
};
// Held only to copy or replace the entry, not while files are read. current_settings takes it
// while holding g_pinned_mutex, so code under this lock must not take g_pinned_mutex.
std::mutex g_file_cache_mutex;
std::optional<FileCacheEntry> g_file_cache;  // guarded by g_file_cache_mutex

// The privacy settings cache. It starts with the default settings, so that a reader before the
// first load sees what a fresh installation has.
struct PrivacyCacheState {
  PrivacyManagementSettings settings = default_privacy_settings();
  // An empty rule set rather than null, so that readers can dereference it before the first load.
  std::shared_ptr<const CompiledPrivacyRules> rules = std::make_shared<const CompiledPrivacyRules>();
  // Starts at 1 because current_privacy_settings answers 0 for a poisoned lock; the two cases stay
  // distinguishable.
  std::uint64_t generation = 1;
};
PoisonSharedMutex g_privacy_lock;
PrivacyCacheState g_privacy;  // guarded by g_privacy_lock

constexpr std::string_view kSettingsFileName = "settings.json";
constexpr std::string_view kImageDedupFileName = "image-dedup.json";

// A missing file is a successful answer without a stamp, so "absent" can itself be compared and
// cached. Every other failure is an error, which keeps an unreadable path from passing for an
// absent one.
Result<std::optional<FileStamp>> stamp_of(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0) {
    if (errno == ENOENT) return std::optional<FileStamp>{};
    return err(os_error_text(errno));
  }
  FileStamp s;
  s.size = sx.stx_size;
  s.modified_sec = sx.stx_mtime.tv_sec;
  s.modified_nsec = sx.stx_mtime.tv_nsec;
  // statx reports in stx_mask which fields it filled in. Without the birth-time bit `created`
  // stays empty instead of taking a meaningless value into the comparison.
  if (sx.stx_mask & STATX_BTIME)
    s.created = std::pair<std::int64_t, std::int64_t>(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return std::optional<FileStamp>{s};
}

// The whole file as UTF-8 text; errors read "<path> — <os error>".
// A file larger than any settings record the program writes is refused without being read whole.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  // Puts the path in front of each failure. With the 4 << 20 limit, an oversized file reads
  // "<path> — file is larger than 4194304 bytes".
  auto fail = [&](const std::string& what) { return err(path.string() + " — " + what); };
  auto text = read_file_bounded(path, kMaxSettingsFileBytes, false);
  if (!text) {
    if (text.error().kind == FileReadError::Kind::TooLarge)
      return fail(fmt::format("file is larger than {} bytes", kMaxSettingsFileBytes));
    return fail(os_error_text(text.error().os_code));
  }
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return std::move(text).value();
}

// Wraps a decoding message as a parse error of category Data, so that a well-formed file with a
// wrong value goes through settings_file_error_message just like a syntax error.
json::ParseError value_error(std::string message) {
  json::ParseError e;
  e.category = json::ParseError::Category::Data;
  e.message = std::move(message);
  return e;
}

namespace rules = setting_rules;

// The rows whose stored number is moved into its range before the file is decoded.
void clamp_stored_number(json::Object& o, std::string_view key, const rules::Range& rule) {
  if (!rule.clamped_before_decode) return;
  json::Value* v = o.find(key);
  if (!v || !v->is_uint()) return;
  if (v->as_uint() < rule.min) *v = json::Value(rule.min);
  else if (v->as_uint() > rule.max) *v = json::Value(rule.max);
}
// Takes the rows whose rule is not a Range, so the table expansion below compiles for every row
// without testing the rule kind.
template <typename Rule>
void clamp_stored_number(json::Object&, std::string_view, const Rule&) {}

void clamp_stored_numbers(json::Object& o) {
  using namespace setting_rules;
// Expands to one call per table row; #key turns the member name into the JSON key, so a row added
// to the table is covered without a change here.
#define TOVA_SETTING(key, type, fresh, missing, group, rule) clamp_stored_number(o, #key, rule);
#include "settings/setting_table.inc"
#undef TOVA_SETTING
}

// Rewrites the legacy keys of an older settings.json inside the parsed object.
void migrate_legacy_keys(json::Object& o) {
  // Only an absent switch is derived: a proxy address that is more than white space turns it on. A
  // switch already stored is kept, whatever the address.
  if (!o.contains("privacy_model_proxy_enabled")) {
    const json::Value* url = o.find("privacy_model_proxy_url");
    bool enabled = url && url->is_string() && !trim_white_space(url->as_string()).empty();
    o.set("privacy_model_proxy_enabled", enabled);
  }
  if (!o.contains("text_paste_image_size_limit_enabled")) {
    const json::Value* mb = o.find("text_paste_max_image_mb");
    // A stored 25 turns the limit on; 0, 10, a missing key or a value that is not an unsigned
    // number leaves it off.
    bool enabled = mb && mb->is_uint() && mb->as_uint() != 0 && mb->as_uint() != 10;
    o.set("text_paste_image_size_limit_enabled", enabled);
  }
  // Runs after the size-limit switch is derived, so that the derivation sees the number as it was
  // stored and not a clamped one.
  clamp_stored_numbers(o);
  o.erase("notify_clipboard_collection");
  o.erase("notify_copy");

  bool legacy_sound_enabled = false;
  if (const json::Value* v = o.find("clipboard_collection_sound_enabled")) {
    legacy_sound_enabled = v->is_bool() && v->as_bool();
    o.erase("clipboard_collection_sound_enabled");
  }
  std::optional<json::Value> legacy_sound;
  if (const json::Value* v = o.find("clipboard_collection_sound")) {
    // Copied before the erase, since `v` points into the object and must not be used afterwards.
    legacy_sound = *v;
    o.erase("clipboard_collection_sound");
  }

  const json::Value* system = o.find("notification_system_enabled");
  bool system_enabled = system && system->is_bool() ? system->as_bool() : true;

  bool sound_enabled = legacy_sound_enabled;
  // The current key wins over the legacy one by being present, even with a wrong type: a
  // non-boolean here gives false, not the legacy value.
  if (const json::Value* v = o.find("notification_sound_enabled"))
    sound_enabled = v->is_bool() && v->as_bool();

  std::optional<json::Value> sound_value;
  if (const json::Value* v = o.find("notification_sound"))
    sound_value = *v;
  else
    sound_value = legacy_sound;
  // An unknown or non-string notification_sound ends as "pluck"; the legacy sound is consulted
  // only when the current key is absent.
  std::string sound = "pluck";
  if (sound_value && sound_value->is_string() && is_known_sound_name(sound_value->as_string()))
    sound = sound_value->as_string();

  // Written back unconditionally, so the decoder finds all three notification keys present and
  // with the right type.
  o.set("notification_system_enabled", system_enabled);
  o.set("notification_sound_enabled", sound_enabled);
  o.set("notification_sound", sound);
}

// image-dedup.json: the two dedup keys, kept in a file of their own that overrides settings.json.
// Both are required and the mode must be one this version knows; a repeated key is already
// refused when the text is parsed.
struct ImageDedupFile {
  bool screenshot_dedup_enabled = false;
  std::string image_dedup_mode;
};

const json::Record<ImageDedupFile>& describe(json::Tag<ImageDedupFile>) {
  static const auto& r = json::describe_record<ImageDedupFile>("ImageDedupFile", [](auto& r) {
    r.field("screenshot_dedup_enabled", &ImageDedupFile::screenshot_dedup_enabled).required();
    r.field("image_dedup_mode", &ImageDedupFile::image_dedup_mode)
        .required()
        .read_with([](const json::Value& v, std::string& out) -> Status<> {
          TOVA_CHECK(json::Codec<std::string>::read(v, out));
          if (out != "sha256" && out != "pixels")
            return err(json::unknown_variant(out, {"sha256", "pixels"}));
          return ok_status();
        });
  });
  return r;
}

// Replaces `value` unless `valid`, and raises `changed` without ever lowering it, so one flag
// collects the result of a whole run of repairs.
template <typename T>
void repair(bool& changed, T& value, bool valid, T replacement) {
  if (!valid) {
    value = std::move(replacement);
    changed = true;
  }
}

// A row's rule on load: a stored value the rule refuses becomes the fresh value.
template <typename M>
  requires std::is_unsigned_v<M>
void repair_by_rule(bool& changed, M& value, const M& fresh, const rules::Range& rule) {
  // Outside the range the fresh value is used, not the nearer end: with 1 to 100 and a fresh value
  // of 20, a stored 500 becomes 20. Clamped rows are passed over because their numbers are handled
  // before decoding.
  if (!rule.clamped_before_decode) repair(changed, value, value >= rule.min && value <= rule.max, fresh);
}
void repair_by_rule(bool& changed, std::string& value, const std::string& fresh, const rules::Words& rule) {
  repair(changed, value, rules::is_listed(rule.words, value), fresh);
}
// Rules that match neither overload above change nothing on load.
template <typename M, typename Rule>
void repair_by_rule(bool&, M&, const M&, const Rule&) {}

// The load repair; true when a value was replaced.
bool normalize_loaded_settings(AppSettings& s) {
  bool changed = false;
  const auto& order = s.text_paste_detection_order;
  // Accepts exactly the two orders of "text" and "image"; a missing, repeated or unknown entry
  // resets the list.
  bool order_ok = order == std::vector<std::string>{"text", "image"} ||
                  order == std::vector<std::string>{"image", "text"};
  repair(changed, s.text_paste_detection_order, order_ok, default_text_paste_detection_order());
  // Must come before the next comparison: the local profile has no Markdown shortcut, so an
  // earlier default that carries one equals the Ctrl+Alt profile only once this field is empty.
  repair(changed, s.local_screenshot_output_shortcuts.ocr_markdown,
         s.local_screenshot_output_shortcuts.ocr_markdown.empty(), std::string());
  // Only a profile equal to the earlier Ctrl+Alt default in every field moves to Super+Alt. One
  // shortcut changed by the user makes it differ, and the whole profile is kept.
  repair(changed, s.local_screenshot_output_shortcuts,
         s.local_screenshot_output_shortcuts != default_screenshot_output_shortcuts(false, false),
         default_screenshot_output_shortcuts(true, false));
  repair(changed, s.ollama_screenshot_output_shortcuts,
         s.ollama_screenshot_output_shortcuts != default_screenshot_output_shortcuts(false, true),
         default_screenshot_output_shortcuts(true, true));
  {
    using namespace setting_rules;
    // Built once, as the source of the replacement value for every row.
    const AppSettings fresh_record = default_settings();
#define TOVA_SETTING(key, type, fresh, missing, group, rule) \
  repair_by_rule(changed, s.key, fresh_record.key, rule);
#include "settings/setting_table.inc"
#undef TOVA_SETTING
  }
  if (normalize_privacy_settings_on_load(s.privacy_management)) changed = true;
  return changed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<SettingsFileStamps> settings_file_stamp(const std::filesystem::path& settings_path) {
  // image-dedup.json is looked for beside the given settings.json, the same place
  // read_settings_with_migration reads it from.
  SettingsFileStamps out;
  TOVA_TRY(out.settings, stamp_of(settings_path));
  TOVA_TRY(out.image_dedup, stamp_of(settings_path.parent_path() / kImageDedupFileName));
  return out;
}

Status<> apply_image_dedup_file(const std::filesystem::path& path, AppSettings& settings) {
  struct stat st {};
  // Only a file that does not exist means "no overlay"; after any other stat failure the read
  // below is still attempted.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return ok_status();
  TOVA_TRY(std::string text, read_text_file(path));
  auto parsed = json::parse(text, {json::DuplicateKeys::Refuse});
  if (!parsed) return err(settings_file_error_message(path, settings.language, parsed.error()));
  auto dedup = json::decode<ImageDedupFile>(parsed.value());
  if (!dedup)
    return err(settings_file_error_message(path, settings.language,
                                           value_error(std::move(dedup).error())));
  // Assigned only after the whole file has decoded, so a refused file leaves `settings` untouched.
  settings.screenshot_dedup_enabled = dedup->screenshot_dedup_enabled;
  settings.image_dedup_mode = std::move(dedup->image_dedup_mode);
  return ok_status();
}

// The order matters: legacy keys are rewritten before decoding, because the decoder skips names it
// does not know, and the overlay comes before the repair, so that the repair sees the values that
// will be used and a write-back stores them.
Result<AppSettings> read_settings_with_migration(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Without a settings.json the defaults are returned and nothing is written, but
    // image-dedup.json still applies to them.
    AppSettings s = default_settings();
    TOVA_CHECK(apply_image_dedup_file(path.parent_path() / kImageDedupFileName, s));
    return s;
  }
  TOVA_TRY(std::string text, read_text_file(path));

  auto parsed = json::parse(text);
  // The language is detected from the path because no record has been decoded yet to take it from.
  if (!parsed) return err(settings_file_error_message(path, detect_ui_language(path), parsed.error()));
  json::Value value = std::move(parsed).value();
  // A positional record is an array without key names, so it goes straight to decoding.
  if (value.is_object()) migrate_legacy_keys(value.as_object());

  auto decoded = decode_settings_record(value);
  if (!decoded)
    return err(settings_file_error_message(path, detect_ui_language(path),
                                           value_error(std::move(decoded).error())));
  AppSettings s = std::move(decoded).value();

  TOVA_CHECK(apply_image_dedup_file(path.parent_path() / kImageDedupFileName, s));

  if (normalize_loaded_settings(s)) {
    // The repaired record is used even when it cannot be written back; the repair then repeats
    // on the next full read.
    (void)serialize_settings_pretty(path, s);
  }
  return s;
}

// Stamps both files, answers from the cache on a match, and otherwise reads them with no cache
// lock held. Concurrent misses may each read the files.
Result<AppSettings> load_settings_file() {
  const std::filesystem::path path = resolve_config_dir() / kSettingsFileName;
  TOVA_TRY(SettingsFileStamps before, settings_file_stamp(path));
  {
    std::lock_guard lock(g_file_cache_mutex);
    // The path is compared too, since the configuration directory is resolved anew on each call.
    if (g_file_cache && g_file_cache->path == path && g_file_cache->stamps == before)
      return g_file_cache->record;
  }
  TOVA_TRY(AppSettings record, read_settings_with_migration(path));
  TOVA_TRY(SettingsFileStamps after, settings_file_stamp(path));
  // Cached only if neither file changed during the read; otherwise an old record could be stored
  // under a new stamp. A repair that rewrites settings.json also changes the stamp, so that read
  // goes uncached and a later one fills the cache.
  if (after == before) {
    std::lock_guard lock(g_file_cache_mutex);
    g_file_cache = FileCacheEntry{path, after, record};
  }
  return record;
}

void clear_settings_file_cache() {
  std::lock_guard lock(g_file_cache_mutex);
  g_file_cache.reset();
}

Result<AppSettings> current_settings() {
  AppSettings record;
  {
    // Held across the file read as well, so a thread that wants to pin a record waits until this
    // load is done.
    std::shared_lock lock(g_pinned_mutex);
    if (g_pinned) {
      record = *g_pinned;
    } else {
      TOVA_TRY(record, load_settings_file());
    }
  }
  // Runs after the pinned lock is released. A failed load returns before this point and leaves the
  // privacy state as it was.
  update_settings_cache(record);
  return record;
}

void update_settings_cache(const AppSettings& settings) {
  const PrivacyManagementSettings& p = settings.privacy_management;
  // Compiled before the lock is taken, so readers do not wait for it; the result is dropped when
  // the settings turn out equal.
  auto rules = compile_privacy_rules(p.custom_regex_rules, p.builtin_regex_overrides);
  bool stop_worker = false;
  {
    // A poisoned cache stays as it is: its readers already answer with the defaults or fail.
    if (g_privacy_lock.poisoned()) return;
    std::unique_lock lock(g_privacy_lock);
    // Any change can matter to a running check (categories, rules, the switch), and the worker is
    // cheap to start again compared with answering under settings the user has left.
    if (!(g_privacy.settings == p)) {
      stop_worker = true;
      g_privacy.settings = p;
      g_privacy.rules = std::move(rules);
      // Stops at the maximum instead of wrapping to 0, the value that stands for a poisoned lock.
      if (g_privacy.generation != std::numeric_limits<std::uint64_t>::max()) ++g_privacy.generation;
    }
  }
  // The hook runs after the privacy lock is released, so a slow stop does not block readers and
  // the hook may read the cache itself.
  if (stop_worker) {
    if (auto stop = settings_detail::hooks().stop_privacy_worker) stop();
  }
}

CurrentPrivacySettings current_privacy_settings() {
  if (g_privacy_lock.poisoned()) return {default_privacy_settings(), 0};
  std::shared_lock lock(g_privacy_lock);
  return {g_privacy.settings, g_privacy.generation};
}

PrivacySettingsSnapshot privacy_settings_snapshot() {
  if (g_privacy_lock.poisoned()) return {default_privacy_settings(), std::make_shared<const CompiledPrivacyRules>()};
  std::shared_lock lock(g_privacy_lock);
  // Copying the shared pointer keeps these rules alive for the caller even after an update
  // publishes new ones.
  return {g_privacy.settings, g_privacy.rules};
}

std::uint64_t privacy_settings_generation() { return current_privacy_settings().generation; }

Result<PrivacySettingsReadGuard> read_privacy_settings_cache() {
  if (g_privacy_lock.poisoned()) return err("隐私设置缓存锁已损坏");
  // The shared lock is taken by hand and handed to the guard, whose destructor releases it;
  // nothing that can return early may come between the two.
  g_privacy_lock.lock_shared();
  return PrivacySettingsReadGuard(true);
}

// Ownership moves with the guard: the source is left with false, so the lock is released once.
PrivacySettingsReadGuard::PrivacySettingsReadGuard(PrivacySettingsReadGuard&& other) noexcept
    : owns_(std::exchange(other.owns_, false)) {}
PrivacySettingsReadGuard::~PrivacySettingsReadGuard() {
  if (owns_) g_privacy_lock.unlock_shared();
}
// These accessors return the shared state itself, not copies. A reference is valid only while the
// guard that holds the lock lives; copy what must outlast it.
const PrivacyManagementSettings& PrivacySettingsReadGuard::settings() const { return g_privacy.settings; }
const std::shared_ptr<const CompiledPrivacyRules>& PrivacySettingsReadGuard::rules() const { return g_privacy.rules; }
std::uint64_t PrivacySettingsReadGuard::generation() const { return g_privacy.generation; }

// ---------------------------------------------------------------------------------------------
// The pinned record

PinnedSettingsWriteLock::PinnedSettingsWriteLock() { g_pinned_mutex.lock(); }
PinnedSettingsWriteLock::~PinnedSettingsWriteLock() { g_pinned_mutex.unlock(); }
// The reference points at the shared record, so it must not be used after this lock object is
// gone.
const std::optional<AppSettings>& PinnedSettingsWriteLock::pinned() const { return g_pinned; }
void PinnedSettingsWriteLock::pin(AppSettings settings) { g_pinned = std::move(settings); }
void PinnedSettingsWriteLock::clear() { g_pinned.reset(); }

void pin_settings(AppSettings settings) {
  PinnedSettingsWriteLock lock;
  lock.pin(std::move(settings));
}

// From here on current_settings goes back to settings.json and its cache.
void clear_pinned_settings() {
  PinnedSettingsWriteLock lock;
  lock.clear();
}

bool has_pinned_settings() {
  // The answer can be outdated as soon as the lock is released; to decide and act in one step,
  // hold a PinnedSettingsWriteLock and look at pinned().
  std::shared_lock lock(g_pinned_mutex);
  return g_pinned.has_value();
}

}  // namespace tova
