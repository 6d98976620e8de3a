// The onboarding state: whether the first-run introduction is finished, whether tips are shown,
// the roles picked, the tips dismissed and the copies counted towards the copy tip. It lives in
// two files of the configuration folder: "onboarding.json" holds the record with the tips this
// version knows, "onboarding-tips.json" the other dismissed tips, which a later version may know
// and this one carries through unchanged. Reading merges the two, writing splits the record
// again. Nothing is cached: every command reads both files afresh, under the locks its caller
// holds (these functions take none).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova {

inline constexpr std::string_view kOnboardingFileName = "onboarding.json";
inline constexpr std::string_view kOnboardingTipsFileName = "onboarding-tips.json";

// The tips this version shows; any other dismissed id is a later tip.
inline constexpr std::array<std::string_view, 3> KNOWN_TIP_IDS = {"organize", "devices", "copy"};
inline constexpr std::array<std::string_view, 4> ONBOARDING_ROLES = {"office", "writer", "developer", "research"};

// The one failure text of validation, whatever rule failed.
inline constexpr std::string_view kOnboardingInvalid = "onboarding_invalid";

// The onboarding record. Keys in this order in every JSON text: "completed", "roles",
// "tipsEnabled", "dismissedTips", "copyCount". Read strictly (the file and the save argument
// alike): all five keys required, no other key, no key twice, or an array of the five values;
// booleans, lists of strings, and copyCount an integer 0–255.
struct Preferences {
  bool completed = false;
  std::vector<std::string> roles;
  bool tips_enabled = true;
  std::vector<std::string> dismissed_tips;
  std::uint8_t copy_count = 0;

  bool operator==(const Preferences&) const = default;
};
const json::Record<Preferences>& describe(json::Tag<Preferences>);

// The record of "onboarding-tips.json": the later tips under "shown" (missing: none); other keys
// are skipped whatever they hold, "shown" twice is refused; or an array holding the list alone.
struct LaterTips {
  std::vector<std::string> shown;
};
const json::Record<LaterTips>& describe(json::Tag<LaterTips>);

// Every onboarding command's answer: {"preferences": {...}, "revision": "<64 hex digits>"}.
struct OnboardingSnapshot {
  Preferences preferences;
  std::string revision;
};
const json::Record<OnboardingSnapshot>& describe(json::Tag<OnboardingSnapshot>);

// The record while "onboarding.json" does not exist: completed is the opposite of the settings'
// onboarding_pending, tips on, nothing else set.
Preferences default_onboarding_preferences(bool onboarding_pending);

// At most four distinct roles of ONBOARDING_ROLES; dismissed ids of 1–32 bytes of a–z, 0–9 and
// "_", no two equal, at most 32 of them later tips; copyCount at most 3. Fails with
// "onboarding_invalid".
Status<> validate_onboarding_preferences(const Preferences& record);

struct SplitTips {
  std::vector<std::string> known;
  std::vector<std::string> later;
};
// The ids of KNOWN_TIP_IDS and the others, each in input order.
SplitTips split_known_tips(const std::vector<std::string>& tips);

// The record with its dismissed tips reordered as the files give them back: known tips first,
// then later tips, each group in its own order.
Preferences with_known_tips_first(Preferences record);

// The texts as written: pretty JSON, two spaces per level, "[]" for an empty list, no final line
// feed. The first writes the record as given (the caller passes only its known tips).
std::string onboarding_file_text(const Preferences& record);
std::string onboarding_tips_file_text(const LaterTips& tips);

// The files' readers: the JSON reader's message followed by " at line L column C" on failure.
// They check the form only; read_onboarding_files applies the rules on values.
Result<Preferences> parse_onboarding_text(std::string_view text);
Result<LaterTips> parse_onboarding_tips_text(std::string_view text);

std::filesystem::path onboarding_file_path(const std::filesystem::path& config_dir);

// SHA-256 of the compact JSON of [path, record], as 64 lower-case hex digits; it moves with any
// field, the order of either list and the configuration folder. A path that is not UTF-8 cannot
// be written as a JSON string and fails.
Result<std::string> onboarding_revision(const std::filesystem::path& onboarding_path, const Preferences& record);
Result<OnboardingSnapshot> onboarding_snapshot(const std::filesystem::path& onboarding_path, Preferences record);

// Both files of `config_dir` merged: the later tips of "onboarding-tips.json" appended, in order,
// to the dismissed tips unless already there. A missing "onboarding.json" gives the default
// record, a missing tips file no later tips; any other read failure is the system's text, a
// malformed file the reader's message with line and column, a record breaking the rules (or
// "onboarding.json" holding a later tip) "onboarding_invalid". A damaged file is never taken for
// a missing one.
Result<Preferences> read_onboarding_files(const std::filesystem::path& config_dir, bool onboarding_pending);

// Writes `record` split in two: "onboarding-tips.json" first, only when its later tips differ
// from those of `previous_tips` (the dismissed tips as read at the start of the command), then
// "onboarding.json" with the known tips alone, each by an atomic replace. A failure is the
// system's text; a failing "onboarding.json" leaves an already replaced tips file replaced, and
// the next read merges it with the unchanged record.
Status<> write_onboarding_files(const std::filesystem::path& config_dir, const std::vector<std::string>& previous_tips,
                                const Preferences& record);

}  // namespace tova
