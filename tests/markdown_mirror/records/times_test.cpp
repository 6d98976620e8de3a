/*
 * Checks how an instant in milliseconds becomes a local time, a day, a label, a file path, a
 * fingerprint and finally the link targets of related records. The local zone comes from the TZ
 * variable, which the whole process shares, so tests whose result depends on it hold a
 * TimeZoneGuard while they convert. An instant outside the calendar range gives
 * "mirror_invalid_date" at each of these stages where the date is needed. A redacted record's
 * label, or a path already known from a Markdown file, does without the date.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>

#include "markdown_mirror/records.h"
#include "records/content_browser/labels.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::markdown_mirror {
namespace {

// Sets TZ for one scope; the C library reads it again on the way in and after it is restored.
class TimeZoneGuard {
 public:
  // The variable has to be in place before tzset() runs; the body is executed after env_ is
  // initialised, which gives that order.
  explicit TimeZoneGuard(const char* zone) : env_(std::make_unique<::tova::testing::ScopedEnvVar>("TZ", std::string(zone))) {
    ::tzset();
  }
  ~TimeZoneGuard() {
    // Ends the override by hand. Left to the member's own destructor, it would end after this
    // body, and tzset() would have read the temporary zone once more.
    env_.reset();
    ::tzset();
  }

 private:
  std::unique_ptr<::tova::testing::ScopedEnvVar> env_;
};

constexpr std::int64_t kMar14 = 1741910400000;  // 2025-03-14T00:00:00Z
constexpr std::int64_t kBerlinSpring = 1743296400000;  // 2025-03-30T01:00:00Z, clocks go 02:00 -> 03:00
constexpr std::int64_t kBerlinAutumn = 1761440400000;  // 2025-10-26T01:00:00Z, clocks go 03:00 -> 02:00
// Both limits are inclusive: the tests expect these instants to convert and those one millisecond
// further out to be refused.
constexpr std::int64_t kLastRepresentable = 8210298412799999;  // 262143-12-31T23:59:59.999Z
constexpr std::int64_t kFirstRepresentable = -8334632851200000;  // -262144-01-01T00:00:00Z

// One instant in one zone with its expected parts. `offset` is in seconds, positive east of UTC;
// `millis` is the part within the second and stays between 0 and 999 even for negative instants.
struct LocalCase {
  const char* zone;
  std::int64_t ms;
  const char* rfc3339;
  std::int32_t offset;
  std::int32_t millis;
};

TEST(MirrorLocalTime, ConvertsFromTheUtcInstantAcrossChangesAndBeforeTheEpoch) {
  // Before the epoch, seconds round down and not towards zero: -1 is second -1 plus 999 ms, and
  // -1001 is second -2 plus 999 ms. The text shows a fraction only when it is not zero, and a year
  // beyond four digits carries a sign.
  const LocalCase cases[] = {
      {"UTC", -1, "1969-12-31T23:59:59.999+00:00", 0, 999},
      {"UTC", -1000, "1969-12-31T23:59:59+00:00", 0, 0},
      {"UTC", -1001, "1969-12-31T23:59:58.999+00:00", 0, 999},
      {"America/New_York", -1, "1969-12-31T18:59:59.999-05:00", -18000, 999},
      {"Asia/Kolkata", kMar14 + 5, "2025-03-14T05:30:00.005+05:30", 19800, 5},
      // The last second before the spring change, and the first after it.
      {"Europe/Berlin", kBerlinSpring - 1, "2025-03-30T01:59:59.999+01:00", 3600, 999},
      {"Europe/Berlin", kBerlinSpring, "2025-03-30T03:00:00+02:00", 7200, 0},
      // The repeated autumn hour: the same local clock, told apart by the offset.
      {"Europe/Berlin", kBerlinAutumn - 1800000, "2025-10-26T02:30:00+02:00", 7200, 0},
      {"Europe/Berlin", kBerlinAutumn + 1800000, "2025-10-26T02:30:00+01:00", 3600, 0},
      {"UTC", kLastRepresentable, "+262143-12-31T23:59:59.999+00:00", 0, 999},
      {"UTC", kFirstRepresentable, "-262144-01-01T00:00:00+00:00", 0, 0},
  };
  for (const auto& c : cases) {
    // Made anew for each case and destroyed at the end of the loop body, so no case inherits the
    // zone of the one before.
    TimeZoneGuard zone(c.zone);
    auto local = mirror_local_time(c.ms);
    ASSERT_TRUE(local.ok()) << c.zone << " " << c.ms;
    EXPECT_EQ(format_rfc3339_local(*local), c.rfc3339) << c.zone << " " << c.ms;
    EXPECT_EQ(local->utc_offset_s, c.offset) << c.zone << " " << c.ms;
    EXPECT_EQ(local->millis, c.millis) << c.zone << " " << c.ms;
    // The two parts must add up to the input again, whatever the zone: for -1001 that is -2 * 1000
    // + 999. The offset must not leak into `seconds`.
    EXPECT_EQ(local->seconds * 1000 + local->millis, c.ms);
  }
}

TEST(MirrorLocalTime, RefusesDatesOutsideTheCalendar) {
  TimeZoneGuard zone("UTC");
  // One step past each limit, then the extremes of the type, where arithmetic done ahead of a
  // range check could overflow.
  for (std::int64_t ms : {kLastRepresentable + 1, kFirstRepresentable - 1, INT64_MAX, INT64_MIN}) {
    auto local = mirror_local_time(ms);
    ASSERT_FALSE(local.ok()) << ms;
    EXPECT_EQ(local.error(), "mirror_invalid_date");
    auto day = mirror_day_of(ms);
    ASSERT_FALSE(day.ok());
    EXPECT_EQ(day.error(), "mirror_invalid_date");
  }
}

TEST(MirrorLocalTime, DayFollowsTheLocalMidnight) {
  // The cases come in pairs one millisecond apart around local midnight. New York is already on
  // summer time on this date, four hours behind, so its midnight falls at 04:00 UTC; in Kolkata it
  // falls 19800000 ms before midnight UTC.
  struct DayCase {
    const char* zone;
    std::int64_t ms;
    const char* day;
  } cases[] = {
      {"UTC", kMar14 - 1, "2025-03-13"},
      {"UTC", kMar14, "2025-03-14"},
      {"America/New_York", kMar14 + 4 * 3600000 - 1, "2025-03-13"},  // 23:59:59.999 EDT
      {"America/New_York", kMar14 + 4 * 3600000, "2025-03-14"},
      {"Asia/Kolkata", kMar14 - 19800000 - 1, "2025-03-13"},
      {"Asia/Kolkata", kMar14 - 19800000, "2025-03-14"},
      {"America/New_York", -1, "1969-12-31"},
  };
  for (const auto& c : cases) {
    TimeZoneGuard zone(c.zone);
    auto day = mirror_day_of(c.ms);
    ASSERT_TRUE(day.ok());
    EXPECT_EQ(*day, c.day) << c.zone << " " << c.ms;
    // Ties the two functions together: what mirror_day_of() produces must be accepted by
    // is_mirror_day().
    EXPECT_TRUE(is_mirror_day(*day));
  }
}

// The shape must be exact, ten characters with dashes and digits in place, and the day must exist.
// 2000 is a leap year because 400 divides it; 1900 is not, being divisible by 100 but not by 400.
// "+025-01-01" has the right length, yet a sign is no digit.
TEST(MirrorDay, AcceptsOnlyCalendarDates) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"2025-03-14", true},  {"2024-02-29", true},  {"2000-02-29", true},  {"1900-02-29", false},
      {"2025-02-29", false}, {"2025-02-30", false}, {"2025-04-31", false}, {"2025-12-31", true},
      {"2025-13-01", false}, {"2025-00-10", false}, {"2025-01-00", false}, {"2025-1-01", false},
      {"2025-01-011", false}, {"2025/01/01", false}, {"20a5-01-01", false}, {"", false},
      {"+025-01-01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mirror_day(c.text), c.valid) << c.text;
}

// Sets no title, tags, related records or redaction. Tests copy the result and change one field,
// so a difference can be put down to that field.
MirrorRecord paste_record(std::string id, std::int64_t ms) {
  MirrorRecord record;
  record.record.kind = RecordKind::Paste;
  record.record.id = std::move(id);
  record.record.timestamp = ms;
  record.record.content = "hello";
  return record;
}

TEST(MirrorTimeLabel, OwnTitleElseKindAndLocalMinuteNoneWhenRedacted) {
  TimeZoneGuard zone("UTC");
  // The last millisecond of the minute: the label must still say 09:05, so seconds are cut off and
  // not rounded up.
  const std::int64_t at = kMar14 + (9 * 60 + 5) * 60000 + 59999;  // 09:05:59.999
  MirrorRecord untitled = paste_record("p1", at);
  auto label = format_mirror_time_label("en_US", untitled);
  ASSERT_TRUE(label.ok());
  EXPECT_EQ(*label, std::optional<std::string>("Pasted content 2025-03-14 09:05"));

  MirrorRecord ocr = untitled;
  ocr.record.kind = RecordKind::Ocr;
  EXPECT_EQ(*format_mirror_time_label("zh_CN", ocr), std::optional<std::string>("图片处理 2025-03-14 09:05"));
  MirrorRecord path = untitled;
  path.record.kind = RecordKind::PathRef;
  EXPECT_EQ(*format_mirror_time_label("en_US", path), std::optional<std::string>("File references 2025-03-14 09:05"));

  MirrorRecord titled = untitled;
  // Spaces and brackets come back unchanged; the label is neither trimmed nor escaped at this
  // point.
  titled.title = "  My [title]  ";
  EXPECT_EQ(*format_mirror_time_label("en_US", titled), std::optional<std::string>("  My [title]  "));

  MirrorRecord redacted = titled;
  // Redaction wins even over the record's own title. The result is a success without a label,
  // which callers must tell apart from an error.
  redacted.redacted = true;
  EXPECT_EQ(*format_mirror_time_label("en_US", redacted), std::nullopt);

  MirrorRecord far = untitled;
  // The record has no title, so the label needs the date and the conversion error is passed on.
  far.record.timestamp = kLastRepresentable + 1;
  auto bad = format_mirror_time_label("en_US", far);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "mirror_invalid_date");
}

// Without files the entry stands for a record not yet written, whose path has to be computed.
Entry times_record_entry(RecordKind kind, std::string id, std::map<std::string, std::string> files = {}) {
  Entry entry;
  entry.kind = kind;
  entry.id = std::move(id);
  entry.files = std::move(files);
  return entry;
}

TEST(MirrorRecordPath, KeepsAnExistingMarkdownFileElseBuildsOneFromTheLocalDate) {
  TimeZoneGuard zone("America/New_York");
  const std::int64_t at = kMar14 + 3600000;  // 2025-03-13 21:00 in New York
  // `path` has two meanings. Ending in ".md" it is the complete expected path; otherwise it is the
  // part in front of the hashed key.
  struct {
    bool daily;
    Entry entry;
    std::int64_t ms;
    std::string path;
  } cases[] = {
      {false, times_record_entry(RecordKind::Paste, "p1"), at, "notes/2025/03/2025-03-13-paste-"},
      {true, times_record_entry(RecordKind::Paste, "p1"), at, ".tovaline-records/2025/03/2025-03-13-paste-"},
      {false, times_record_entry(RecordKind::Paste, "p1"), -1, "notes/1969/12/1969-12-31-paste-"},
      // Attachments only: the path is computed.
      {false, times_record_entry(RecordKind::Paste, "p1", {{"notes/a.png", "d"}, {"md", "d"}}), at,
       "notes/2025/03/2025-03-13-paste-"},
      // A Markdown file among others stays where it is, whatever the date or the setting say now.
      {true, times_record_entry(RecordKind::Paste, "p1", {{"a.png", "d"}, {"old/z.md", "d"}, {"old/b.md", "d"}}), at,
       "old/b.md"},
      {false, times_record_entry(RecordKind::Paste, "p1", {{"x.md", "d"}}), kLastRepresentable + 1, "x.md"},
  };
  for (const auto& c : cases) {
    auto path = mirror_record_path(c.daily, c.entry, c.ms);
    ASSERT_TRUE(path.ok()) << c.path;
    // A computed path is the prefix, the first 20 characters of the record's key and ".md". With
    // two Markdown files, "old/b.md" is taken over "old/z.md", the first in the map's order. The
    // entry holding "x.md" succeeds despite a date out of range, since an existing file makes the
    // date unnecessary.
    if (c.path.ends_with(".md")) {
      EXPECT_EQ(*path, c.path);
    } else {
      EXPECT_EQ(path->substr(0, c.path.size()), c.path);
      const std::string key = hashed_record_key(c.entry.kind, c.entry.id);
      EXPECT_EQ(path->substr(c.path.size()), key.substr(0, 20) + ".md");
    }
  }
  // The same date as in the last case above, but with no Markdown file to fall back on, so it has
  // to be converted and fails.
  auto bad = mirror_record_path(false, times_record_entry(RecordKind::Paste, "p1"), kLastRepresentable + 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "mirror_invalid_date");

  // Same kind and minute, other record: same title, other path.
  auto a = mirror_record_path(false, times_record_entry(RecordKind::Paste, "p1"), at);
  auto b = mirror_record_path(false, times_record_entry(RecordKind::Paste, "p2"), at);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*format_mirror_time_label("en_US", paste_record("p1", at)),
            *format_mirror_time_label("en_US", paste_record("p2", at)));
}

std::string fingerprint(const MirrorRecord& record, std::string render = "en_US", std::string revision = "rev",
                        std::vector<std::string> targets = {"notes/a.md"}) {
  auto digest = mirror_record_fingerprint(render, revision, record, targets);
  // EXPECT is used because an ASSERT cannot return from a function with a result. On failure the
  // caller gets an empty string.
  EXPECT_TRUE(digest.ok());
  return digest.ok() ? *digest : std::string();
}

TEST(MirrorFingerprint, HashesEveryInputAndTheLocalOffset) {
  const MirrorRecord winter = paste_record("p1", kMar14);
  std::string utc;
  {
    TimeZoneGuard zone("UTC");
    utc = fingerprint(winter);
    // 64 lowercase hexadecimal digits, which is 32 bytes.
    EXPECT_EQ(utc.size(), 64u);
    EXPECT_EQ(utc.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fingerprint(winter), utc);
    EXPECT_NE(fingerprint(winter, "zh_CN"), utc);
    EXPECT_NE(fingerprint(winter, "en_US", "rev2"), utc);
    EXPECT_NE(fingerprint(winter, "en_US", "rev", {"notes/b.md"}), utc);
    EXPECT_NE(fingerprint(winter, "en_US", "rev", {}), utc);
    // Each variation starts again from `winter`, so exactly one field differs from the record
    // behind `utc`.
    MirrorRecord changed = winter;
    changed.tags = {"t"};
    EXPECT_NE(fingerprint(changed), utc);
    changed = winter;
    changed.related.push_back(RelatedEntry{RecordRef{RecordKind::Ocr, "o1"}, "x", 1});
    EXPECT_NE(fingerprint(changed), utc);
    changed = winter;
    changed.redacted = true;
    EXPECT_NE(fingerprint(changed), utc);
  }
  {
    // Another zone with the same offset at that instant leaves it; another offset moves it.
    TimeZoneGuard zone("Europe/London");
    // London is still on winter time on 14 March, offset 0 like UTC. Equal digests show that the
    // offset at the instant goes into the hash and not the name of the zone.
    EXPECT_EQ(fingerprint(winter), utc);
  }
  {
    TimeZoneGuard zone("America/New_York");
    EXPECT_NE(fingerprint(winter), utc);
  }
  {
    TimeZoneGuard zone("UTC");
    MirrorRecord far = winter;
    far.record.timestamp = kFirstRepresentable - 1;
    auto bad = mirror_record_fingerprint("en_US", "rev", far, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "mirror_invalid_date");
  }
}

}  // namespace
}  // namespace tova::markdown_mirror

namespace tova::markdown_mirror {
namespace {

TEST(MirrorLinkTargets, DailyNoteElseKnownPathElseSavedEntryElseComputed) {
  TimeZoneGuard zone("America/New_York");
  ::tova::testing::ScratchDir scratch;
  // Resolved up front, so that a link somewhere in the temporary folder's own path can neither
  // upset the link check nor the comparison of paths below.
  const std::filesystem::path state = std::filesystem::canonical(scratch.path());
  const std::int64_t at = kMar14 + 3600000;  // 2025-03-13 21:00 in New York
  const RelatedEntry known{RecordRef{RecordKind::Paste, "known"}, "k", at};
  const RelatedEntry saved{RecordRef{RecordKind::Ocr, "saved"}, "s", at};
  const RelatedEntry unsaved{RecordRef{RecordKind::PathRef, "new"}, "n", at};
  const std::string saved_key = hashed_record_key(RecordKind::Ocr, "saved");
  const std::string unsaved_key = hashed_record_key(RecordKind::PathRef, "new");

  std::vector<std::filesystem::path> asked;
  // Notes every file it is asked for, so the test can tell when the state folder was consulted. An
  // empty optional means there is no saved entry; it is not an error.
  const SavedEntryLoader loader = [&](const std::filesystem::path& file) -> Result<std::optional<Entry>> {
    asked.push_back(file);
    if (file.filename() == saved_key + ".json") {
      Entry entry;
      entry.kind = RecordKind::Ocr;
      entry.id = "saved";
      entry.files = {{"old/image.png", "d"}, {"old/saved.md", "d"}};
      return std::optional<Entry>(entry);
    }
    return std::optional<Entry>{};
  };

  std::unordered_map<std::string, std::string> links{{hashed_record_key(RecordKind::Paste, "known"), "elsewhere/k.md"}};
  auto daily = related_link_targets_in(true, state, links, loader, {known, saved, unsaved});
  ASSERT_TRUE(daily.ok());
  // One target for each related record, in their order and without merging equal ones, so the
  // positions still match the input.
  EXPECT_EQ(*daily, (std::vector<std::string>{"daily/2025-03-13.md", "daily/2025-03-13.md", "daily/2025-03-13.md"}));
  EXPECT_TRUE(asked.empty());

  auto files = related_link_targets_in(false, state, links, loader, {known, saved, unsaved});
  ASSERT_TRUE(files.ok()) << files.error();
  const std::string computed = "notes/2025/03/2025-03-13-path_ref-" + unsaved_key.substr(0, 20) + ".md";
  EXPECT_EQ(*files, (std::vector<std::string>{"elsewhere/k.md", "old/saved.md", computed}));
  // "known" is missing because the map already answered for it. The other two are asked for in
  // order, each under its key plus ".json".
  EXPECT_EQ(asked, (std::vector<std::filesystem::path>{state / (saved_key + ".json"), state / (unsaved_key + ".json")}));
  // Remembered for the rest of the pass: no second look at the state folder.
  EXPECT_EQ(links.at(saved_key), "old/saved.md");
  // Computed paths are remembered as well as saved ones, so a record without a saved entry costs
  // one lookup and not one for each mention.
  EXPECT_EQ(links.at(unsaved_key), computed);
  asked.clear();
  ASSERT_TRUE(related_link_targets_in(false, state, links, loader, {saved, unsaved}).ok());
  EXPECT_TRUE(asked.empty());

  // A state file name that is a link is never followed; a failing read is the answer.
  links.clear();
  std::filesystem::create_symlink("/etc/passwd", state / (saved_key + ".json"));
  auto unsafe = related_link_targets_in(false, state, links, loader, {saved});
  // The loader would have returned a valid entry for this name, so the error has to come from the
  // check of the path itself.
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error(), "mirror_unsafe_path");
  const SavedEntryLoader failing = [](const std::filesystem::path&) -> Result<std::optional<Entry>> {
    return err(std::string("mirror_invalid_state"));
  };
  auto failed = related_link_targets_in(false, state, links, failing, {unsaved});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "mirror_invalid_state");
  // A failed read leaves nothing in the map; otherwise a later lookup in the same pass would take
  // a path that was never established.
  EXPECT_EQ(links.count(unsaved_key), 0u);

  // Daily links are built from the day, so this mode fails on a date out of range before any path
  // could help.
  auto bad_day = related_link_targets_in(true, state, links, loader,
                                         {RelatedEntry{RecordRef{RecordKind::Ocr, "x"}, "x", kLastRepresentable + 1}});
  ASSERT_FALSE(bad_day.ok());
  EXPECT_EQ(bad_day.error(), "mirror_invalid_date");
}

}  // namespace
}  // namespace tova::markdown_mirror
