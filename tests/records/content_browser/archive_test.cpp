// The content archive and its undo as the UI calls them, in process on an injected clock and a
// fixed time zone: restore order and the image sort key, the retention pass after a restore, the
// archive month, the refusals, what the undo puts back, the proof (byte for byte, and what changes
// it), expiry at the millisecond; and one round trip through the executable.
#include "records/content_browser/archive.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "records/command_fixture.h"
#include "records/content_browser/commands.h"
#include "records/content_browser/snapshot.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "storage/assets_fs.h"
#include "storage/retention.h"
#include "support/app_home.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

using db::SqlValue;

constexpr const char* kChanged = "数据格式错误：content_archive_changed";
constexpr const char* kExpired = "数据格式错误：content_archive_undo_expired";
constexpr const char* kSelection = "数据格式错误：content_selection_invalid";
constexpr const char* kUnavailable = "数据格式错误：content_record_unavailable";

RetentionSettingsKeys no_limits() {
  RetentionSettingsKeys keys;
  keys.enable_max_history_count = false;
  keys.enable_text_paste_history_limit = false;
  keys.enable_path_ref_history_limit = false;
  return keys;
}

std::string table_of(const std::string& kind) {
  return kind == "ocr" ? "ocr_records" : kind == "paste" ? "paste_items" : "path_references";
}

std::string refs(const std::vector<std::pair<std::string, std::string>>& list) {
  std::string out = "[";
  for (const auto& [kind, id] : list)
    out += fmt::format("{}{{\"kind\":\"{}\",\"id\":\"{}\"}}", out.size() > 1 ? "," : "", kind, id);
  return out + "]";
}

class ContentArchiveTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    set_tz("UTC0");
    clock_ = std::make_shared<TestClock>(kNow);
    set_clock(clock_);
    set_keys(no_limits());
    start_dispatcher(store, register_content_archive_commands);
  }
  void TearDown() override {
    RecordCommandTest<>::TearDown();
    set_retention_settings_reader({});
    set_clock(nullptr);
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  static void set_tz(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void set_keys(RetentionSettingsKeys keys) {
    set_retention_settings_reader([keys] { return Result<RetentionSettingsKeys, std::string>(keys); });
  }

  std::string archive(const std::vector<std::pair<std::string, std::string>>& list, bool archived = true) {
    return ok("set_content_archive", fmt::format(R"({{"references":{},"archived":{}}})", refs(list), archived));
  }
  // The undo token of an answer.
  static std::string token_of(const std::string& answer) {
    std::smatch m;
    static const std::regex re(R"re("undoToken":"([0-9a-f]{32})")re");
    EXPECT_TRUE(std::regex_search(answer, m, re)) << answer;
    return m.size() > 1 ? m[1].str() : std::string();
  }
  std::string undo_error(const std::string& token) {
    return fails("undo_content_archive", fmt::format(R"({{"undoToken":"{}"}})", token));
  }
  void undo(const std::string& token) {
    EXPECT_EQ(ok("undo_content_archive", fmt::format(R"({{"undoToken":"{}"}})", token)), "null");
  }

  std::string text(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto guard = lock_writer_connection(store.storage());
    auto v = (*guard)->query_text(sql, params);
    EXPECT_TRUE(v) << sql << ": " << v.error().display();
    return v ? *v : std::string();
  }
  std::string month(const std::string& kind, const std::string& id) {
    return text(fmt::format("SELECT COALESCE(archived_month,'-') FROM {} WHERE id=?1", table_of(kind)), {SqlValue(id)});
  }
  // "created/restored/order", "none" without a row.
  std::string activity(const std::string& kind, const std::string& id) {
    return text(
        "SELECT COALESCE((SELECT created_at_ms||'/'||COALESCE(restored_at_ms,'null')||'/'||restore_order FROM "
        "record_activity WHERE kind=?1 AND record_id=?2),'none')",
        {SqlValue(kind), SqlValue(id)});
  }
  std::int64_t order_of(const std::string& kind, const std::string& id) {
    return store.query_i64("SELECT restore_order FROM record_activity WHERE kind=?1 AND record_id=?2",
                           {SqlValue(kind), SqlValue(id)});
  }
  content_archive::Receipt receipt(const std::string& token) {
    auto r = parse_content_archive_receipt(
        text("SELECT receipt FROM content_archive_undo WHERE id=?1", {SqlValue(token)}));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : content_archive::Receipt{};
  }

  std::shared_ptr<TestClock> clock_;
  SeedStore store;

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(ContentArchiveTest, RestoreOrdersTheSelectionOnTopAndMovesImagesToTheTopSortKey) {
  store.add_image({.id = "top", .timestamp_ms = 100, .sort_key = 500});
  store.add_image({.id = "A", .timestamp_ms = 1000, .sort_key = 7, .archived_month = "2023-01"});
  store.add_paste({.id = "B", .text = "b", .modified_at_ms = 2000, .archived_month = "2023-02"});
  store.add_path_ref({.id = "C", .created_at_ms = 3000, .archived_month = "2023-03"});
  store.set_activity("paste", "B", 42, std::nullopt, 0);
  store.set_activity("ocr", "top", 100, 90, 10);
  store.exec("DELETE FROM record_activity WHERE kind='path_ref' AND record_id='C'");

  // C given in its array form; the answer writes every reference as an object.
  const std::string answer = ok("set_content_archive",
                                R"({"references":[{"kind":"ocr","id":"A"},{"id":"B","kind":"paste"},)"
                                R"(["path_ref","C"]],"archived":false})");
  EXPECT_EQ(answer.find(R"({"changed":[{"kind":"ocr","id":"A"},{"kind":"paste","id":"B"},)"
                        R"({"kind":"path_ref","id":"C"}],"autoArchived":[],"deferred":[],"undoToken":")"),
            0u)
      << answer;
  token_of(answer);

  // A on top, then B, then C, all above every earlier restore.
  EXPECT_GT(order_of("ocr", "A"), order_of("paste", "B"));
  EXPECT_GT(order_of("paste", "B"), order_of("path_ref", "C"));
  EXPECT_GT(order_of("path_ref", "C"), 10);
  // A kept activity row keeps its first-seen time; a missing one starts at the record's time.
  EXPECT_EQ(activity("paste", "B"), fmt::format("42/{}/{}", kNow, order_of("paste", "B")));
  EXPECT_EQ(activity("path_ref", "C"), fmt::format("3000/{}/{}", kNow, order_of("path_ref", "C")));
  EXPECT_EQ(text("SELECT sort_key||'/'||row_version||'/'||updated_at_ms FROM ocr_records WHERE id='A'"),
            fmt::format("501/2/{}", kNow));
  EXPECT_EQ(month("ocr", "A") + month("paste", "B") + month("path_ref", "C"), "---");
  // Nothing else of a paste item changes.
  EXPECT_EQ(text("SELECT text_content||'/'||modified_at_ms||'/'||unknown_json FROM paste_items WHERE id='B'"),
            "b/2000/{}");
}

TEST_F(ContentArchiveTest, RestoreArchivesPastTheLimitOfTheRestoredKindsOnlyAndUndoesIt) {
  RetentionSettingsKeys keys = no_limits();
  keys.enable_text_paste_history_limit = true;
  keys.text_paste_history_limit = 2;
  keys.enable_max_history_count = true;
  keys.max_history_count = 1;
  set_keys(keys);
  store.add_image({.id = "i1", .timestamp_ms = 100});
  store.add_image({.id = "i2", .timestamp_ms = 200});
  store.add_paste({.id = "p-old", .text = "o", .modified_at_ms = 100});
  store.add_paste({.id = "p-new", .text = "n", .modified_at_ms = 200});
  const auto pinned = store.add_paste({.id = "p-pin", .text = "p", .modified_at_ms = 10});
  store.pin("paste_pins", pinned, 0);
  store.add_paste({.id = "r1", .text = "1", .modified_at_ms = 50, .archived_month = "1970-01"});
  store.add_paste({.id = "r2", .text = "2", .modified_at_ms = 60, .archived_month = "1970-01"});

  // r1 and r2 take both places, so the two older units leave; the pinned one stays without a place;
  // the three remaining units still exceed the limit. Image records are over theirs but untouched.
  const std::string answer = archive({{"paste", "r1"}, {"paste", "r2"}}, false);
  EXPECT_EQ(answer.find(R"({"changed":[{"kind":"paste","id":"r1"},{"kind":"paste","id":"r2"}],)"
                        R"("autoArchived":[{"kind":"paste","id":"p-new"},{"kind":"paste","id":"p-old"}],)"
                        R"("deferred":[{"kind":"paste","count":3,"limit":2}],"undoToken":")"),
            0u)
      << answer;
  EXPECT_EQ(month("paste", "p-new") + month("paste", "p-old") + month("paste", "p-pin"), "1970-011970-01-");
  EXPECT_EQ(month("ocr", "i1") + month("ocr", "i2"), "--");

  const std::string token = token_of(answer);
  const auto stored = receipt(token);
  ASSERT_EQ(stored.before.size(), 4u);
  ASSERT_EQ(stored.after.size(), 4u);
  EXPECT_EQ(stored.before[0].month, "1970-01");
  EXPECT_EQ(stored.after[0].month, std::nullopt);
  EXPECT_EQ(stored.before[2].reference.id, "p-new");
  EXPECT_EQ(stored.before[2].month, std::nullopt);
  EXPECT_EQ(stored.after[2].month, "1970-01");
  EXPECT_EQ(stored.after[2].reference, stored.before[2].reference);

  clock_->advance(std::chrono::seconds(1));
  undo(token);
  EXPECT_EQ(month("paste", "r1") + month("paste", "r2") + month("paste", "p-new") + month("paste", "p-old"),
            "1970-011970-01--");
  // The activity rows end as they were before the call: no restore stamp is left.
  EXPECT_EQ(activity("paste", "r1"), "50/null/0");
  EXPECT_EQ(activity("paste", "p-new"), "200/null/0");
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM content_archive_undo"), 0);
  EXPECT_EQ(undo_error(token), kExpired);
}

TEST_F(ContentArchiveTest, RestoreWithRetentionKeptRunsNoPass) {
  RetentionSettingsKeys keys = no_limits();
  keys.history_retention_mode = "keep";
  keys.enable_text_paste_history_limit = true;
  keys.text_paste_history_limit = 1;
  set_keys(keys);
  store.add_paste({.id = "a", .text = "a", .modified_at_ms = 100});
  store.add_paste({.id = "r", .text = "r", .modified_at_ms = 50, .archived_month = "1970-01"});
  const std::string answer = archive({{"paste", "r"}}, false);
  EXPECT_NE(answer.find(R"("autoArchived":[],"deferred":[],)"), std::string::npos) << answer;
  EXPECT_EQ(month("paste", "a"), "-");
}

TEST_F(ContentArchiveTest, ArchiveFilesARecordUnderTheLocalMonthItWasFirstSeen) {
  set_tz("CST-8");  // eight hours ahead of UTC
  struct Case {
    std::string kind, id;
    std::int64_t time_column;
    std::optional<std::int64_t> first_seen;  // the activity row's created_at_ms; none: no row
    std::string expected;
  };
  const std::vector<Case> cases = {
      // 2025-01-31 23:30 UTC is already February here.
      {"ocr", "late-january", 1'738'366'200'000, 1'738'366'200'000, "2025-02"},
      // The activity row's first-seen time wins over the record's own column.
      {"path_ref", "seen-earlier", 1'738'366'200'000, 1'718'409'600'000, "2024-06"},
      // No activity row: the record's time column.
      {"paste", "no-activity", 1'718'409'600'000, std::nullopt, "2024-06"},
      // First seen at 0: the month of the call (2023-11-15 06:13 here).
      {"paste", "never-seen", 0, 0, "2023-11"},
  };
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& c : cases) {
    if (c.kind == "ocr")
      store.add_image({.id = c.id, .timestamp_ms = c.time_column});
    else if (c.kind == "paste")
      store.add_paste({.id = c.id, .text = c.id, .modified_at_ms = c.time_column});
    else
      store.add_path_ref({.id = c.id, .created_at_ms = c.time_column});
    if (c.first_seen)
      store.set_activity(c.kind, c.id, *c.first_seen, std::nullopt, 0);
    else
      store.exec("DELETE FROM record_activity WHERE kind=?1 AND record_id=?2", {SqlValue(c.kind), SqlValue(c.id)});
    list.emplace_back(c.kind, c.id);
  }
  store.add_paste({.id = "filed", .text = "f", .archived_month = "2020-01"});
  list.emplace_back("paste", "filed");

  const std::string answer = archive(list);
  // The record filed already is left out.
  EXPECT_EQ(answer.find("{\"changed\":" + refs({list.begin(), list.end() - 1}) + ",\"autoArchived\":[]"), 0u)
      << answer;
  for (const auto& c : cases) EXPECT_EQ(month(c.kind, c.id), c.expected) << c.id;
  EXPECT_EQ(month("paste", "filed"), "2020-01");
}

TEST_F(ContentArchiveTest, RefusedSelectionsAndMissingRecordsChangeNothing) {
  store.add_paste({.id = "p", .text = "p"});
  store.add_image({.id = "gone", .deleted_at_ms = 5});
  std::string thousand = "[", thousand_one;
  for (int i = 0; i < 1000; ++i) thousand += fmt::format("{}[\"paste\",\"x{}\"]", i ? "," : "", i);
  thousand_one = thousand + R"(,["paste","p"]])";
  thousand += "]";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[]", kSelection},
      {R"([{"kind":"paste","id":"p"},["paste","p"]])", kSelection},
      {thousand_one, kSelection},
      // 1000 pass the selection check; the first missing record ends the call.
      {thousand, kUnavailable},
      // Walked from the last: p is archived first, then rolled back with the rest.
      {R"([["paste","missing"],["paste","p"]])", kUnavailable},
      {R"([["ocr","gone"]])", kUnavailable},
  };
  for (const auto& [list, expected] : refused)
    EXPECT_EQ(fails("set_content_archive", R"({"archived":true,"references":)" + list + "}"), expected)
        << list.substr(0, 80);
  EXPECT_EQ(month("paste", "p"), "-");

  // Already in the requested state: nothing changed, no receipt.
  EXPECT_EQ(archive({{"paste", "p"}}, false), R"({"changed":[],"autoArchived":[],"deferred":[],"undoToken":null})");
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM content_archive_undo"), 0);
}

TEST_F(ContentArchiveTest, UndoPutsBackMonthSortKeyAndActivityExactly) {
  store.add_image({.id = "img", .timestamp_ms = 100, .sort_key = 9});
  store.set_activity("ocr", "img", 100, 77, 5);
  store.add_paste({.id = "bare", .text = "b", .modified_at_ms = 100});
  store.exec("DELETE FROM record_activity WHERE kind='paste' AND record_id='bare'");
  store.add_path_ref({.id = "back", .created_at_ms = 300, .archived_month = "2022-02"});

  const std::string token = token_of(archive({{"ocr", "img"}, {"paste", "bare"}}));
  const std::string restore = token_of(archive({{"path_ref", "back"}}, false));
  EXPECT_EQ(month("ocr", "img") + month("paste", "bare"), "1970-011970-01");

  clock_->advance(std::chrono::seconds(5));
  undo(token);
  EXPECT_EQ(month("ocr", "img") + month("paste", "bare"), "--");
  EXPECT_EQ(text("SELECT sort_key||'/'||row_version||'/'||updated_at_ms FROM ocr_records WHERE id='img'"),
            fmt::format("9/3/{}", kNow + 5000));
  EXPECT_EQ(activity("ocr", "img"), "100/77/5");
  EXPECT_EQ(activity("paste", "bare"), "none");

  // A move out of the archive goes back into its month.
  undo(restore);
  EXPECT_EQ(month("path_ref", "back"), "2022-02");
  EXPECT_EQ(activity("path_ref", "back"), "300/null/0");
}

TEST_F(ContentArchiveTest, AnyChangeTheUserCanMakeBreaksTheProofButATagRenameKeepingTheOrderDoesNot) {
  struct Case {
    std::string name;
    std::function<void(std::int64_t pk, const std::string& id)> change;
    std::string expected;  // the undo's error, empty when it succeeds
  };
  // Each record carries the tags alpha-<id> and beta-<id> and sits in its own content group.
  const std::vector<Case> cases = {
      {"tag added",
       [&](std::int64_t pk, const std::string& id) { store.tag("paste", pk, store.add_tag("t-" + id, "gamma-" + id)); },
       kChanged},
      {"pinned in the archive", [&](std::int64_t pk, const std::string&) { store.pin("paste_archive_pins", pk, 0); },
       kChanged},
      {"group renamed",
       [&](std::int64_t, const std::string& id) {
         store.exec("UPDATE content_groups SET name='renamed' WHERE id=?1", {SqlValue("content:" + id)});
       },
       kChanged},
      {"favourite",
       [&](std::int64_t, const std::string& id) { store.set_unknown_member("paste_items", id, "favoriteAtMs", "123"); },
       kChanged},
      {"text edited",
       [&](std::int64_t, const std::string& id) {
         store.exec("UPDATE paste_items SET text_content='edited' WHERE id=?1", {SqlValue(id)});
       },
       kChanged},
      {"tag renamed, order kept",
       [&](std::int64_t, const std::string& id) {
         store.exec("UPDATE tags SET name=?1, name_key=?1 WHERE id=?2",
                    {SqlValue("aardvark-" + id), SqlValue("a-" + id)});
       },
       ""},
      {"tag renamed, order changed",
       [&](std::int64_t, const std::string& id) {
         store.exec("UPDATE tags SET name=?1, name_key=?1 WHERE id=?2", {SqlValue("zeta-" + id), SqlValue("a-" + id)});
       },
       kChanged},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("rec{}", n++);
    const auto pk = store.add_paste({.id = id, .text = "text", .modified_at_ms = 100});
    store.tag("paste", pk, store.add_tag("a-" + id, "alpha-" + id));
    store.tag("paste", pk, store.add_tag("b-" + id, "beta-" + id));
    store.add_group("content:" + id, 1, "group");
    store.add_group_member("paste", id, "content:" + id, 0);
    const std::string token = token_of(archive({{"paste", id}}));
    c.change(pk, id);
    if (c.expected.empty()) {
      undo(token);
      EXPECT_EQ(month("paste", id), "-") << c.name;
    } else {
      EXPECT_EQ(undo_error(token), c.expected) << c.name;
      // Nothing moved and the receipt is still there.
      EXPECT_EQ(month("paste", id), "1970-01") << c.name;
      EXPECT_EQ(store.query_i64("SELECT count(*) FROM content_archive_undo WHERE id=?1", {SqlValue(token)}), 1)
          << c.name;
    }
  }

  // An image record soft-deleted after the move is no longer there to put back.
  store.add_image({.id = "img"});
  const std::string token = token_of(archive({{"ocr", "img"}}));
  store.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id='img'");
  EXPECT_EQ(undo_error(token), kUnavailable);
}

TEST_F(ContentArchiveTest, ProofIsTheDigestOfRowActivityTagsGroupAndPins) {
  const auto pk = store.add_path_ref({.id = "p", .created_at_ms = 1000, .unknown_json = R"({"k":"é"})"});
  store.pin("path_reference_favorite_pins", pk, 3);
  store.set_activity("path_ref", "p", 900, 950, 4);

  std::string bytes;
  const auto le64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto integer = [&](std::int64_t v) {
    bytes += 'i';
    le64(static_cast<std::uint64_t>(v));
  };
  const auto str = [&](const std::string& v) {
    bytes += 's';
    le64(v.size());
    bytes += v;
  };
  // The row's columns in table order: path_ref_pk, id, original_path, backup_asset_file_pk (null),
  // backup_path (null), filename, byte_size, created_at_ms, archived_month (null), unknown_json.
  integer(pk);
  str("p");
  str("/files/p");
  bytes += "nn";
  str("p");
  integer(1);
  integer(1000);
  bytes += 'n';
  str(R"({"k":"é"})");
  bytes += R"({"created":900,"restored":950,"order":4})";
  bytes += "[]";  // no tags
  bytes += "[]";  // no content group
  bytes += "null3null";  // history, favorites, archive pins

  auto guard = lock_writer_connection(store.storage());
  ASSERT_TRUE(guard);
  auto tags = record_tag_ids(**guard, RecordKind::PathRef, "p");
  ASSERT_TRUE(tags && tags->empty());
  auto snapshot = capture_content_snapshot(**guard, RecordRef{RecordKind::PathRef, "p"});
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->proof, tova::sha256_hex_of(bytes));
  EXPECT_EQ(json::encode_text(*snapshot),
            R"({"reference":{"kind":"path_ref","id":"p"},"month":null,"sort":null,)"
            R"("activity":{"created":900,"restored":950,"order":4},"proof":")" + snapshot->proof + R"("})");
  // Unchanged, the same again; any column changes it, also one the UI never shows.
  auto again = capture_content_snapshot(**guard, RecordRef{RecordKind::PathRef, "p"});
  EXPECT_EQ(again->proof, snapshot->proof);
  ASSERT_TRUE((*guard)->execute("UPDATE path_references SET byte_size=2 WHERE id='p'"));
  again = capture_content_snapshot(**guard, RecordRef{RecordKind::PathRef, "p"});
  EXPECT_NE(again->proof, snapshot->proof);
}

TEST_F(ContentArchiveTest, ReceiptsReadInEveryFormAndABadOneIsAJsonError) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      // Snapshots without month, sort and activity; the array forms of receipt and reference.
      {R"([[{"reference":["paste","x"],"proof":"p"}],[]])", ""},
      {R"({"after":[],"before":[],"unknown":1})", ""},
      {R"({"before":[{"reference":{"kind":"paste","id":"x"}}],"after":[]})", "missing field `proof`"},
      {R"({"before":[],"before":[],"after":[]})", "duplicate field `before`"},
      {R"({"before":[],"after":[]} x)", "trailing characters at line 1"},
  };
  for (const auto& [receipt_text, error] : texts) {
    auto r = parse_content_archive_receipt(receipt_text);
    if (error.empty()) {
      EXPECT_TRUE(r) << receipt_text << ": " << r.error().display();
      if (r && !r->before.empty()) {
        EXPECT_EQ(r->before[0].month, std::nullopt);
        EXPECT_EQ(r->before[0].activity, std::nullopt);
      }
    } else {
      ASSERT_FALSE(r) << receipt_text;
      EXPECT_EQ(r.error().display().rfind("JSON 解析失败：", 0), 0u) << r.error().display();
      EXPECT_NE(r.error().display().find(error), std::string::npos) << r.error().display();
    }
  }
  // An empty receipt undoes nothing and is consumed.
  store.exec("INSERT INTO content_archive_undo VALUES('empty','{\"before\":[],\"after\":[]}',?1)", {SqlValue(kNow)});
  undo("empty");
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM content_archive_undo"), 0);
}

TEST_F(ContentArchiveTest, ReceiptHoldsToItsExpiryMillisecondAndExpiredOnesArePurged) {
  for (const char* id : {"x", "y", "z"}) store.add_paste({.id = id, .text = id});
  const std::string first = token_of(archive({{"paste", "x"}}));
  const std::string second = token_of(archive({{"paste", "y"}}));
  EXPECT_NE(first, second);
  EXPECT_EQ(store.query_i64("SELECT expires_at_ms FROM content_archive_undo WHERE id=?1", {SqlValue(first)}),
            kNow + 120'000);

  clock_->set_now_ms(kNow + 120'000);
  undo(first);
  clock_->set_now_ms(kNow + 120'001);
  EXPECT_EQ(undo_error(second), kExpired);
  EXPECT_EQ(month("paste", "y"), "1970-01");

  // The next call that changes something drops the expired receipt.
  const std::string third = token_of(archive({{"paste", "z"}}));
  EXPECT_EQ(text("SELECT group_concat(id) FROM content_archive_undo"), third);
}

// The two commands through the executable: a restore, its undo, and the undo refused the second time.
class ContentArchiveExecutableTest : public AppHomeTest {};

TEST_F(ContentArchiveExecutableTest, RestoreAndUndoThroughTheExecutable) {
  seed(
      "INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms,archived_month) "
      "VALUES('f','/files/f','f',1,1000,'2024-01');");
  auto restored = invoke("set_content_archive", R"({"references":[["path_ref","f"]],"archived":false})");
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  std::smatch m;
  const std::regex answer(
      R"re(^\{"changed":\[\{"kind":"path_ref","id":"f"\}\],"autoArchived":\[\],"deferred":\[\],)re"
      R"re("undoToken":"([0-9a-f]{32})"\}\n$)re");
  ASSERT_TRUE(std::regex_match(restored.out, m, answer)) << restored.out;
  const std::string args = R"({"undoToken":")" + m[1].str() + R"("})";

  auto undone = invoke("undo_content_archive", args);
  ASSERT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(undone.out, "null\n");
  auto again = invoke("undo_content_archive", args);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, std::string(kExpired) + "\n");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("operation":"history_write")"), std::string::npos) << lines[0];

  auto storage = open_storage(data());
  ASSERT_TRUE(storage);
  auto month = (*storage)->writer().conn.query_text("SELECT archived_month FROM path_references WHERE id='f'");
  ASSERT_TRUE(month);
  EXPECT_EQ(*month, "2024-01");
}

}  // namespace
}  // namespace tova::testing
