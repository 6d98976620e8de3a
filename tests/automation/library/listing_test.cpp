// Record listing for AI clients on a seeded store: the bounds, the page statistics up to the offset
// ceiling, the search and order per kind, the organisation keys per grant, and the redaction mode
// with a fake privacy resolver.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/content_version.h"
#include "automation/library/listing.h"
#include "automation/library/record_text.h"
#include "automation/library/scope.h"
#include "automation/visibility/record_filter.h"
#include "core/text_util.h"
#include "records/history/record_services.h"
#include "automation/visibility/privacy_hook.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova::automation {
namespace {

using tova::testing::ImageSeed;
using tova::testing::PasteSeed;
using tova::testing::PathRefSeed;
using tova::testing::SeedStore;

// Every workspace, text, image-path, tag and cleanup grant on; private records excluded.
Config listing_all_grants() {
  // ai_enabled keeps its default here, since these tests call the listing function directly. The
  // query limits keep their defaults too, and the expectations below rely on the resulting page
  // size of 20.
  Config c;
  c.permissions = Permissions{};
  c.permissions.images = c.permissions.paste = c.permissions.references = true;
  c.permissions.tags = true;
  c.permissions.read_text = {true, true};
  c.permissions.image_paths = {true, true};
  c.permissions.actions.suggest_cleanup = true;
  return c;
}

// Leaving limit empty differs from passing 0: an empty limit takes the workspace's configured page
// size, while 0 is refused as out of bounds.
ListArgs listing_args(RecordKind kind, std::string search = "", std::optional<std::uint32_t> limit = std::nullopt,
                      std::uint32_t offset = 0) {
  // Fields are set one by one so that members of ListArgs not named here keep their defaults.
  ListArgs a;
  a.kind = kind;
  a.search = std::move(search);
  a.limit = limit;
  a.offset = offset;
  return a;
}

// The listing's page and total as the plain statements read them, one statement
// per step and per candidate, for comparing the faster statements with.
struct ListingReference {
  // Counts the matches across the whole scope, not just the page, so it can exceed rows.size() and
  // is still filled when the offset lies past the last match.
  std::uint64_t total = 0;
  std::vector<std::string> rows;  // "id|summary|private"
};

// Computes the expected page in one of two ways. Without redaction, one count and one paged SELECT
// are enough. With redaction, whether a private record matches depends on its redacted view, which
// SQL cannot see, so candidates are read in order and tested, counted and paged in C++. page_size
// must already be the effective size, because nothing is clamped here.
Result<ListingReference, StorageError> listing_reference(const db::Connection& conn, const Config& settings,
                                                         RecordKind kind, const std::string& search,
                                                         std::uint32_t page_size, std::uint32_t offset) {
  // The SQL fragments that differ per kind. Each order ends in the table's primary key, so rows
  // with equal times still have one fixed order and pages can be compared row by row.
  struct Columns {
    const char* table;
    const char* text;
    const char* time;
    const char* order;
  };
  // Indexed by the numeric value of RecordKind, so the rows must stay in the enum's order: images,
  // paste items, path references. A reordered enum would query the wrong table without a compile
  // error.
  const Columns all[] = {
      {"ocr_records", "r.result", "timestamp_ms", "timestamp_ms DESC, sort_key DESC, record_pk DESC"},
      {"paste_items", "coalesce(r.text_content, r.filename)", "modified_at_ms", "modified_at_ms DESC, item_pk DESC"},
      {"path_references", "r.filename", "created_at_ms", "created_at_ms DESC, path_ref_pk DESC"},
  };
  const Columns& c = all[static_cast<int>(kind)];
  // SQLite's substr counts characters for text, so 240 here agrees with the character-based cut
  // applied to redacted views further down. The time and month columns are selected but not
  // compared; read_rows takes only the first two.
  const std::string select = std::string("SELECT r.id, substr(") + c.text + ",1,240), r." + c.time +
                             ", r.archived_month FROM " + c.table + " r WHERE ";
  // SQLite's built-in lower() folds ASCII letters only, which is the folding the search promises.
  // An empty search matches any non-null text, because instr(x, '') is 1, even for an empty x. The
  // fragment holds exactly one placeholder, so its value must be bound once per use and in textual
  // order.
  const std::string text_match = std::string("instr(lower(") + c.text + "), lower(?)) > 0";
  // Runs a statement to its end and collects (id, summary) pairs. A prepare, bind or step error
  // leaves through the TOVA macros, so a partly read list is never returned as a result.
  auto read_rows = [&](const std::string& sql, const std::vector<db::SqlValue>& params)
      -> Result<std::vector<std::pair<std::string, std::string>>, StorageError> {
    TOVA_TRY(auto stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind_all(params));
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
      TOVA_TRY(bool more, stmt.step());
      if (!more) break;
      out.emplace_back(stmt.column_text(0), stmt.column_text(1));
    }
    return out;
  };
  ListingReference ref;
  // Redaction needs all four conditions: Redact mode, a kind other than path references, an open
  // workspace, and the text grant of that same workspace. If one fails, the plain branch applies.
  // For example, Redact with read_text.paste off treats paste items as if Redact had not been
  // chosen.
  const bool redaction = settings.record_filter.private_records == PrivateRecordsMode::Redact &&
                         kind != RecordKind::PathRef && workspace_granted(settings.permissions, kind) &&
                         (kind == RecordKind::Ocr ? settings.permissions.read_text.images
                                                  : settings.permissions.read_text.paste);
  if (!redaction) {
    RecordFilterSql scope = ai_scope_predicate(settings, kind, true);
    // The bare placeholders are numbered by their place in the SQL text, so values are appended in
    // that order: the scope's parameters, the search, then limit and offset. The count runs before
    // the last two are added because its statement has no LIMIT clause.
    std::vector<db::SqlValue> params = scope.params;
    params.emplace_back(search);
    TOVA_TRY(auto total, conn.query_i64(std::string("SELECT count(*) FROM ") + c.table + " r WHERE " +
                                            scope.predicate + " AND " + text_match,
                                        params));
    ref.total = static_cast<std::uint64_t>(total);
    params.emplace_back(static_cast<std::int64_t>(page_size));
    params.emplace_back(static_cast<std::int64_t>(offset));
    TOVA_TRY(auto rows, read_rows(select + scope.predicate + " AND " + text_match + " ORDER BY " + c.order +
                                      " LIMIT ? OFFSET ?",
                                  params));
    // The flag is 0 for each row here, since this branch does not produce redacted records.
    for (auto& [id, summary] : rows) ref.rows.push_back(id + "|" + summary + "|0");
    return ref;
  }
  std::vector<db::SqlValue> params;
  // The predicate's own values go into params first, so the search may only be appended after this
  // call.
  const std::string predicate = ai_listing_predicate(settings, kind, params);
  params.emplace_back(search);
  // A record becomes a candidate if it has a stored redaction object or its raw text matches. This
  // is deliberately wider than the final result: spans alone do not prove a match, and neither
  // does a raw hit on a private record. No LIMIT is possible yet, because some candidates drop out
  // below and the total needs all of them.
  TOVA_TRY(auto candidates,
           read_rows(select + predicate + " AND (json_type(r.unknown_json, '$.privacyManagement.redaction')='object' OR " +
                         text_match + ") ORDER BY " + c.order,
                     params));
  for (auto& [id, summary] : candidates) {
    TOVA_TRY(auto tags, record_tag_ids(conn, kind, id));
    bool matches = false;
    // Privacy is decided by the tag alone. A record with stored spans but no private tag is still
    // handled as a plain one.
    bool is_private = std::find(tags.begin(), tags.end(), "system:private") != tags.end();
    if (is_private) {
      TOVA_TRY(auto view, resolve_record_privacy(conn, kind, id));
      // Without a current redacted view the record is left out of both the rows and the total, so
      // its existence does not show through the count.
      if (!view) continue;
      // The search runs on the view, never on the raw text. With raw "call Bob at 555" and view
      // "call Bob at [REDACTED]", "bob" matches but "555" does not, although the raw hit made the
      // record a candidate. The summary is replaced as well, because the SELECT filled it with raw
      // text.
      matches = ascii_lower(*view).find(ascii_lower(search)) != std::string::npos;
      summary = slice_text_by_chars(*view, 0, 240);
    } else {
      // The raw match is tested again because a plain record may be a candidate only through its
      // stored spans. The numbered placeholders let the values be given as id, then search,
      // although the search comes first in the SQL text.
      TOVA_TRY(auto hit, conn.query_i64(std::string("SELECT instr(lower(") + c.text + "),lower(?2))>0 FROM " +
                                            c.table + " r WHERE r.id=?1",
                                        {id, search}));
      matches = hit != 0;
    }
    if (!matches) continue;
    ++ref.total;
    // total already includes this match, so it works as a 1-based position. With offset 1 and page
    // size 2, match 1 is skipped, matches 2 and 3 are kept, and later ones only raise the total.
    if (ref.total > offset && ref.rows.size() < page_size) {
      ref.rows.push_back(id + "|" + summary + "|" + (is_private ? "1" : "0"));
    }
  }
  return ref;
}

// Each test gets its own seeded store and a fake privacy resolver driven by redacted_ and
// privacy_fails_. Tests fill the store first, then list through list() or list_ok() and read the
// JSON answer.
class ListingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    private_tag_ = store_.add_tag("system:private", "private");
    // The hook captures this fixture, so TearDown must clear it before the fixture is destroyed.
    // It ignores the kind and looks records up by id alone, so ids in redacted_ must be distinct
    // across kinds unless they are meant to share a view.
    set_resolve_record_privacy_hook([this](const db::Connection&, RecordKind, const std::string& id)
                                        -> Result<std::optional<std::string>, StorageError> {
      // Checked before the lookup, so a simulated failure also hits records that have a redacted
      // view.
      if (privacy_fails_) return err(StorageError::invalid_data("privacy view failed"));
      auto it = redacted_.find(id);
      // An empty optional is a success meaning "no current redaction", which is different from the
      // error above: the listing drops that record and carries on.
      if (it == redacted_.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    });
  }
  void TearDown() override { set_resolve_record_privacy_hook({}); }

  Result<json::Value> list(const Config& settings, const ListArgs& args) {
    return list_records_for_ai(store_.storage(), settings, args);
  }
  // Uses EXPECT, so a failed listing is reported but the test continues with a default Value. That
  // is why several callers assert is_object() before they read members.
  json::Value list_ok(const Config& settings, const ListArgs& args) {
    auto r = list(settings, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : json::Value();
  }
  // Keeps the answer's order, so comparing the result also checks the sort. The result must be a
  // successful listing, because "records" is dereferenced without a check.
  static std::vector<std::string> listed_ids(const json::Value& result) {
    std::vector<std::string> ids;
    for (const auto& r : result.get("records")->as_array()) ids.push_back(r.get("id")->as_string());
    return ids;
  }
  // Object members come back in the order they were written, so comparing these keys checks the
  // wire order as well as which keys are present.
  static std::vector<std::string> listed_keys(const json::Value& record) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.as_object()) keys.push_back(k);
    return keys;
  }
  // The system:private tag is what makes the item private. Storing spans through unknown_json is
  // separate, so a test can have a private record with or without them.
  std::int64_t private_paste(const std::string& id, const std::string& text, std::int64_t t = 1000,
                             const std::string& unknown_json = "{}") {
    const std::int64_t pk = store_.add_paste({.id = id, .text = text, .modified_at_ms = t, .unknown_json = unknown_json});
    store_.tag("paste", pk, private_tag_);
    return pk;
  }

  SeedStore store_;
  std::int64_t private_tag_ = 0;
  // Redacted text by record id. A private record missing from this map has no view.
  std::map<std::string, std::string> redacted_;
  bool privacy_fails_ = false;
};

// The accepted ranges are 1 to 100 for both the configured and the requested limit, up to 100000
// for the offset, and up to 1024 bytes for the search. The cases sit on both sides of these edges.
TEST_F(ListingFixture, BoundsRefuseBeforeReading) {
  struct Case {
    const char* name;
    std::uint32_t configured;
    ListArgs args;
    bool accepted;
  };
  // A three-byte character separates a byte limit from a character limit: 341 of them are 1023
  // bytes and pass, while 342 are 1026 bytes and are refused, though 342 characters would be far
  // below 1024.
  const std::string three_byte = "\xE2\x82\xAC";
  std::string s1023, s1026;
  for (int i = 0; i < 341; ++i) s1023 += three_byte;
  s1026 = s1023 + three_byte;
  const Case cases[] = {
      {"configured 0, no limit", 0, listing_args(RecordKind::Paste), false},
      {"configured 101, no limit", 101, listing_args(RecordKind::Paste), false},
      {"configured 101, limit 5", 101, listing_args(RecordKind::Paste, "", 5), false},
      {"limit 0", 20, listing_args(RecordKind::Paste, "", 0), false},
      {"limit 101", 20, listing_args(RecordKind::Paste, "", 101), false},
      {"limit 100", 20, listing_args(RecordKind::Paste, "", 100), true},
      {"configured 100", 100, listing_args(RecordKind::Paste), true},
      {"offset 100000", 20, listing_args(RecordKind::Paste, "", std::nullopt, 100000), true},
      {"offset 100001", 20, listing_args(RecordKind::Paste, "", std::nullopt, 100001), false},
      {"search 1024 bytes", 20, listing_args(RecordKind::Paste, std::string(1024, 'a')), true},
      {"search 1025 bytes", 20, listing_args(RecordKind::Paste, std::string(1025, 'a')), false},
      {"search 1023 bytes of 341 characters", 20, listing_args(RecordKind::Paste, s1023), true},
      {"search 1026 bytes of 342 characters", 20, listing_args(RecordKind::Paste, s1026), false},
  };
  for (const auto& c : cases) {
    Config settings = listing_all_grants();
    // All cases list paste items, so only the paste limit is varied. A bad configured value is
    // refused even when the request brings a valid limit of its own, as the "configured 101, limit
    // 5" case shows.
    settings.record_query_limits.paste = c.configured;
    auto r = list(settings, c.args);
    EXPECT_EQ(r.ok(), c.accepted) << c.name;
    if (!r.ok()) EXPECT_EQ(r.error(), "Invalid record search or page") << c.name;
  }
  // Each workspace has its own configured limit.
  Config settings = listing_all_grants();
  // A zero image limit refuses image listings, yet the same settings still list path references:
  // only the limit of the requested kind is validated.
  settings.record_query_limits.images = 0;
  EXPECT_FALSE(list(settings, listing_args(RecordKind::Ocr)).ok());
  EXPECT_TRUE(list(settings, listing_args(RecordKind::PathRef)).ok());
}

// Compares the complete compact text, so a renamed, moved or added key fails here. The tag
// system:archive was never seeded as a tag; it appears because the record has an archive month.
TEST_F(ListingFixture, WholeResultInWireOrder) {
  store_.add_path_ref({.id = "r1", .created_at_ms = 7, .archived_month = "2023-10", .filename = "a.txt"});
  const json::Value result = list_ok(listing_all_grants(), listing_args(RecordKind::PathRef));
  EXPECT_EQ(json::to_compact(result),
            "{\"kind\":\"path_ref\",\"records\":[{\"id\":\"r1\",\"summary\":\"a.txt\",\"createdAt\":7,"
            "\"archiveMonth\":\"2023-10\",\"tagIds\":[\"system:archive\"],\"pinScopes\":[],\"isFavorite\":false}],"
            "\"defaultLimit\":20,\"effectiveLimit\":20,\"returnedCount\":1,\"total\":1,\"pageCoveragePercent\":100.0,"
            "\"hasMore\":false,\"nextOffset\":null,\"truncated\":false,\"message\":null}");
}

// Coverage is returned / total × 100, rounded to two decimals: 20 of 30 gives 66.67 and 5 of 30
// gives 16.67. A total of zero gives 0.0 instead of a division. hasMore holds while offset +
// returned is below the total, and nextOffset is that sum: 20 + 10 = 30 ends the list.
TEST_F(ListingFixture, PageSizesAndStatistics) {
  for (int i = 0; i < 30; ++i) store_.add_paste({.id = "p" + std::to_string(i), .text = "note", .modified_at_ms = i});
  store_.add_paste({.id = "odd-1", .text = "odd"});
  store_.add_paste({.id = "odd-2", .text = "odd"});
  store_.add_paste({.id = "odd-3", .text = "odd"});
  struct Case {
    const char* name;
    ListArgs args;
    std::uint32_t effective;
    std::size_t returned;
    std::uint64_t total;
    double percent;
    bool has_more;
    std::optional<std::uint64_t> next;
  };
  const Case cases[] = {
      {"default page", listing_args(RecordKind::Paste, "note"), 20, 20, 30, 66.67, true, 20},
      {"limit above the configured one", listing_args(RecordKind::Paste, "note", 50), 20, 20, 30, 66.67, true, 20},
      {"smaller limit", listing_args(RecordKind::Paste, "note", 5), 5, 5, 30, 16.67, true, 5},
      {"last page", listing_args(RecordKind::Paste, "note", std::nullopt, 20), 20, 10, 30, 33.33, false, std::nullopt},
      {"past the end", listing_args(RecordKind::Paste, "note", std::nullopt, 40), 20, 0, 30, 0.0, false, std::nullopt},
      {"one of three", listing_args(RecordKind::Paste, "odd", 1), 1, 1, 3, 33.33, true, 1},
      {"two of three", listing_args(RecordKind::Paste, "odd", 2), 2, 2, 3, 66.67, true, 2},
      {"no match", listing_args(RecordKind::Paste, "absent"), 20, 0, 0, 0.0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const json::Value r = list_ok(listing_all_grants(), c.args);
    ASSERT_TRUE(r.is_object()) << c.name;
    EXPECT_EQ(r.get("defaultLimit")->as_uint(), 20u) << c.name;
    // A requested limit can lower the page size but not raise it above the configured one: 50
    // becomes 20, while 5 stays 5. defaultLimit keeps reporting the configured value either way.
    EXPECT_EQ(r.get("effectiveLimit")->as_uint(), c.effective) << c.name;
    EXPECT_EQ(r.get("records")->as_array().size(), c.returned) << c.name;
    EXPECT_EQ(r.get("returnedCount")->as_uint(), c.returned) << c.name;
    EXPECT_EQ(r.get("total")->as_uint(), c.total) << c.name;
    // The value must stay a JSON float even when it is whole, as with 0.0, so clients see one
    // number type.
    EXPECT_TRUE(r.get("pageCoveragePercent")->is_float()) << c.name;
    EXPECT_DOUBLE_EQ(r.get("pageCoveragePercent")->as_float(), c.percent) << c.name;
    EXPECT_EQ(r.get("hasMore")->as_bool(), c.has_more) << c.name;
    if (c.next) {
      EXPECT_EQ(r.get("nextOffset")->as_uint(), *c.next) << c.name;
    } else {
      EXPECT_TRUE(r.get("nextOffset")->is_null()) << c.name;
    }
    EXPECT_FALSE(r.get("truncated")->as_bool()) << c.name;
    EXPECT_TRUE(r.get("message")->is_null()) << c.name;
  }
}

TEST_F(ListingFixture, OffsetCeilingTruncates) {
  // 100,050 references in one statement; the ceiling only shows this far out.
  store_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100050) "
      "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
      "SELECT 'ref-' || i, '/files/f' || i, 'f' || i, 1, i, '{}' FROM n");
  struct Case {
    std::uint32_t offset;
    bool truncated;
    std::optional<std::uint64_t> next;
  };
  // With a page of 20, offset 99980 leads to 100000, which is still allowed. Offset 99990 would
  // lead to 100010, so there is no next offset and the answer is marked truncated.
  const Case cases[] = {{99980, false, 100000}, {99990, true, std::nullopt}, {100000, true, std::nullopt}};
  for (const auto& c : cases) {
    const json::Value r = list_ok(listing_all_grants(), listing_args(RecordKind::PathRef, "", std::nullopt, c.offset));
    ASSERT_TRUE(r.is_object()) << c.offset;
    EXPECT_EQ(r.get("total")->as_uint(), 100050u);
    EXPECT_EQ(r.get("returnedCount")->as_uint(), 20u);
    // hasMore stays true at the ceiling because records do remain; truncated and the message
    // explain why they cannot be reached by paging.
    EXPECT_TRUE(r.get("hasMore")->as_bool()) << c.offset;
    EXPECT_EQ(r.get("truncated")->as_bool(), c.truncated) << c.offset;
    if (c.next) {
      EXPECT_EQ(r.get("nextOffset")->as_uint(), *c.next);
      EXPECT_TRUE(r.get("message")->is_null());
    } else {
      EXPECT_TRUE(r.get("nextOffset")->is_null()) << c.offset;
      EXPECT_EQ(r.get("message")->as_string(),
                "The maximum offset is 100000. Narrow the search or ask the local user to narrow the fixed time "
                "range before continuing.");
    }
  }
  // Newest first: offset 99980 starts at the 99,981st newest.
  const json::Value page = list_ok(listing_all_grants(), listing_args(RecordKind::PathRef, "", 2, 99980));
  // Creation time equals the number in the id, so position n, counted from 0, holds ref-(100050 -
  // n). Offset 99980 therefore gives ref-70, then ref-69.
  EXPECT_EQ(listed_ids(page), (std::vector<std::string>{"ref-70", "ref-69"}));
}

TEST_F(ListingFixture, SearchFoldsAsciiLettersOnly) {
  store_.add_paste({.id = "latin", .text = "abc d\xC3\xA9j\xC3\xA0"});  // "abc déjà"
  store_.add_paste({.id = "image", .text = "", .kind = "image", .filename = "Holiday.PNG"});
  struct Case {
    std::string search;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"ABC", {"latin"}},
      {"d\xC3\xA9j", {"latin"}},       // "déj": the same bytes
      {"D\xC3\x89J", {}},              // "DÉJ": É is not folded to é
      {"holiday.png", {"image"}},      // an image item is found by its file name
      {"", {"latin", "image"}},
  };
  for (const auto& c : cases) {
    auto ids = listed_ids(list_ok(listing_all_grants(), listing_args(RecordKind::Paste, c.search)));
    // Both lists are sorted because this test is about which records match, not their order.
    std::sort(ids.begin(), ids.end());
    auto expected = c.ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << c.search;
  }
}

TEST_F(ListingFixture, OrderTimeAndSummaryPerKind) {
  // Images: time, then sort key, then insertion.
  store_.add_image({.id = "i-old", .timestamp_ms = 5, .result = "x"});
  // Three images share time 9, so the later keys decide: sort key 2 comes before 1, and of the two
  // with sort key 2 the later insertion comes first. The deleted image has the newest time, so it
  // would head the list if deletion were not filtered.
  store_.add_image({.id = "i-low", .timestamp_ms = 9, .result = "x", .sort_key = 1});
  store_.add_image({.id = "i-high", .timestamp_ms = 9, .result = "x", .sort_key = 2});
  store_.add_image({.id = "i-high-later", .timestamp_ms = 9, .result = "x", .sort_key = 2});
  store_.add_image({.id = "i-deleted", .timestamp_ms = 99, .result = "x", .deleted_at_ms = 100});
  EXPECT_EQ(listed_ids(list_ok(listing_all_grants(), listing_args(RecordKind::Ocr))),
            (std::vector<std::string>{"i-high-later", "i-high", "i-low", "i-old"}));

  // Paste items: modification time, then insertion; createdAt is that time.
  std::string long_text;
  // 300 two-byte characters are 600 bytes. The expected summary of 240 characters is 480 bytes, so
  // a cut at 240 bytes would end after 120 characters and fail.
  for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9";  // 300 × "é"
  store_.add_paste({.id = "p-a", .text = long_text, .modified_at_ms = 3, .archived_month = "2023-01"});
  store_.add_paste({.id = "p-b", .text = "b", .modified_at_ms = 3});
  store_.add_paste({.id = "p-c", .text = "c", .modified_at_ms = 1});
  const json::Value pastes = list_ok(listing_all_grants(), listing_args(RecordKind::Paste));
  EXPECT_EQ(listed_ids(pastes), (std::vector<std::string>{"p-b", "p-a", "p-c"}));
  // Index 1 is p-a: it ties with p-b at time 3, and p-b was inserted later, so it is listed first.
  const json::Value& first = pastes.get("records")->as_array()[1];
  std::string expected_summary;
  for (int i = 0; i < 240; ++i) expected_summary += "\xC3\xA9";
  EXPECT_EQ(first.get("summary")->as_string(), expected_summary) << "240 characters, not bytes";
  EXPECT_EQ(first.get("createdAt")->as_uint(), 3u);
  EXPECT_EQ(first.get("archiveMonth")->as_string(), "2023-01");
  EXPECT_TRUE(pastes.get("records")->as_array()[0].get("archiveMonth")->is_null());

  store_.add_path_ref({.id = "r-old", .created_at_ms = 1});
  store_.add_path_ref({.id = "r-new", .created_at_ms = 2});
  EXPECT_EQ(listed_ids(list_ok(listing_all_grants(), listing_args(RecordKind::PathRef))),
            (std::vector<std::string>{"r-new", "r-old"}));
}

// contentVersion and cleanupStatus need the cleanup grant plus the text or image-path grant of the
// same workspace, and tagIds needs the tags grant. The pin and favourite keys remain in all these
// cases.
TEST_F(ListingFixture, OrganisationKeysFollowTheGrants) {
  const std::int64_t pk = store_.add_paste({.id = "p", .text = "hello"});
  store_.add_path_ref({.id = "r"});
  // Tags and pins are added in the opposite order to the expected output, so the final checks
  // cannot pass on insertion order alone.
  store_.tag("paste", pk, store_.add_tag("tag-b", "Beta"));
  store_.tag("paste", pk, store_.add_tag("tag-a", "Alpha"));
  store_.pin("paste_archive_pins", pk, 0);
  store_.pin("paste_favorite_pins", pk, 0);
  store_.set_unknown_member("paste_items", "p", "favoriteAtMs", "12");

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*adjust)(Config&);
    RecordKind kind;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> head = {"id", "summary", "createdAt", "archiveMonth"};
  // Appends the optional keys to the four fixed ones. The tail must be given in wire order,
  // because listed_keys is compared element by element.
  auto with = [&head](std::vector<std::string> tail) {
    auto keys = head;
    keys.insert(keys.end(), tail.begin(), tail.end());
    return keys;
  };
  const Case cases[] = {
      {"every grant", [](Config&) {}, RecordKind::Paste,
       with({"contentVersion", "cleanupStatus", "tagIds", "pinScopes", "isFavorite"})},
      {"no tags grant", [](Config& c) { c.permissions.tags = false; }, RecordKind::Paste,
       with({"contentVersion", "cleanupStatus", "pinScopes", "isFavorite"})},
      {"no cleanup grant", [](Config& c) { c.permissions.actions.suggest_cleanup = false; }, RecordKind::Paste,
       with({"tagIds", "pinScopes", "isFavorite"})},
      {"cleanup with image paths only",
       [](Config& c) { c.permissions.read_text.paste = false; }, RecordKind::Paste,
       with({"contentVersion", "cleanupStatus", "tagIds", "pinScopes", "isFavorite"})},
      {"no paste evidence grant (the image ones stay on)",
       [](Config& c) {
         c.permissions.read_text.paste = false;
         c.permissions.image_paths.paste = false;
       },
       RecordKind::Paste, with({"tagIds", "pinScopes", "isFavorite"})},
      {"references never carry a version", [](Config&) {}, RecordKind::PathRef,
       with({"tagIds", "pinScopes", "isFavorite"})},
  };
  for (const auto& c : cases) {
    Config settings = listing_all_grants();
    c.adjust(settings);
    const json::Value r = list_ok(settings, listing_args(c.kind));
    ASSERT_EQ(r.get("records")->as_array().size(), 1u) << c.name;
    EXPECT_EQ(listed_keys(r.get("records")->as_array()[0]), c.keys) << c.name;
  }

  // Held by value on purpose: the element belongs to the temporary answer of list_ok, so a
  // reference to it would dangle after this statement.
  const json::Value record = list_ok(listing_all_grants(), listing_args(RecordKind::Paste)).get("records")->as_array()[0];
  EXPECT_EQ(json::to_compact(*record.get("tagIds")), "[\"tag-a\",\"tag-b\"]");
  EXPECT_EQ(json::to_compact(*record.get("pinScopes")), "[\"favorites\",\"archive\"]");
  EXPECT_TRUE(record.get("isFavorite")->as_bool());
  // The key is present but null: the cleanup grant is on, and no suggestion exists for this
  // record.
  EXPECT_TRUE(record.get("cleanupStatus")->is_null());
}

TEST_F(ListingFixture, FavouriteMarkMustBeAPositiveInteger) {
  // Each entry is raw JSON text, so "\"12\"" is a string and not the number 12. Zero, negative,
  // fractional and null values are refused as marks too.
  const char* marks[] = {"0", "-3", "\"12\"", "1.5", "null"};
  int i = 0;
  for (const char* mark : marks) {
    const std::string id = "p" + std::to_string(i++);
    store_.add_paste({.id = id, .text = "t"});
    store_.set_unknown_member("paste_items", id, "favoriteAtMs", mark);
  }
  const json::Value r = list_ok(listing_all_grants(), listing_args(RecordKind::Paste));
  // An unusable mark only clears isFavorite; the record itself must still be listed, so all five
  // are expected.
  ASSERT_EQ(r.get("records")->as_array().size(), 5u);
  for (const auto& record : r.get("records")->as_array()) {
    EXPECT_FALSE(record.get("isFavorite")->as_bool()) << record.get("id")->as_string();
  }
}

TEST_F(ListingFixture, CleanupStatusOnlyForTheCurrentVersion) {
  store_.add_paste({.id = "now", .text = "current"});
  store_.add_paste({.id = "kept", .text = "current"});
  store_.add_paste({.id = "old", .text = "edited since"});
  // Computes the version from the stored record in its own read transaction, so the expectation
  // follows the content rather than a fixed hash.
  auto version_of = [this](const std::string& id) {
    return run_read_transaction(store_.storage(), [&](db::Connection& conn) {
             return record_content_version(conn, RecordKind::Paste, id);
           }).value();
  };
  auto suggest = [this](const std::string& id, const std::string& version, const char* state) {
    store_.exec(
        "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, created_at_ms) "
        "VALUES ('paste', ?1, '', ?2, ?3, 1)",
        {id, version, std::string(state)});
  };
  // Two suggestions carry the record's current version, so their states must come through
  // unchanged. The third carries a version that is not the current one, so its state must not be
  // shown although the row exists.
  suggest("now", version_of("now"), "suggested");
  suggest("kept", version_of("kept"), "kept");
  suggest("old", "sha256:" + std::string(64, '0'), "suggested");
  std::map<std::string, json::Value> status;
  const json::Value r = list_ok(listing_all_grants(), listing_args(RecordKind::Paste));
  for (const auto& record : r.get("records")->as_array()) {
    // The version handed to the client must equal the one that suggestions are compared with, or a
    // client could not tie a suggestion to what it read.
    EXPECT_EQ(record.get("contentVersion")->as_string(), version_of(record.get("id")->as_string()));
    status[record.get("id")->as_string()] = *record.get("cleanupStatus");
  }
  EXPECT_EQ(json::to_compact(status["now"]), "\"suggested\"");
  EXPECT_EQ(json::to_compact(status["kept"]), "\"kept\"");
  EXPECT_TRUE(status["old"].is_null());
}

TEST_F(ListingFixture, ScopeHidesRecordsAndClosedWorkspacesListNothing) {
  store_.add_paste({.id = "open", .text = "t", .modified_at_ms = 2});
  private_paste("private", "t");
  const std::int64_t hidden = store_.add_paste({.id = "excluded", .text = "t"});
  store_.tag("paste", hidden, store_.add_tag("secret", "Secret"));
  // The private record is given a usable view so that its absence below comes from the scope rules
  // and not from a missing redaction.
  redacted_["private"] = "[REDACTED]";

  Config settings = listing_all_grants();
  settings.record_filter.excluded_tag_ids = {"secret"};
  const json::Value r = list_ok(settings, listing_args(RecordKind::Paste));
  EXPECT_EQ(listed_ids(r), std::vector<std::string>{"open"});
  EXPECT_EQ(r.get("total")->as_uint(), 1u);

  // Redact mode without the text grant is still the plain mode: no private record.
  settings.record_filter.private_records = PrivateRecordsMode::Redact;
  settings.permissions.read_text.paste = false;
  EXPECT_EQ(listed_ids(list_ok(settings, listing_args(RecordKind::Paste))), std::vector<std::string>{"open"});

  // A closed workspace is answered as an empty, successful listing with total 0, not as an error.
  settings.permissions.paste = false;
  const json::Value closed = list_ok(settings, listing_args(RecordKind::Paste));
  EXPECT_TRUE(closed.get("records")->as_array().empty());
  EXPECT_EQ(closed.get("total")->as_uint(), 0u);
}

TEST_F(ListingFixture, RedactionModeSearchesRedactedTextOnly) {
  Config settings = listing_all_grants();
  settings.record_filter.private_records = PrivateRecordsMode::Redact;
  // Newest first: t = 6 .. 1.
  const std::string spans = R"({"privacyManagement":{"redaction":{"spans":[[12,15]]}}})";
  private_paste("priv-shown", "call Bob at 555", 6, spans);
  redacted_["priv-shown"] = "call Bob at [REDACTED]";
  private_paste("priv-raw-only", "Bob's secret 555", 5);
  redacted_["priv-raw-only"] = "[REDACTED]";
  private_paste("priv-no-view", "Bob", 4);
  store_.add_paste({.id = "plain-bob", .text = "BOB plain", .modified_at_ms = 3});
  // Stored spans make a record a candidate; without a raw match it is still no match.
  store_.add_paste({.id = "spans-no-match", .text = "nothing here", .modified_at_ms = 2,
                    .unknown_json = R"({"privacyManagement":{"redaction":{"spans":[]}}})"});
  store_.add_paste({.id = "plain-other", .text = "other", .modified_at_ms = 1});

  const json::Value bob = list_ok(settings, listing_args(RecordKind::Paste, "bob"));
  // Five records are candidates for "bob", but two match. priv-raw-only matches only in its raw
  // text, priv-no-view has no view, and spans-no-match has neither a raw match nor a private tag.
  EXPECT_EQ(listed_ids(bob), (std::vector<std::string>{"priv-shown", "plain-bob"}));
  EXPECT_EQ(bob.get("total")->as_uint(), 2u);
  const auto& shown = bob.get("records")->as_array()[0];
  // A redacted record drops the version, cleanup, tag, pin and favourite keys although all those
  // grants are on, and carries privacy and readOnly instead.
  EXPECT_EQ(listed_keys(shown),
            (std::vector<std::string>{"id", "summary", "createdAt", "archiveMonth", "privacy", "readOnly"}));
  EXPECT_EQ(shown.get("summary")->as_string(), "call Bob at [REDACTED]");
  EXPECT_EQ(shown.get("privacy")->as_string(), "redacted");
  EXPECT_TRUE(shown.get("readOnly")->as_bool());
  // Redaction is applied per record: a plain record in the same answer keeps its organisation
  // keys.
  EXPECT_TRUE(bob.get("records")->as_array()[1].get("isFavorite") != nullptr);

  // A raw value behind the redaction never matches.
  EXPECT_EQ(listed_ids(list_ok(settings, listing_args(RecordKind::Paste, "555"))), std::vector<std::string>{});
  // Only stored spans or a raw match make a candidate: the private record without spans is not
  // searched in its redaction.
  EXPECT_EQ(listed_ids(list_ok(settings, listing_args(RecordKind::Paste, "redacted"))),
            std::vector<std::string>{"priv-shown"});

  // Matches past the page still count; the page starts after the offset.
  const json::Value all = list_ok(settings, listing_args(RecordKind::Paste, "", 2, 1));
  // In time order the five matches are priv-shown, priv-raw-only, plain-bob, spans-no-match and
  // plain-other. Offset 1 with limit 2 takes the second and third, which leaves 1 + 2 = 3 as the
  // next offset.
  EXPECT_EQ(listed_ids(all), (std::vector<std::string>{"priv-raw-only", "plain-bob"}));
  EXPECT_EQ(all.get("total")->as_uint(), 5u) << "every record but the private one without a redaction";
  EXPECT_TRUE(all.get("hasMore")->as_bool());
  EXPECT_EQ(all.get("nextOffset")->as_uint(), 3u);
}

TEST_F(ListingFixture, RedactedSummaryIsCutByCharacters) {
  Config settings = listing_all_grants();
  settings.record_filter.private_records = PrivateRecordsMode::Redact;
  // No spans are stored, but the empty search matches any raw text, so the record is still a
  // candidate.
  private_paste("p", "raw");
  std::string redacted;
  for (int i = 0; i < 250; ++i) redacted += "\xE2\x82\xAC";
  redacted_["p"] = redacted;
  const json::Value r = list_ok(settings, listing_args(RecordKind::Paste));
  // 240 characters of three bytes each are 720 bytes, so the expected cut falls exactly on a
  // character boundary.
  EXPECT_EQ(r.get("records")->as_array()[0].get("summary")->as_string(), redacted.substr(0, 240 * 3));
}

// Runs the real listing and listing_reference over the same store and requires identical rows,
// order and totals. When the rules of scope, search or order change, both sides have to change
// together.
TEST_F(ListingFixture, FasterStatementsListWhatTheSpecifiedOnesList) {
  // A mix over every kind: text and image paste items, private records with and without a current
  // redaction or stored spans, an excluded tag, favourites, archived, deleted and out-of-range rows.
  const std::int64_t excluded = store_.add_tag("tag-x", "X");
  const std::string spans = R"({"privacyManagement":{"redaction":{"spans":[]}}})";
  for (int i = 0; i < 24; ++i) {
    const std::string n = std::to_string(i);
    const std::optional<std::string> month = i % 5 == 0 ? std::optional<std::string>("2023-10") : std::nullopt;
    // The favourite mark wins where both conditions hold, as at i = 0. Stored spans therefore go
    // to 7, 14 and 21.
    const std::string unknown = i % 6 == 0 ? R"({"favoriteAtMs":5})" : (i % 7 == 0 ? spans : "{}");
    // Times repeat every eight items, so several paste items share one time and the page edges
    // depend on the primary-key tie-break.
    const std::int64_t paste = store_.add_paste({.id = "p" + n, .text = "Item " + n + (i % 3 ? " alpha" : " beta"),
                                                 .modified_at_ms = 100 + i % 8, .archived_month = month,
                                                 .unknown_json = unknown,
                                                 .kind = i % 9 == 4 ? "image" : "text",
                                                 .filename = i % 9 == 4 ? "Pic-" + n + ".png" : ""});
    const std::int64_t image = store_.add_image({.id = "i" + n, .timestamp_ms = 100 + i % 5,
                                                 .result = i % 4 ? "Item " + n + " alpha" : "",
                                                 .sort_key = i % 3, .archived_month = month,
                                                 .deleted_at_ms = i % 11 == 10 ? std::optional<std::int64_t>(1)
                                                                               : std::nullopt,
                                                 .unknown_json = unknown});
    store_.add_path_ref({.id = "r" + n, .created_at_ms = 100 + i % 6, .archived_month = month,
                         .filename = "file " + n + (i % 2 ? " alpha" : "")});
    // The private items are 1, 5, 9, 13, 17 and 21, of which 1, 9 and 17 get a view. Item 21 has
    // spans but no view, so it is a candidate that must vanish. For "item 1", item 1 matches in
    // its raw text but not in its view, so it must vanish too.
    if (i % 4 == 1) {
      store_.tag("paste", paste, private_tag_);
      store_.tag("ocr", image, private_tag_);
      if (i % 8 == 1) redacted_["p" + n] = redacted_["i" + n] = "Item [REDACTED] alpha";
    }
    // Items 3, 13 and 23 carry the excluded tag. Item 13 is private as well, so both rules meet on
    // one record.
    if (i % 10 == 3) {
      store_.tag("paste", paste, excluded);
      store_.tag("ocr", image, excluded);
    }
  }

  struct SettingsCase {
    const char* name;
    void (*adjust)(Config&);
  };
  const SettingsCase settings_cases[] = {
      {"default", [](Config&) {}},
      {"excluded tag", [](Config& c) { c.record_filter.excluded_tag_ids = {"tag-x"}; }},
      {"favourites and archived excluded",
       [](Config& c) {
         c.record_filter.exclude_favorites = true;
         c.record_filter.exclude_archived = true;
       }},
      {"time window",
       [](Config& c) {
         // Paste times run from 100 to 107, so this window leaves out records at both ends.
         c.record_filter.from_ms = 102;
         c.record_filter.to_ms = 105;
       }},
      {"redact", [](Config& c) { c.record_filter.private_records = PrivateRecordsMode::Redact; }},
      {"redact with an excluded tag",
       [](Config& c) {
         c.record_filter.private_records = PrivateRecordsMode::Redact;
         c.record_filter.excluded_tag_ids = {"tag-x"};
       }},
      {"redact without text grants",
       [](Config& c) {
         c.record_filter.private_records = PrivateRecordsMode::Redact;
         // Turns both text grants off, which sends Redact mode down the plain branch for images
         // and paste items alike.
         c.permissions.read_text = {false, false};
       }},
  };
  const char* searches[] = {"", "ALPHA", "item 1", "[redacted]", "png", "absent"};
  struct PageCase {
    std::uint32_t limit;
    std::uint32_t offset;
  };
  // A first page, a page with an offset, and a limit above the configured 20. With 24 records
  // seeded per kind, the last can still leave matches that appear only in the total.
  const PageCase pages[] = {{3, 0}, {4, 5}, {100, 0}};
  for (const auto& sc : settings_cases) {
    Config settings = listing_all_grants();
    sc.adjust(settings);
    for (RecordKind kind : kAllRecordKinds) {
      for (const char* search : searches) {
        for (const auto& page : pages) {
          const std::string label = std::string(sc.name) + " / " + std::string(record_kind_name(kind)) + " / \"" +
                                    search + "\" / " + std::to_string(page.limit) + "@" + std::to_string(page.offset);
          auto expected = run_read_transaction(store_.storage(), [&](db::Connection& conn) {
            // The reference does not clamp, so the configured size of 20 is applied here. Changing
            // the default limit in Config would require changing this number.
            return listing_reference(conn, settings, kind, search, std::min(page.limit, 20u), page.offset);
          });
          ASSERT_TRUE(expected.ok()) << label << ": " << expected.error().debug();
          const json::Value r = list_ok(settings, listing_args(kind, search, page.limit, page.offset));
          ASSERT_TRUE(r.is_object()) << label;
          std::vector<std::string> rows;
          for (const auto& record : r.get("records")->as_array()) {
            // Must build the same "id|summary|private" text as listing_reference. The presence of
            // the privacy key stands for the private flag, since plain records do not carry it.
            rows.push_back(record.get("id")->as_string() + "|" + record.get("summary")->as_string() + "|" +
                           (record.get("privacy") ? "1" : "0"));
          }
          EXPECT_EQ(rows, expected->rows) << label;
          EXPECT_EQ(r.get("total")->as_uint(), expected->total) << label;
        }
      }
    }
  }
}

TEST_F(ListingFixture, FailuresAnswerTheirDisplayText) {
  Config settings = listing_all_grants();
  settings.record_filter.private_records = PrivateRecordsMode::Redact;
  private_paste("p", "raw");
  privacy_fails_ = true;
  // A resolver error ends the whole listing. Skipping the record, as is done for a missing view,
  // would hide the failure behind a shorter list.
  auto r = list(settings, listing_args(RecordKind::Paste));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "数据格式错误：privacy view failed");
  // A broken bound is answered before anything is read.
  auto bounds = list(settings, listing_args(RecordKind::Paste, "", std::nullopt, 100001));
  ASSERT_FALSE(bounds.ok());
  EXPECT_EQ(bounds.error(), "Invalid record search or page");
  // The read connection went back clean: the next listing works.
  privacy_fails_ = false;
  EXPECT_TRUE(list(settings, listing_args(RecordKind::Paste)).ok());
}

}  // namespace
}  // namespace tova::automation
