// The AI-access record counts on a seeded store: totals, local-day timelines with the private
// records that AI would see redacted (through a fake privacy resolver), and the folder list with
// its received pseudo folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/visibility/counts.h"
#include "automation/visibility/privacy_hook.h"
#include "automation/visibility/record_filter.h"
#include "automation/visibility/reference_folder.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/system_tag_filters.h"
#include "storage/db.h"
#include "storage/record_marks.h"
#include "storage/store.h"
#include "zone_guard.h"

namespace tova::automation {
namespace {

using tova::testing::ZoneGuard;
using tova::testing::SeedStore;

// Checks totals, per-day timelines and the reference folder list that the counting code derives
// from a store and a Config. Most tests seed rows through the fixture's helpers, fill redacted_
// with the private ids that have a redaction, and compare counts() with literals worked out by
// hand. The installed hook shares redacted_, asked_ and fail_ with the test body, so changing them
// steers the next count. Two tests use an independent answer instead: SQLite's own date for each
// row, and listed_counts(), which rebuilds the result row by row from the record filter. Days
// depend on the process time zone, so a ZoneGuard must be alive while counting.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNov14 = 1'699'920'000'000;  // 2023-11-14 00:00:00 UTC

// Every workspace and text grant on, "redact": the settings under which private records count.
Config redacting() {
  Config c;
  c.permissions = Permissions{};
  c.permissions.images = c.permissions.paste = c.permissions.references = true;
  // The first flag is text access to images, the second to paste items; references have none.
  c.permissions.read_text = {true, true};
  c.record_filter.private_records = PrivateRecordsMode::Redact;
  return c;
}

class AiRecordCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    private_tag_ = store_.add_tag("system:private", "private");
    // The resolver knows a redaction only for the ids listed in redacted_.
    set_resolve_record_privacy_hook([this](const db::Connection&, RecordKind kind, const std::string& id)
                                        -> Result<std::optional<std::string>, StorageError> {
      // Logged before any outcome is chosen, so a lookup that fails or finds nothing shows up in
      // asked_ too.
      asked_.push_back(std::string(record_kind_name(kind)) + ":" + id);
      if (fail_) return err(StorageError::invalid_data("privacy view failed"));
      if (redacted_.count(id)) return std::optional<std::string>("[REDACTED]");
      // An empty optional is a success that says "no redaction", and such a private record stays
      // out of the counts. It differs from the error above, which fails the whole count.
      return std::optional<std::string>();
    });
  }
  // The hook captures this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { set_resolve_record_privacy_hook({}); }

  void image(const std::string& id, std::int64_t t, bool is_private = false) {
    // Tagging goes by the row key that the insert returns, not by the record's string id.
    const std::int64_t pk = store_.add_image({.id = id, .timestamp_ms = t});
    if (is_private) store_.tag("ocr", pk, private_tag_);
  }
  void paste(const std::string& id, std::int64_t t, bool is_private = false) {
    const std::int64_t pk = store_.add_paste({.id = id, .modified_at_ms = t});
    if (is_private) store_.tag("paste", pk, private_tag_);
  }
  // The unknown JSON is where a test puts the received markers, such as lanSyncReceived.
  void reference(const std::string& id, const std::string& path, std::int64_t t = kNov14,
                 const std::string& unknown = "{}") {
    store_.add_path_ref({.id = id, .original_path = path, .created_at_ms = t, .unknown_json = unknown});
  }

  // On an error the check is reported and empty counts come back, so the test carries on to its
  // other checks. Tests that expect a failure call read_ai_record_counts directly.
  AiRecordCounts counts(const Config& settings) {
    auto r = read_ai_record_counts(store_.storage(), settings);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
    return r.ok() ? *r : AiRecordCounts{};
  }

  // Declared first, so UTC is set before the store is built and restored after it is gone. A test
  // can put a second guard on top for another zone.
  ZoneGuard zone_{"UTC"};
  SeedStore store_;
  std::int64_t private_tag_ = 0;
  // Ids alone, without the kind, so ids must differ between kinds within a test.
  std::set<std::string> redacted_;
  // Entries have the form kind:id, for example path_ref:ref-p, in the order of the lookups.
  std::vector<std::string> asked_;
  bool fail_ = false;
};

TEST_F(AiRecordCountsTest, EmptyLibrary) {
  const AiRecordCounts c = counts(Config{});
  // Empty lists are written as [] and not left out, so a reader of the JSON finds the same keys on
  // an empty library.
  EXPECT_EQ(json::to_compact(serialize_ai_record_counts(c)),
            R"({"images":0,"paste":0,"references":0,"timeline":{"images":[],"paste":[],"references":[]},)"
            R"("referenceFolders":[]})");
}

TEST_F(AiRecordCountsTest, PrivateRecordsJoinTotalsAndTimeline) {
  image("img-a", kNov14 + 1000);
  image("img-b", kNov14 + 2000);
  image("img-c", kNov14 + kDay);
  image("img-p-same-day", kNov14 + 5000, true);
  image("img-p-new-day", kNov14 + 3 * kDay, true);
  image("img-p-earliest", kNov14 - kDay, true);
  image("img-p-stale", kNov14 + 2 * kDay, true);  // no current redaction: never counted
  image("img-p-undated", INT64_MAX, true);         // no day SQLite can write: counted nowhere
  store_.add_image({.id = "img-deleted", .timestamp_ms = kNov14, .deleted_at_ms = 1});
  paste("paste-a", kNov14);
  paste("paste-p", kNov14 + kDay, true);
  // img-p-undated has a redaction here, so its missing day is what keeps it out. img-p-stale is
  // absent, so its missing redaction is what keeps it out.
  redacted_ = {"img-p-same-day", "img-p-new-day", "img-p-earliest", "img-p-undated", "paste-p"};

  const AiRecordCounts c = counts(redacting());
  // Three plain images plus the private same-day, new-day and earliest ones give 6; the stale,
  // undated and deleted ones add nothing.
  EXPECT_EQ(c.images, 6);
  EXPECT_EQ(c.paste, 2);
  // Private records are merged in date order: one opens the list on the 13th, one raises the 14th
  // from 2 to 3, one ends it on the 17th. The 16th held just the stale image and gets no entry,
  // since days without records are left out.
  EXPECT_EQ(c.timeline.images, (std::vector<AiDayCount>{{"2023-11-13", 1},
                                                         {"2023-11-14", 3},
                                                         {"2023-11-15", 1},
                                                         {"2023-11-17", 1}}));
  EXPECT_EQ(c.timeline.paste, (std::vector<AiDayCount>{{"2023-11-14", 1}, {"2023-11-15", 1}}));
}

TEST_F(AiRecordCountsTest, PrivateRecordsFollowModeAndTextGrants) {
  image("img-a", kNov14);
  image("img-p", kNov14, true);
  paste("paste-a", kNov14);
  paste("paste-p", kNov14, true);
  store_.tag("path_ref", store_.add_path_ref({.id = "ref-p", .original_path = "/a/b.txt", .created_at_ms = kNov14}),
             private_tag_);
  // ref-p has a redaction as well, so its absence from the counts below can come from its kind
  // alone.
  redacted_ = {"img-p", "paste-p", "ref-p"};

  struct Case {
    const char* what;
    PrivateRecordsMode mode;
    bool text_images;
    bool text_paste;
    bool workspace_grants;  // the workspace grants of the user's settings (the counts open them)
    std::int64_t images, paste;
  };
  // Each kind has one plain and one private record, so an expected 1 means the private one was
  // left out and 2 means it joined. The last row gives the same 2 and 2 as the second although its
  // workspace grants are off.
  const Case cases[] = {
      {"exclude", PrivateRecordsMode::Exclude, true, true, true, 1, 1},
      {"redact, both text grants", PrivateRecordsMode::Redact, true, true, true, 2, 2},
      {"redact, paste text only", PrivateRecordsMode::Redact, false, true, true, 1, 2},
      {"redact, no text grant", PrivateRecordsMode::Redact, false, false, true, 1, 1},
      {"redact, workspaces closed", PrivateRecordsMode::Redact, true, true, false, 2, 2},
  };
  for (const Case& k : cases) {
    Config settings = redacting();
    settings.record_filter.private_records = k.mode;
    settings.permissions.read_text = {k.text_images, k.text_paste};
    settings.permissions.images = settings.permissions.paste = settings.permissions.references = k.workspace_grants;
    // Lookups are judged per case, so those of the case before must be dropped.
    asked_.clear();
    const AiRecordCounts c = counts(settings);
    EXPECT_EQ(c.images, k.images) << k.what;
    EXPECT_EQ(c.paste, k.paste) << k.what;
    EXPECT_EQ(c.references, 0) << k.what;  // a private file reference is never visible
    // All images lie on one day, so the first entry must equal the total. The empty check keeps
    // the index valid if the timeline has no entry.
    EXPECT_EQ(c.timeline.images.empty() ? 0 : c.timeline.images[0].count, k.images) << k.what;
    // The private reference is the only one in the store, so its folder must not show up either.
    EXPECT_EQ(c.reference_folders, std::vector<AiFolderCount>{}) << k.what;
    for (const std::string& a : asked_) EXPECT_NE(a, "path_ref:ref-p") << k.what;
    // In exclude mode private records are settled without the resolver; a single lookup here would
    // be a failure.
    if (k.mode == PrivateRecordsMode::Exclude) EXPECT_TRUE(asked_.empty()) << k.what;
  }
}

TEST_F(AiRecordCountsTest, PrivacyFailureFailsTheCount) {
  image("img-p", kNov14, true);
  fail_ = true;
  // Called directly, because counts() would report the expected error as a test failure.
  auto r = read_ai_record_counts(store_.storage(), redacting());
  ASSERT_FALSE(r.ok());
  // display() puts its own prefix in front of the message that the hook returned.
  EXPECT_EQ(r.error().display(), "数据格式错误：privacy view failed");
  // Without any resolver installed no private record has a redaction.
  set_resolve_record_privacy_hook({});
  // fail_ is still true but has no effect once the hook is gone: the count succeeds and the
  // private image is left out.
  EXPECT_EQ(counts(redacting()).images, 0);
}

TEST_F(AiRecordCountsTest, TimeWindowLeavesTheTimelineWhole) {
  image("img-before", kNov14 - 1);
  image("img-from", kNov14);
  image("img-last", kNov14 + kDay - 1);
  image("img-to", kNov14 + kDay);
  reference("ref-before", "/old/a.txt", kNov14 - 1);
  reference("ref-from", "/new/b.txt", kNov14);
  reference("ref-to", "/late/c.txt", kNov14 + kDay);
  Config settings = redacting();
  settings.record_filter.from_ms = kNov14;
  // The window is half open: from_ms belongs to it and to_ms does not. The four images sit on both
  // sides of each edge, so "from" and "last" count, "before" and "to" do not.
  settings.record_filter.to_ms = kNov14 + kDay;

  const AiRecordCounts c = counts(settings);
  EXPECT_EQ(c.images, 2);
  EXPECT_EQ(c.references, 1);
  // The timeline drops the window, so the images outside it appear too, on the 13th and the 15th.
  EXPECT_EQ(c.timeline.images,
            (std::vector<AiDayCount>{{"2023-11-13", 1}, {"2023-11-14", 2}, {"2023-11-15", 1}}));
  EXPECT_EQ(c.timeline.references.size(), 3u);
  // Unlike the timeline, the folder list keeps to the window, so /old/ and /late/ are missing.
  EXPECT_EQ(c.reference_folders, (std::vector<AiFolderCount>{{"/new/", 1, std::nullopt}}));
}

TEST_F(AiRecordCountsTest, FolderListAndReceivedPseudoFolder) {
  reference("ref-a", "/Users/ann/a.txt");
  reference("ref-b", "/Users/ann/b.txt", kNov14 + kDay);
  reference("ref-docs", "/Users/ann/docs/c.txt");
  reference("ref-win-forward", "C:/Users/ann/d.txt");
  reference("ref-win-back", "C:\\Users\\ann\\e.txt");
  // A path without any separator belongs to the folder with the empty key.
  reference("ref-bare", "bare.txt");
  // The id form alone, lan-file- and 64 hex digits, makes this one received; its JSON holds no
  // marker.
  reference("lan-file-" + std::string(64, 'b'), "/Users/ann/r.txt");
  reference("ref-transfer", "/Users/bob/s.txt", kNov14, R"({"lanTransferReceived":true})");
  reference("ref-sync", "/Users/ann/t.txt", kNov14, R"({"lanSyncReceived":true})");
  // A second record with the same path: it adds to the received count but not to the members,
  // which list each folder once.
  reference("ref-sync-again", "/Users/ann/t.txt", kNov14, R"({"lanSyncReceived":true})");

  // Files count in their direct folder alone, so docs/c.txt does not add to /Users/ann/. Both
  // spellings of the C: path share one backslash key. The four received references gather in the
  // last entry instead of their real folders: 1 + 2 + 1 + 2 + 4 = 10.
  const std::vector<AiFolderCount> all = {{"", 1, std::nullopt},
                                          {"/Users/ann/", 2, std::nullopt},
                                          {"/Users/ann/docs/", 1, std::nullopt},
                                          {"C:\\Users\\ann\\", 2, std::nullopt},
                                          {"tovaline:received/", 4, std::vector<std::string>{"/Users/ann/", "/Users/bob/"}}};
  Config settings = redacting();
  AiRecordCounts c = counts(settings);
  EXPECT_EQ(c.references, 10);
  EXPECT_EQ(c.reference_folders, all);
  EXPECT_EQ(c.timeline.references, (std::vector<AiDayCount>{{"2023-11-14", 9}, {"2023-11-15", 1}}));
  // Real folders carry no "members" key at all in the JSON; the pseudo folder alone has one.
  EXPECT_EQ(json::to_compact(*serialize_ai_record_counts(c).as_object().find("referenceFolders")),
            R"([{"path":"","count":1},{"path":"/Users/ann/","count":2},{"path":"/Users/ann/docs/","count":1},)"
            R"({"path":"C:\\Users\\ann\\","count":2},)"
            R"({"path":"tovaline:received/","count":4,"members":["/Users/ann/","/Users/bob/"]}])");

  // Excluding the received marker hides the received references from the totals and the
  // timeline; the folder list still shows every folder to pick from.
  settings.record_filter.excluded_reference_folders = {"tovaline:received/"};
  c = counts(settings);
  // The 10 references less the 4 received ones. All four were on the 14th, so that day falls from
  // 9 to 5 and the 15th keeps its 1.
  EXPECT_EQ(c.references, 6);
  EXPECT_EQ(c.timeline.references, (std::vector<AiDayCount>{{"2023-11-14", 5}, {"2023-11-15", 1}}));
  EXPECT_EQ(c.reference_folders, all);

  // A real folder hides what lies directly in it, received or not; C:\ keys take forward slashes.
  settings.record_filter.excluded_reference_folders = {"/Users/ann/", "C:\\Users\\ann\\", ""};
  // Eight go: a, b and the bare file, both C: files, and the three received ones whose path lies
  // in /Users/ann/.
  c = counts(settings);
  EXPECT_EQ(c.references, 2);  // docs/c.txt and bob's transfer
  EXPECT_EQ(c.reference_folders, all);

  // The other filters do apply to the folder list.
  settings.record_filter.excluded_reference_folders.clear();
  settings.record_filter.excluded_tag_ids = {"system:sync"};
  c = counts(settings);
  // Excluding system:sync takes out all four received references here, so 6 remain and the pseudo
  // folder, last in the list, disappears.
  EXPECT_EQ(c.references, 6);
  EXPECT_EQ(c.reference_folders, (std::vector<AiFolderCount>(all.begin(), all.end() - 1)));
  settings.record_filter.excluded_tag_ids = {"system:sync", "system:sync-only"};
  c = counts(settings);
  // With system:sync-only added, bob's transferred file comes back: 6 + 1 = 7. The pseudo folder
  // returns with that one record and its one member.
  EXPECT_EQ(c.references, 7);
  EXPECT_EQ(c.reference_folders.back(),
            (AiFolderCount{"tovaline:received/", 1, std::vector<std::string>{"/Users/bob/"}}));
}

TEST_F(AiRecordCountsTest, DaysAreLocalCalendarDays) {
  // In a POSIX zone string the sign is reversed, so JST-9 is nine hours ahead of UTC.
  const ZoneGuard tokyo("JST-9");  // UTC+9, no daylight saving
  image("img-late-utc", kNov14 + 20 * 3'600'000);  // 05:00 on the 15th in Tokyo
  image("img-early-utc", kNov14 + 3'600'000);      // 10:00 on the 14th
  paste("paste-p", kNov14 + 16 * 3'600'000, true);  // 01:00 on the 15th
  redacted_ = {"paste-p"};
  const AiRecordCounts c = counts(redacting());
  // In UTC all three records would fall on the 14th, so the entries for the 15th prove that the
  // local zone is used, for plain and for private records alike.
  EXPECT_EQ(c.timeline.images, (std::vector<AiDayCount>{{"2023-11-14", 1}, {"2023-11-15", 1}}));
  EXPECT_EQ(c.timeline.paste, (std::vector<AiDayCount>{{"2023-11-15", 1}}));
}

// The days equal SQLite's own per-row day in zones whose days start off the hour, with clock
// changes, and at the ends of the range SQLite can date (those rows have no day).
TEST_F(AiRecordCountsTest, DaysMatchPerRowLocalDates) {
  // The neighbours one millisecond apart probe both sides of a limit; the int64 extremes check
  // that the day arithmetic copes with overflow.
  std::vector<std::int64_t> times = {INT64_MIN, INT64_MIN + 1, -210866760000001, -210866760000000,
                                     253402300799999, 253402300800000, INT64_MAX, 0, -1};
  // A fixed seed, so a failing set of times comes back on the next run.
  std::mt19937_64 rng(59);
  std::uniform_int_distribution<std::int64_t> recent(1'500'000'000'000, 1'800'000'000'000);
  std::uniform_int_distribution<std::int64_t> minute(0, 59);
  for (int i = 0; i < 300; ++i) times.push_back(recent(rng));
  // Around every quarter hour of two days.
  for (std::int64_t q = 0; q < 2 * 96; ++q) times.push_back(kNov14 + q * 900'000 + minute(rng) * 1000 - 30'000);
  // Around the clock changes of 2023 in the zones below (UTC instants).
  for (std::int64_t change : {1'678'591'800'000LL, 1'699'151'400'000LL, 1'680'368'400'000LL, 1'696'087'800'000LL})
    for (std::int64_t d = -5'400'000; d <= 5'400'000; d += 600'000) times.push_back(change + d);
  for (std::size_t i = 0; i < times.size(); ++i) image("img-" + std::to_string(i), times[i]);

  for (const char* zone : {"UTC", "Asia/Kolkata", "Asia/Kathmandu", "America/St_Johns", "Australia/Lord_Howe"}) {
    // Set before either side reads a date, so SQLite and the counting code see the same zone. It
    // is undone at the end of each pass.
    const ZoneGuard guard(zone);
    std::vector<AiDayCount> expected;
    {
      // The inner scope gives back the statement and the read connection before counts() goes to
      // the store.
      auto conn = lock_read_connection(store_.storage());
      ASSERT_TRUE(conn.ok());
      // Dividing by 1000.0 keeps the fraction. For -1 ms this gives -0.001 and in UTC the day
      // 1969-12-31; whole-number division would give 0 and the wrong day, 1970-01-01.
      auto stmt = (**conn).prepare(
          "SELECT date(r.timestamp_ms / 1000.0, 'unixepoch', 'localtime') AS day, count(*) FROM ocr_records r "
          "GROUP BY day HAVING day IS NOT NULL ORDER BY day");
      ASSERT_TRUE(stmt.ok());
      while (*stmt->step()) expected.push_back(AiDayCount{stmt->column_text(0), stmt->column_int64(1)});
    }
    // Keeps the comparison from passing on a nearly empty list.
    ASSERT_GT(expected.size(), 100u);
    const AiRecordCounts c = counts(redacting());
    EXPECT_EQ(c.timeline.images, expected) << zone;
    // Plain rows without a day stay in the total. This differs from private ones, which count
    // nowhere without a day.
    EXPECT_EQ(c.images, static_cast<std::int64_t>(times.size())) << zone;  // undated rows still count
  }
}

TEST_F(AiRecordCountsTest, OtherFiltersApplyEverywhere) {
  image("img-fav", kNov14);
  // The favorite mark is a member of the record's unknown JSON, not a column of its own.
  store_.set_unknown_member("ocr_records", "img-fav", "favoriteAtMs", "7");
  image("img-a", kNov14);
  store_.add_group("content:g", 1);
  store_.add_group_member("ocr", "img-a", "content:g");
  image("img-b", kNov14);
  store_.archive("ocr_records", "img-b", "2024-01");
  image("img-c", kNov14);
  Config settings = redacting();
  settings.record_filter.exclude_favorites = true;
  settings.record_filter.exclude_grouped = true;
  settings.record_filter.exclude_archived = true;
  // Each of the first three images trips a different filter, so the 1 that remains is img-c, in
  // the total and in the timeline.
  const AiRecordCounts c = counts(settings);
  EXPECT_EQ(c.images, 1);
  EXPECT_EQ(c.timeline.images, (std::vector<AiDayCount>{{"2023-11-14", 1}}));
}

// The counts as the AI tools' own listing gives them: the tools' record filter, row by row, with
// the local day of each row from SQLite and the folder key of each path; private records that the
// resolver redacts join images and paste items in "redact" mode with their text grant.
AiRecordCounts listed_counts(const db::Connection& conn, const Config& settings, const std::set<std::string>& redacted) {
  AiRecordCounts out;
  const RecordFilter& filter = settings.record_filter;
  // For the timeline: no time window, but the folder exclusions stay.
  RecordFilter whole_time = filter;
  whole_time.from_ms.reset();
  whole_time.to_ms.reset();
  // For the folder list: the reverse, with the window kept and the folder exclusions dropped.
  RecordFilter every_folder = filter;
  every_folder.excluded_reference_folders.clear();
  for (const RecordKind kind : kAllRecordKinds) {
    const bool text = kind == RecordKind::Ocr     ? settings.permissions.read_text.images
                      : kind == RecordKind::Paste ? settings.permissions.read_text.paste
                                                  : false;
    const bool with_private = filter.private_records == PrivateRecordsMode::Redact && text;
    // The ids a filter shows, with the private ones that count added.
    auto shown = [&](const RecordFilter& f) {
      std::set<std::string> ids;
      // The first pass takes the records that the filter shows with private ones hidden. The
      // second lets private ones through and narrows the query to them, so together they cover
      // both groups.
      for (const bool exclude_private : {true, false}) {
        if (!exclude_private && !with_private) continue;
        const RecordFilterSql sql = ai_access_record_filter_sql(f, kind, exclude_private);
        std::vector<db::SqlValue> params;
        std::string where = sql.predicate;
        if (!exclude_private) {
          where += " AND " + system_tag_filter_sql(kind, "r", {"system:private"}, params).value();
        }
        // Parameters are bound by position, so the filter's come first and the tag condition's
        // after them, in the order of the SQL text.
        std::vector<db::SqlValue> all = sql.params;
        all.insert(all.end(), params.begin(), params.end());
        auto stmt = conn.prepare("SELECT r.id FROM " + std::string(record_kind_table(kind)) + " r WHERE " + where);
        EXPECT_TRUE(stmt.ok()) << where;
        if (!stmt.ok()) return ids;
        EXPECT_TRUE(stmt->bind_all(all).ok());
        while (*stmt->step()) {
          const std::string id = stmt->column_text(0);
          // Rows of the second pass need a redaction as well. Ids go into a set, so none counts
          // twice.
          if (exclude_private || redacted.count(id)) ids.insert(id);
        }
      }
      return ids;
    };
    const std::set<std::string> in_window = shown(filter);
    const std::set<std::string> any_time = shown(whole_time);
    for_record_kind(kind, out.images, out.paste, out.references) = static_cast<std::int64_t>(in_window.size());
    const std::string time = "r." + std::string(record_kind_time_column(kind));
    // Four columns for every kind: id, local day, path, received flag. Images and paste items have
    // no path, so their id and a 0 fill the last two places.
    auto stmt = conn.prepare("SELECT r.id, date(" + time + " / 1000.0, 'unixepoch', 'localtime'), r." +
                             (kind == RecordKind::PathRef ? "original_path, " + lan_received_sql(kind, "r") : "id, 0") +
                             " FROM " + std::string(record_kind_table(kind)) + " r");
    EXPECT_TRUE(stmt.ok());
    std::map<std::string, std::int64_t> days;
    while (*stmt->step()) {
      // A row without a day is skipped here but was already counted in the total above.
      if (any_time.count(stmt->column_text(0)) && !stmt->column_is_null(1)) ++days[stmt->column_text(1)];
    }
    auto& timeline = for_record_kind(kind, out.timeline.images, out.timeline.paste, out.timeline.references);
    // The map is sorted by its text key, and dates written year first sort in calendar order.
    for (const auto& [day, n] : days) timeline.push_back(AiDayCount{day, n});
    if (kind != RecordKind::PathRef) continue;
    // The folder list: the window applies, the folder exclusions do not.
    const std::set<std::string> listed = shown(every_folder);
    std::map<std::string, std::int64_t> folders;
    std::set<std::string> received_members;
    // The same statement is walked a second time, now for the folders.
    stmt->reset();
    while (*stmt->step()) {
      if (!listed.count(stmt->column_text(0))) continue;
      const std::string key = normalize_reference_folder(stmt->column_text(2));
      // A received reference counts under the shared key, and its real folder is merely noted as a
      // member.
      if (stmt->column_int64(3) != 0) {
        received_members.insert(key);
        ++folders[std::string(kReceivedFolderKey)];
      } else {
        ++folders[key];
      }
    }
    for (const auto& [key, n] : folders) {
      AiFolderCount entry{key, n, std::nullopt};
      // Members stay unset for real folders, which is what keeps the key out of their JSON.
      if (key == kReceivedFolderKey) entry.members.emplace(received_members.begin(), received_members.end());
      out.reference_folders.push_back(std::move(entry));
    }
  }
  return out;
}

// A library with every filter dimension mixed at random (fixed seed), counted under settings of
// every kind and compared with the tools' own listing of the same records.
TEST_F(AiRecordCountsTest, CountsAgreeWithTheToolsListing) {
  const ZoneGuard zone("Asia/Kolkata");
  const std::int64_t user_tag = store_.add_tag("tag-a", "A");
  const std::int64_t other_tag = store_.add_tag("tag-b", "B");
  store_.add_group("content:g", 1);
  // Paths that differ by case, by separator, by a shared prefix (ann and anna) or by lacking a
  // folder, so that a folder match which is slightly too wide or too narrow changes a count.
  const std::vector<std::string> paths = {
      "/Users/ann/a.txt", "/Users/ann/docs/b.txt", "/Users/ann/docs/deep/c.txt", "/Users/anna/d.txt",
      "/users/ann/e.txt", "/USERS/ANN/f.txt", "/Users/ann", "/Users/ann/", "C:/Users/ann/g.txt",
      "C:\\Users\\ann\\h.txt", "c:\\users\\ann\\i.txt", "C:\\Users\\ann\\sub\\j.txt", "C:/Users\\ann/k.txt",
      "\\\\nas\\share\\l.txt", "\\\\nas/share/m.txt", "\\\\nas\\share\\sub\\n.txt", "report.pdf", "C:report.pdf",
      "C:\\o.txt", "\\p.txt", "a\\b\\q.txt", "/é/ü.txt", "/é/ü/v.txt", "C:\\é\\w.txt", "é:\\x.txt",
      "tovaline:received/y.txt", "/Users/ann\\z.txt", "", "/Users/ann/docs\\t.txt"};
  std::mt19937 rng(105);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // A random hour out of 144 plus a part of an hour, which covers six days from kNov14. In
  // Asia/Kolkata, at UTC+5:30, that touches seven calendar days.
  auto time = [&] { return kNov14 + static_cast<std::int64_t>(rng() % (6 * 24)) * 3'600'000 + rng() % 3'600'000; };
  auto unknown = [&] {
    std::vector<std::string> members;
    if (chance(15)) members.push_back(R"("lanSyncReceived":true)");
    if (chance(10)) members.push_back(R"("lanTransferReceived":true)");
    // Some marks hold 0 instead of 9, so both sides must agree on what a zero mark means.
    if (chance(15)) members.push_back(chance(70) ? R"("favoriteAtMs":9)" : R"("favoriteAtMs":0)");
    return "{" + fmt::format("{}", fmt::join(members, ",")) + "}";
  };
  // Indexed with i % 3 like kAllRecordKinds, so the order has to match: images, paste items,
  // references.
  const char* tables[] = {"ocr_records", "paste_items", "path_references"};
  for (int i = 0; i < 900; ++i) {
    const RecordKind kind = kAllRecordKinds[i % 3];
    std::string id = fmt::format("{}-{}", record_kind_name(kind), i);
    // Some records get an id in the received form of their kind. The number i is padded to 64 hex
    // digits, so the ids stay unique.
    if (chance(8)) {
      id = (kind == RecordKind::Ocr ? "lan-" : kind == RecordKind::Paste ? "lan-paste-" : "lan-file-") +
           fmt::format("{:064x}", i);
    }
    const std::int64_t t = time();
    const std::optional<std::string> month = chance(10) ? std::optional<std::string>("2023-10") : std::nullopt;
    std::int64_t pk = 0;
    if (kind == RecordKind::Ocr) {
      pk = store_.add_image({.id = id, .timestamp_ms = t, .archived_month = month,
                             .deleted_at_ms = chance(5) ? std::optional<std::int64_t>(1) : std::nullopt,
                             .unknown_json = unknown()});
    } else if (kind == RecordKind::Paste) {
      pk = store_.add_paste({.id = id, .modified_at_ms = t, .archived_month = month, .unknown_json = unknown()});
    } else {
      pk = store_.add_path_ref({.id = id, .original_path = paths[rng() % paths.size()], .created_at_ms = t,
                                .archived_month = month, .unknown_json = unknown()});
    }
    const std::string_view kind_name = record_kind_name(kind);
    if (chance(15)) store_.tag(kind_name, pk, user_tag);
    if (chance(5)) store_.tag(kind_name, pk, other_tag);
    if (chance(8)) {
      store_.tag(kind_name, pk, private_tag_);
      // About 60 percent of the private records get a redaction; the others must stay uncounted on
      // both sides.
      if (chance(60)) redacted_.insert(id);
    }
    if (chance(8)) store_.add_group_member(kind_name, id, "content:g");
    // A group can also sit in the record's own JSON instead of a membership row, and this covers
    // that form.
    if (chance(3)) store_.set_unknown_member(tables[i % 3], id, record_kind_group_field(kind), R"({"id":"old"})");
  }
  // The seed gives an empty path a folder of its own; the store takes one as it is.
  store_.exec("UPDATE path_references SET original_path = '' WHERE original_path LIKE '/files/%'");

  std::vector<Config> settings;
  // Each entry starts from a fresh redacting() config, so changes do not carry over from one entry
  // to the next.
  auto add = [&](auto&& change) {
    Config c = redacting();
    change(c);
    settings.push_back(c);
  };
  const std::vector<std::vector<std::string>> folder_lists = {
      {},
      {"/Users/ann/"},
      {"/Users/ann"},  // without its separator: the rest of the path may hold no "n"
      {"/users/ann/", "/Users/ann/docs/"},
      {"C:\\Users\\ann\\"},
      {"C:/Users/ann/"},
      {"c:\\users\\ann\\", "\\\\nas\\share\\"},
      {"", "tovaline:received/"},
      {"tovaline:received/"},
      {"C:", "\\", "\\\\", "a\\", "/é/ü", "/é/", "é:\\", "C:\\é\\"},
      {"/Users/ann/", "C:\\Users\\ann\\", "", "tovaline:received/", "/Users/ann/docs\\", "C:\\"},
  };
  // Each folder list is tried twice: alone, and together with tag, favorite, group, archive and
  // time filters. Eleven lists give 22 configs, and the five below bring the total to 27.
  for (const auto& folders : folder_lists) {
    add([&](Config& c) { c.record_filter.excluded_reference_folders = folders; });
    add([&](Config& c) {
      c.record_filter.excluded_reference_folders = folders;
      c.record_filter.excluded_tag_ids = {"tag-a", "system:sync"};
      c.record_filter.exclude_favorites = true;
      c.record_filter.exclude_grouped = true;
      c.record_filter.exclude_archived = true;
      c.record_filter.from_ms = kNov14 + 30 * 3'600'000;
      c.record_filter.to_ms = kNov14 + 100 * 3'600'000;
    });
  }
  add([](Config& c) { c.record_filter.excluded_tag_ids = {"system:sync", "system:sync-only", "tag-b"}; });
  add([](Config& c) { c.record_filter.excluded_tag_ids = {"system:transfer", "system:group"}; });
  add([](Config& c) { c.record_filter.private_records = PrivateRecordsMode::Exclude; });
  // Without text access to images, private images drop out while private paste items stay. The
  // window has a start and no end; the next entry has the opposite.
  add([](Config& c) {
    c.permissions.read_text = {false, true};
    c.record_filter.from_ms = kNov14 + 50 * 3'600'000;
  });
  add([](Config& c) {
    c.record_filter.to_ms = kNov14 + 20 * 3'600'000;
    c.record_filter.excluded_reference_folders = {"/Users/ann/", "tovaline:received/"};
  });

  // One read connection serves the whole loop, so both sides see the same records. The count is
  // therefore called on the connection and not through the storage.
  auto guard = lock_read_connection(store_.storage());
  ASSERT_TRUE(guard.ok());
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const AiRecordCounts expected = listed_counts(**guard, settings[i], redacted_);
    auto got = count_ai_visible_records(**guard, settings[i]);
    ASSERT_TRUE(got.ok()) << got.error().debug();
    // Comparing the JSON also covers the order of days and folders, and a mismatch prints in
    // readable form.
    EXPECT_EQ(json::to_compact(serialize_ai_record_counts(*got)), json::to_compact(serialize_ai_record_counts(expected)))
        << "settings " << i;
    // Entry 0 has no exclusions and no window. If even that listing were small, the agreement
    // checked above would prove little.
    if (i == 0) {
      EXPECT_GT(expected.references, 100);
      EXPECT_GT(expected.reference_folders.size(), 15u);
    }
  }
}

}  // namespace
}  // namespace tova::automation
