/*
 * Keeps the onboarding preferences in two JSON files of the configuration folder: the main one
 * holds the dismissed tips found in KNOWN_TIP_IDS, the other the ids outside that list.
 * read_onboarding_files checks both and merges them into one Preferences, and
 * write_onboarding_files splits the list again. A snapshot pairs the record with a SHA-256
 * revision of the file's path and the record's content. Reading validates but writing does not, so
 * a record must pass validate_onboarding_preferences before it is written.
 */
#include "app_services/onboarding.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <utility>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "core/text_util.h"

namespace tova {

namespace {

constexpr std::size_t kMaxTipIdBytes = 32;
constexpr std::size_t kMaxLaterTips = 32;
constexpr std::size_t kMaxRoles = 4;
constexpr std::uint8_t kMaxCopyCount = 3;

Err<std::string> onboarding_invalid() { return err(std::string(kOnboardingInvalid)); }

bool is_known_tip(std::string_view id) {
  return std::find(KNOWN_TIP_IDS.begin(), KNOWN_TIP_IDS.end(), id) != KNOWN_TIP_IDS.end();
}

bool is_role(std::string_view role) {
  return std::find(ONBOARDING_ROLES.begin(), ONBOARDING_ROLES.end(), role) != ONBOARDING_ROLES.end();
}

// The allowed characters are ASCII, so the byte limit is also a character limit: "dark_mode2"
// passes, "Dark-mode" and an empty id do not.
bool is_tip_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxTipIdBytes) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool all_distinct(const std::vector<std::string>& list) {
  std::set<std::string_view> seen;
  for (const auto& item : list)
    if (!seen.insert(item).second) return false;
  return true;
}

// The rules "onboarding-tips.json" must keep: at most 32 well-formed ids, no two equal.
bool later_tips_in_bounds(const std::vector<std::string>& shown) {
  return shown.size() <= kMaxLaterTips && std::all_of(shown.begin(), shown.end(), is_tip_id) && all_distinct(shown);
}

// The whole file as UTF-8 text; none when it does not exist.
Result<std::optional<std::string>> read_text_if_present(const std::filesystem::path& path) {
  auto bytes = read_file_bounded(path, SIZE_MAX, false);
  if (!bytes) {
    const FileReadError& e = bytes.error();
    // Only a missing file counts as absent. Any other failure, such as EACCES, is returned as an
    // error, so an unreadable file is not taken for a first start and answered with defaults.
    if (e.kind == FileReadError::Kind::Os && e.os_code == ENOENT) return std::optional<std::string>{};
    return err(os_error_text(e.kind == FileReadError::Kind::Os ? e.os_code : EIO));
  }
  if (!is_valid_utf8(*bytes)) return err(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>{std::move(bytes).value()};
}

Status<> write_text(const std::filesystem::path& path, std::string_view text, std::string_view name) {
  // Ordinary user files: readable as the umask allows.
  AtomicWriteMode mode;
  mode.file_mode = 0666;
  return atomic_write_file(path, text, name, mode);
}

}  // namespace

const json::Record<Preferences>& describe(json::Tag<Preferences>) {
  using T = Preferences;
  static const auto& r = json::describe_record<T>("Preferences", [](auto& r) {
    r.field("completed", &T::completed).required();
    r.field("roles", &T::roles).required();
    r.field("tipsEnabled", &T::tips_enabled).required();
    r.field("dismissedTips", &T::dismissed_tips).required();
    r.field("copyCount", &T::copy_count).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(true);
  });
  return r;
}

const json::Record<LaterTips>& describe(json::Tag<LaterTips>) {
  using T = LaterTips;
  static const auto& r = json::describe_record<T>("LaterTips", [](auto& r) {
    // Not required, so an object without "shown" still decodes. Unknown keys are skipped here too,
    // whereas Preferences refuses them.
    r.field("shown", &T::shown);
    r.unknown_keys(json::UnknownKeys::Skip);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(true);
  });
  return r;
}

const json::Record<OnboardingSnapshot>& describe(json::Tag<OnboardingSnapshot>) {
  using T = OnboardingSnapshot;
  static const auto& r = json::describe_record<T>("OnboardingSnapshot", [](auto& r) {
    r.field("preferences", &T::preferences).required();
    r.field("revision", &T::revision).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

Preferences default_onboarding_preferences(bool onboarding_pending) {
  Preferences record;
  record.completed = !onboarding_pending;
  return record;
}

Status<> validate_onboarding_preferences(const Preferences& record) {
  if (record.roles.size() > kMaxRoles || !std::all_of(record.roles.begin(), record.roles.end(), is_role) ||
      !all_distinct(record.roles))
    return onboarding_invalid();
  const auto& tips = record.dismissed_tips;
  if (!std::all_of(tips.begin(), tips.end(), is_tip_id) || !all_distinct(tips)) return onboarding_invalid();
  // Ids outside KNOWN_TIP_IDS are legal here but limited to 32, the number the second file may
  // hold; known ids do not count towards it. A record with 5 known and 32 other ids passes, one
  // with 33 others fails.
  if (std::count_if(tips.begin(), tips.end(), [](const std::string& id) { return !is_known_tip(id); }) >
      static_cast<std::ptrdiff_t>(kMaxLaterTips))
    return onboarding_invalid();
  if (record.copy_count > kMaxCopyCount) return onboarding_invalid();
  return ok_status();
}

SplitTips split_known_tips(const std::vector<std::string>& tips) {
  SplitTips split;
  // Both lists keep the order of the input, on which the comparison in write_onboarding_files
  // depends.
  for (const auto& id : tips) (is_known_tip(id) ? split.known : split.later).push_back(id);
  return split;
}

// Gives the order that a write followed by a read produces: [x, known, y] becomes [known, x, y].
// The revision hashes the list in order, so a record needs this form for its revision to match the
// one after reading back.
Preferences with_known_tips_first(Preferences record) {
  SplitTips split = split_known_tips(record.dismissed_tips);
  record.dismissed_tips = std::move(split.known);
  record.dismissed_tips.insert(record.dismissed_tips.end(), std::make_move_iterator(split.later.begin()),
                               std::make_move_iterator(split.later.end()));
  return record;
}

std::string onboarding_file_text(const Preferences& record) { return json::to_pretty(json::encode(record)); }

std::string onboarding_tips_file_text(const LaterTips& tips) { return json::to_pretty(json::encode(tips)); }

Result<Preferences> parse_onboarding_text(std::string_view text) {
  auto read = json::decode_located<Preferences>(text);
  if (!read) return err(read.error().to_string());
  return std::move(read).value();
}

Result<LaterTips> parse_onboarding_tips_text(std::string_view text) {
  auto read = json::decode_located<LaterTips>(text);
  if (!read) return err(read.error().to_string());
  return std::move(read).value();
}

std::filesystem::path onboarding_file_path(const std::filesystem::path& config_dir) {
  return config_dir / kOnboardingFileName;
}

Result<std::string> onboarding_revision(const std::filesystem::path& onboarding_path, const Preferences& record) {
  const std::string& path = onboarding_path.native();
  // The JSON writer would put U+FFFD for broken bytes, and two folders could share a revision.
  if (!is_valid_utf8(path)) return err("onboarding folder path is not valid UTF-8: " + lossy_utf8(path));
  // The hashed text is a JSON array of path and record. Quoting keeps the border between the two
  // unambiguous, and the path gives equal records in different folders different revisions.
  std::string text = "[";
  json::append_quoted(text, path);
  text += ",";
  json::encode_into(text, record);
  text += "]";
  return sha256_hex_of(text);
}

Result<OnboardingSnapshot> onboarding_snapshot(const std::filesystem::path& onboarding_path, Preferences record) {
  // Must come before the return, which moves record away.
  TOVA_TRY(std::string revision, onboarding_revision(onboarding_path, record));
  return OnboardingSnapshot{std::move(record), std::move(revision)};
}

Result<Preferences> read_onboarding_files(const std::filesystem::path& config_dir, bool onboarding_pending) {
  TOVA_TRY(const std::optional<std::string> text, read_text_if_present(onboarding_file_path(config_dir)));
  Preferences record = default_onboarding_preferences(onboarding_pending);
  if (text) {
    TOVA_TRY(record, parse_onboarding_text(*text));
  }
  TOVA_CHECK(validate_onboarding_preferences(record));
  // An id outside the known list makes the main file invalid rather than being carried over; such
  // ids belong in the second file.
  if (!std::all_of(record.dismissed_tips.begin(), record.dismissed_tips.end(), is_known_tip)) return onboarding_invalid();

  TOVA_TRY(const std::optional<std::string> tips_text, read_text_if_present(config_dir / kOnboardingTipsFileName));
  if (!tips_text) return record;
  TOVA_TRY(const LaterTips later, parse_onboarding_tips_text(*tips_text));
  if (!later_tips_in_bounds(later.shown)) return onboarding_invalid();
  for (const auto& id : later.shown) {
    // An id in the second file may meanwhile have joined KNOWN_TIP_IDS and so be written to the
    // main file as well, while the second stays as it is. Skipping it here keeps the list
    // distinct.
    if (std::find(record.dismissed_tips.begin(), record.dismissed_tips.end(), id) == record.dismissed_tips.end())
      record.dismissed_tips.push_back(id);
  }
  return record;
}

Status<> write_onboarding_files(const std::filesystem::path& config_dir, const std::vector<std::string>& previous_tips,
                                const Preferences& record) {
  SplitTips split = split_known_tips(record.dismissed_tips);
  // The second file is written only when its ids or their order change, which includes a list that
  // became empty. previous_tips must match what the files hold, or a needed write is skipped. A
  // failure here returns before the main file is touched.
  if (split.later != split_known_tips(previous_tips).later) {
    TOVA_CHECK(write_text(config_dir / kOnboardingTipsFileName, onboarding_tips_file_text(LaterTips{split.later}),
                          kOnboardingTipsFileName));
  }
  // read_onboarding_files refuses a main file with other ids, so they are taken out before the
  // write.
  Preferences known_only = record;
  known_only.dismissed_tips = std::move(split.known);
  return write_text(onboarding_file_path(config_dir), onboarding_file_text(known_only), kOnboardingFileName);
}

}  // namespace tova
