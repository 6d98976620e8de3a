// Related records: the index built from the store, the four reasons and their ranking, the limits
// of the walk, and what a pass remembers between records.
#include <gtest/gtest.h>

#include "markdown_mirror/records.h"
#include "privacy_management/state/privacy_store.h"
#include "privacy_management/state/state.h"
#include "support/scoped_env.h"

namespace tova::markdown_mirror {
namespace {

// Each test gets a new fixture, so store, index and both memories start out fresh. The order is
// fixed: the helpers write rows, build_index() takes a snapshot of them, related_ids() walks that
// snapshot. A row added after build_index() cannot be related until the index is built again.
class MirrorRelatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is pinned so that no expected value depends on the machine running the tests;
    // tzset() has to follow the change for the C library to notice it.
    tz_ = std::make_unique<::tova::testing::ScopedEnvVar>("TZ", std::string("UTC"));
    ::tzset();
    store.exec("INSERT INTO tags(id, name, name_key) VALUES ('t1','one','one'), ('t2','two','two'), ('t3','three','three')");
    store.exec("INSERT INTO content_groups(id, name) VALUES ('g1', 'Group'), ('g2', 'Other')");
    store.exec("INSERT INTO source_apps(id, name, path, platform) VALUES ('app1', 'Editor', '/e', 'linux')");
    config.include_history = true;
    config.include_related = true;
  }
  void TearDown() override {
    // Restoring TZ first matters: tzset() before the reset would load UTC again and leave it in
    // force for later tests.
    tz_.reset();
    ::tzset();
  }

  // A text paste at `at` ms; its own asset file unless `file` is given.
  std::int64_t paste(const std::string& id, std::int64_t at, std::optional<std::int64_t> file = std::nullopt,
                     const std::string& unknown_json = "{}") {
    const std::int64_t pk = store.add_paste_item(id, "text of " + id, false, file ? *file : store.asset_file(), unknown_json);
    // Both stored times are set to the same value, so the expected orders do not depend on when
    // the row was inserted or on which of the two a query reads.
    store.exec("UPDATE paste_items SET modified_at_ms=?1 WHERE id=?2", {at, id});
    store.exec("UPDATE record_activity SET created_at_ms=?1 WHERE kind='paste' AND record_id=?2", {at, id});
    return pk;
  }
  // The key is looked up by the tag's id. An id missing from `tags` selects no row, so nothing is
  // inserted and no error shows; a new tag has to be added in SetUp() first.
  void tag(std::int64_t item_pk, const char* tag_id) {
    store.exec("INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT ?1, tag_pk FROM tags WHERE id=?2",
               {item_pk, std::string(tag_id)});
  }
  void group(const std::string& id, const char* group_id, RecordKind kind = RecordKind::Paste) {
    // Every member gets position 0, so the position cannot account for any order a test expects
    // within a group.
    store.exec("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES (?1, ?2, ?3, 0)",
               {std::string(record_kind_name(kind)), id, std::string(group_id)});
  }
  void app(const std::string& id) {
    store.exec("INSERT INTO source_app_records(kind, record_id, app_id, evidence) VALUES ('paste', ?1, 'app1', 'x')",
               {id});
  }

  void build_index() {
    auto guard = lock_writer_connection(store.storage());
    // A failed ASSERT leaves this helper but not the calling test, which would then run on with
    // the previous index or with none.
    ASSERT_TRUE(guard.ok());
    auto built = build_related_index(**guard);
    ASSERT_TRUE(built.ok()) << built.error();
    // Replaces the earlier snapshot only. `memory` and `record_cache` keep what they hold, so a
    // test that wants a clean second walk clears them itself.
    index = std::move(built).value();
  }

  // The related ids of a record, or "<none>" when it is not mirrored.
  std::vector<std::string> related_ids(const std::string& id, bool fresh = false, RecordKind kind = RecordKind::Paste) {
    auto guard = lock_writer_connection(store.storage());
    EXPECT_TRUE(guard.ok());
    // With no index built the scope carries a null pointer, the same state as related records
    // being switched off. Both memories belong to the fixture, so successive calls act like
    // successive records of one pass.
    RelatedScope scope{data_folder, config, "en_US", index ? &*index : nullptr, memory, &record_cache};
    auto record = collect_related_in(scope, **guard, kind, id, fresh);
    EXPECT_TRUE(record.ok()) << (record.ok() ? "" : record.error());
    if (!record.ok() || !record->has_value()) return {"<none>"};
    std::vector<std::string> out;
    for (const auto& entry : (*record)->related) out.push_back(entry.reference.id);
    return out;
  }

  ::tova::testing::PrivacyStore store;
  std::unique_ptr<::tova::testing::ScopedEnvVar> tz_;
  // Initialised from `store`, so it must stay declared after it; members are constructed in
  // declaration order.
  std::filesystem::path data_folder = *store.storage().data_directory();
  MirrorConfig config;
  std::optional<RelatedIndex> index;
  // An entry can also hold an empty value: the candidate was looked at and found not to be
  // mirrored. That negative answer is remembered just like a positive one.
  CandidateMemory memory;
  std::unordered_map<RecordRef, std::optional<MirrorRecord>> record_cache;
};

// Tags are attached as t2 then t1 to show that the index sorts them, and the times run against the
// insertion order to show that by_app is sorted by time, oldest first: b at 1000, c at 2000, a at
// 3000.
TEST_F(MirrorRelatedTest, IndexReadsKeysTagsAndOrdersApplicationsByTime) {
  const std::int64_t shared = store.asset_file();
  const std::int64_t a = paste("a", 3000, shared);
  paste("b", 1000, shared);
  paste("c", 2000);
  tag(a, "t2");
  tag(a, "t1");
  store.link_private("paste_item_tags", "item_pk", a);
  group("a", "g1");
  for (const char* id : {"a", "b", "c"}) app(id);
  build_index();

  ASSERT_EQ(index->rows.size(), 3u);
  const RelatedRow& row = index->rows[index->by_ref.at(RecordRef{RecordKind::Paste, "a"})];
  EXPECT_EQ(row.tags, (std::vector<std::string>{"t1", "t2"}));  // sorted, the system tag gone
  EXPECT_EQ(row.group, std::optional<std::string>("g1"));
  EXPECT_EQ(row.at, std::optional<std::int64_t>(3000));
  EXPECT_EQ(row.app, std::optional<std::string>("app1"));
  // For a paste the order text is the name of its kind; it breaks ties between candidates with
  // equal score and time.
  EXPECT_EQ(row.order, "paste");
  ASSERT_TRUE(row.path.has_value());
  EXPECT_EQ(index->by_path.at(*row.path).size(), 2u);
  EXPECT_EQ(index->by_tag.at("t1").size(), 1u);
  EXPECT_EQ(index->by_tag.count("system:private"), 0u);
  // Building the index leaves these lists empty. They are filled while related records are
  // collected, one for each tag set met.
  EXPECT_TRUE(index->tag_set_lists.empty());

  std::vector<std::string> by_time;
  for (std::size_t p : index->by_app.at("app1")) by_time.push_back(index->rows[p].id);
  EXPECT_EQ(by_time, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(MirrorRelatedTest, ReasonsInOrderRankedByScoreTimeOrderTextAndId) {
  const std::int64_t main = paste("main", 1000);
  group("main", "g1");
  tag(main, "t1");
  tag(main, "t2");
  // Group: the newest is collected (not mirrored), then four eligible, then one too many.
  paste("g-collected", 9000, std::nullopt, R"({"clipboard_collection":{"collected_at_ms":1}})");
  group("g-collected", "g1");
  for (auto [id, at] : std::initializer_list<std::pair<const char*, std::int64_t>>{
           {"g-5", 5000}, {"g-4", 4000}, {"g-3", 3000}, {"g-2", 2000}, {"g-1", 1500}}) {
    const std::int64_t pk = paste(id, at);
    group(id, "g1");
    if (std::string(id) == "g-5") tag(pk, "t1");  // related twice: listed under the group only
  }
  paste("other-group", 8000);
  group("other-group", "g2");
  // Tags: two shared beat one shared, whatever the time; equal ones fall back to time, then the
  // kind's name, then the id.
  const std::int64_t both = paste("both", 100);
  tag(both, "t1");
  tag(both, "t2");
  tag(paste("tie-b", 7000), "t2");
  tag(paste("tie-a", 7000), "t2");
  const std::int64_t ocr = store.add_ocr("tie-z", "ocr text");
  store.exec("UPDATE ocr_records SET timestamp_ms=7000 WHERE id='tie-z'");
  store.exec("UPDATE record_activity SET created_at_ms=7000 WHERE kind='ocr' AND record_id='tie-z'");
  store.exec("INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT ?1, tag_pk FROM tags WHERE id='t1'", {ocr});
  tag(paste("unrelated", 9999), "t3");
  build_index();

  // Group: g-collected is passed over without using a place, g-5 to g-2 fill the four, g-1 is left
  // out. Tags: `both` scores two; the three ties score one at 7000, where "ocr" sorts before
  // "paste" and then tie-a before tie-b. g-5 also shares t1, but its 5000 puts it behind them, and
  // it appears once.
  EXPECT_EQ(related_ids("main"),
            (std::vector<std::string>{"g-5", "g-4", "g-3", "g-2", "both", "tie-z", "tie-a", "tie-b"}));

  // The candidate listed under the group used one of the four places of the tags too.
  auto guard = lock_writer_connection(store.storage());
  ASSERT_TRUE(guard.ok());
  RelatedScope scope{data_folder, config, "en_US", &*index, memory, &record_cache};
  auto record = collect_related_in(scope, **guard, RecordKind::Paste, "main", true);
  ASSERT_TRUE(record.ok() && record->has_value());
  const RelatedEntry& first = (*record)->related.front();
  EXPECT_EQ(first.reference, (RecordRef{RecordKind::Paste, "g-5"}));
  EXPECT_EQ(first.title, "text of g-5");
  EXPECT_EQ(first.timestamp, 5000);
}

TEST_F(MirrorRelatedTest, ApplicationAndFileReasons) {
  const std::int64_t shared = store.asset_file();
  paste("main", 1000, shared);
  app("main");
  paste("same-file", 500, shared);
  paste("same-app", 2000);
  app("same-app");
  paste("nothing", 3000);
  build_index();
  EXPECT_EQ(related_ids("main"), (std::vector<std::string>{"same-app", "same-file"}));
  EXPECT_EQ(related_ids("nothing"), std::vector<std::string>{});
}

TEST_F(MirrorRelatedTest, SharedPdfProjectRelatesAReferenceAndAPaste) {
  // The project's numbers come as JSON integers and still count as keys.
  const std::int64_t file = store.asset_file();
  // The paste is tied to the project by its asset file and the reference by the source path, so
  // the two share no key except the project itself.
  paste("pdf-paste", 2000, file);
  store.add_path_ref("doc");
  store.exec("INSERT INTO pdf_projects(project_pk, id, source_path, source_asset_file_pk, page_count, created_at_ms) "
             "VALUES (7, 'p7', '/files/doc', ?1, 1, 1)",
             {file});
  paste("unrelated", 3000);
  build_index();
  const RelatedRow& doc = index->rows[index->by_ref.at(RecordRef{RecordKind::PathRef, "doc"})];
  // The key is project_pk written as text, "7", and not the project's id "p7".
  EXPECT_EQ(doc.pdf, std::vector<std::string>{"7"});
  EXPECT_EQ(related_ids("doc", false, RecordKind::PathRef), std::vector<std::string>{"pdf-paste"});
  EXPECT_EQ(related_ids("pdf-paste"), std::vector<std::string>{"doc"});
}

TEST_F(MirrorRelatedTest, AtMostSixtyFourExaminedAndFourAcceptedPerReason) {
  paste("main", 1);
  group("main", "g1");
  // 63 newer candidates that are not mirrored, then eligible ones.
  for (int i = 0; i < 63; ++i) {
    // The rejected ones take times 10000 to 10062, which puts the record at 9000 in place 64 and
    // the one at 8000 in place 65. Only the first is still examined, although three of the four
    // places are free.
    const std::string id = "rejected-" + std::to_string(i);
    paste(id, 10000 + i, std::nullopt, R"({"lanSyncReceived":true})");
    group(id, "g1");
  }
  paste("sixty-fourth", 9000);
  group("sixty-fourth", "g1");
  paste("sixty-fifth", 8000);
  group("sixty-fifth", "g1");
  build_index();
  EXPECT_EQ(related_ids("main"), std::vector<std::string>{"sixty-fourth"});

  // One more rejected candidate pushes both out of reach.
  paste("rejected-63", 20000, std::nullopt, R"({"lanSyncReceived":true})");
  // At 20000 it becomes the newest, so 64 rejected candidates now stand in front and the walk ends
  // before reaching an eligible one.
  group("rejected-63", "g1");
  build_index();
  // Drops the answers of the first walk, so the second result rests on the new index alone.
  memory.clear();
  record_cache.clear();
  EXPECT_EQ(related_ids("main"), std::vector<std::string>{});
}

TEST_F(MirrorRelatedTest, TagSetListKeepsSixtyFiveAndIsShared) {
  // Ids and times rise together: t-100 at 1000 up to t-169 at 1069. Newest first, the 65 kept are
  // t-169 down to t-105.
  for (int i = 0; i < 70; ++i) tag(paste("t-" + std::to_string(100 + i), 1000 + i), "t1");
  build_index();
  EXPECT_EQ(related_ids("t-100"), (std::vector<std::string>{"t-169", "t-168", "t-167", "t-166"}));
  ASSERT_EQ(index->tag_set_lists.size(), 1u);
  // One more than the 64 a walk examines: a record that is in the list itself, as t-169 is, still
  // has 64 others to go through.
  EXPECT_EQ(index->tag_set_lists.begin()->second.size(), 65u);
  // Another record with the same tag set reuses the list (and the remembered candidates).
  EXPECT_EQ(related_ids("t-169"), (std::vector<std::string>{"t-168", "t-167", "t-166", "t-165"}));
  EXPECT_EQ(index->tag_set_lists.size(), 1u);
}

TEST_F(MirrorRelatedTest, RemembersCandidatesUnlessReadFresh) {
  paste("main", 1000);
  group("main", "g1");
  paste("peer", 2000);
  group("peer", "g1");
  build_index();
  EXPECT_EQ(related_ids("main"), std::vector<std::string>{"peer"});
  ASSERT_EQ(memory.count(RecordRef{RecordKind::Paste, "peer"}), 1u);

  // The peer leaves the mirror: the pass still uses what it found, a fresh read does not.
  store.exec("UPDATE paste_items SET unknown_json='{\"lanSyncReceived\":true}' WHERE id='peer'");
  EXPECT_EQ(related_ids("main"), std::vector<std::string>{"peer"});
  EXPECT_EQ(related_ids("main", true), std::vector<std::string>{});
  // The fresh read also overwrites the remembered answer, which is why the plain call after it no
  // longer lists the peer.
  EXPECT_FALSE(memory.at(RecordRef{RecordKind::Paste, "peer"}).has_value());
  EXPECT_EQ(related_ids("main"), std::vector<std::string>{});
}

TEST_F(MirrorRelatedTest, PrivateRecordsAreNeitherListedNorListing) {
  // Lets the private record into the mirror in masked form. The empty list expected for it below
  // therefore means "mirrored but unrelated", not "not mirrored".
  config.include_redacted = true;
  paste("main", 1000);
  group("main", "g1");
  // Mirrored masked, yet never related, and relating nothing itself.
  const std::int64_t secret = paste("secret", 2000);
  group("secret", "g1");
  store.link_private("paste_item_tags", "item_pk", secret);
  privacy::Metadata state;
  state.reason = "manual";
  // The redaction is tied to the text by its hash, so it must be computed from exactly what
  // paste() stored. "text of " is 8 characters long, so the span from 8 up to but not including 14
  // covers the six letters of "secret".
  state.redaction = privacy::Redaction{
      privacy::privacy_content_fingerprint(privacy::privacy_text_hash("text of secret"), std::nullopt),
      {privacy::Span{8, 14, "secret"}}};
  auto written = store.write(
      [&](db::Connection& c) { return privacy::write_record_privacy_state(c, RecordKind::Paste, "secret", state); });
  ASSERT_TRUE(written) << written.error().debug();
  paste("plain", 500);
  group("plain", "g1");
  build_index();
  EXPECT_EQ(related_ids("main"), std::vector<std::string>{"plain"});
  EXPECT_EQ(related_ids("secret"), std::vector<std::string>{});
  ASSERT_TRUE(record_cache.at(RecordRef{RecordKind::Paste, "secret"}).has_value());
  EXPECT_TRUE(record_cache.at(RecordRef{RecordKind::Paste, "secret"})->redacted);

  // Without an index (related records off) or outside it, nothing is related.
  index.reset();
  EXPECT_EQ(related_ids("main"), std::vector<std::string>{});
  build_index();
  // Stored after the index was built: the record can be read and is mirrored, but the index has no
  // row for it, so its group leads nowhere.
  paste("late", 3000);
  group("late", "g1");
  EXPECT_EQ(related_ids("late"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tova::markdown_mirror
