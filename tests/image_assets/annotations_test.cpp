// The annotation document commands on a scratch store: input checks, the rendered-image rules,
// garbage-collection claims and releases, the document size limit, the reply, the LAN wake flag and
// the one diagnostic event of each failure.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/local_change.h"
#include "image_assets/annot_fixture.h"
#include "image_assets/annotations.h"
#include "image_assets/commands.h"
#include "storage/assets.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using db::SqlValue;

// Runs the three annotation document commands against real store rows. Assets come from
// snapshot(), which also puts a file in the store, or from asset_row(), which writes only rows;
// the SQL helpers then look at the tables behind the replies. A managed LocalChangeFlag stands
// beside the store so that tests can see whether a command woke the LAN sync.
class AnnotationTest : public annot_test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The flag is managed before any command runs, and the test keeps its own pointer to read the
    // same object.
    lan_ = std::make_shared<LocalChangeFlag>();
    states_.manage(lan_);
    register_annotation_commands(registry_);
  }

  // A managed asset made the way the program makes it: a snapshot of a file with this content.
  std::int64_t snapshot(const std::string& content, std::string_view kind, std::string_view role,
                        std::string_view area) {
    const fs::path source = root() / "incoming.png";
    testing::write_file(source, content);
    auto stored = store_asset_snapshot(storage(), source, kind, role, area);
    EXPECT_TRUE(stored.ok()) << (stored.ok() ? "" : stored.error().display());
    // The input is deleted so that later steps can rely only on the stored copy; the next snapshot
    // reuses the name.
    fs::remove(source);
    // On failure the key is -1, which the commands refuse, so a broken setup cannot pass for a
    // real asset.
    return stored.ok() ? stored->asset_file_pk : -1;
  }
  std::int64_t rendered(const std::string& content) {
    return snapshot(content, "annotated_image", "rendered_png", "annotations");
  }
  std::int64_t source(const std::string& content) { return snapshot(content, "ocr_image", "primary", "ocr"); }

  // A row written by SQL, for shapes the program itself never registers.
  std::int64_t asset_row(const std::optional<std::string>& managed, const std::optional<std::string>& external,
                         const std::string& role, int present, const std::optional<std::string>& sha = std::nullopt) {
    // The parent row comes first because the file row needs its key, and last_insert_rowid() must
    // be read before the next insert on this connection.
    exec("INSERT INTO assets(kind, created_at_ms) VALUES ('image', 1)");
    auto& conn = storage().writer().conn;
    const std::int64_t asset = conn.last_insert_rowid();
    auto opt = [](const std::optional<std::string>& s) { return s ? SqlValue(*s) : SqlValue(nullptr); };
    // No file is written for the row and the byte size is a fixed 3, so such a row suits checks
    // that look at columns, not at content.
    auto r = conn.execute(
        "INSERT INTO asset_files(asset_pk, managed_path, external_path, role, is_present, sha256, byte_size) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 3)",
        {SqlValue(asset), opt(managed), opt(external), SqlValue(role), SqlValue(std::int64_t{present}), opt(sha)});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return conn.last_insert_rowid();
  }

  // A failed ASSERT leaves only this helper; the test that called it goes on, already marked as
  // failed.
  void exec(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto r = storage().writer().conn.execute(sql, params);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
  }
  std::int64_t count(const std::string& sql) {
    // A failed query gives -1, which no count can be, so a comparison with 0 cannot pass by
    // accident.
    auto v = storage().writer().conn.query_i64(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : -1;
  }
  std::string text(const std::string& sql) {
    auto v = storage().writer().conn.query_text(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : std::string();
  }
  // The result is 1 while the file waits for the collector and 0 once it is claimed or was never
  // queued.
  std::int64_t queued(std::int64_t key) {
    return count(fmt::format("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = {}", key));
  }
  void enqueue(std::int64_t key) {
    auto r = enqueue_asset_file_gc(storage().writer().conn, key, 5, 5);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  // The four default sizes all differ, so two fields swapped on the way through the store would
  // show in the reply.
  json::Value input(std::int64_t source, std::int64_t rendered, json::Value document = json::Object{{"shapes", json::Array{}}},
                    std::uint32_t sw = 40, std::uint32_t sh = 30, std::uint32_t ow = 80, std::uint32_t oh = 60) {
    return json::Object{{"input", json::Object{{"sourceAssetFilePk", source},
                                               {"renderedAssetFilePk", rendered},
                                               {"documentJson", std::move(document)},
                                               {"sourceWidth", sw},
                                               {"sourceHeight", sh},
                                               {"outputWidth", ow},
                                               {"outputHeight", oh}}}};
  }
  CommandResult upsert(json::Value args) { return call("upsert_image_annotation_document", std::move(args)); }
  CommandResult get(std::int64_t key) {
    return call("get_image_annotation_document", json::Object{{"sourceAssetFilePk", key}});
  }
  CommandResult remove(std::int64_t key) {
    return call("delete_image_annotation_document", json::Object{{"sourceAssetFilePk", key}});
  }
  // Reading also clears the flag, so each check sees only the wakes since the previous one.
  bool take_wake() { return lan_->raised.exchange(false); }

  std::shared_ptr<LocalChangeFlag> lan_;
};

TEST_F(AnnotationTest, UpsertGetDeleteRoundTrip) {
  const auto src = source("source image");
  const auto out = rendered("rendered image");
  // The spacing, the unsorted keys and the non-ASCII label show what storing changes: white space
  // goes, while order, numbers and text stay.
  auto doc = json::parse(R"({ "zeta": 1, "alpha": { "points": [ 1.5, 2 ] }, "label": "注释" })");
  ASSERT_TRUE(doc.ok());
  auto r = upsert(input(src, out, *doc));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(take_wake());
  // The table holds a path relative to the data directory; the reply has the absolute one, so the
  // expected text joins the two.
  const std::string rendered_path = text(fmt::format(
      "SELECT managed_path FROM asset_files WHERE asset_file_pk = {}", out));
  // Built before get runs, and call() moves the clock on each time, so the get below must return
  // the stored update time and not its own.
  const std::string expected = fmt::format(
      R"({{"sourceAssetFilePk":{},"renderedAssetFilePk":{},"renderedPath":"{}","documentJson":{{"zeta":1,"alpha":{{"points":[1.5,2]}},"label":"注释"}},"sourceWidth":40,"sourceHeight":30,"outputWidth":80,"outputHeight":60,"updatedAtMs":{}}})",
      src, out, (data_dir() / rendered_path).string(), clock_->now_ms());
  EXPECT_EQ(json::to_compact(r.value()), expected);
  // Stored compactly, in the order the members arrived.
  EXPECT_EQ(text("SELECT document_json FROM annotation_documents"),
            R"({"zeta":1,"alpha":{"points":[1.5,2]},"label":"注释"})");

  auto g = get(src);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(json::to_compact(g.value()), expected);
  EXPECT_FALSE(take_wake());  // a read wakes nobody

  auto d = remove(src);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(json::to_compact(d.value()), "true");
  EXPECT_TRUE(take_wake());
  // The deleted document reads as null; the call itself still succeeds.
  EXPECT_TRUE(get(src).value().is_null());
  // The rendered image goes to the collector; the source image stays as it was.
  EXPECT_EQ(queued(out), 1);
  // Only the rendered image belongs to the document. The source is merely referred to, so deletion
  // must neither queue it nor mark it absent.
  EXPECT_EQ(queued(src), 0);
  EXPECT_EQ(count(fmt::format("SELECT is_present FROM asset_files WHERE asset_file_pk = {}", src)), 1);
  // Deleting nothing answers false and still wakes the LAN sync.
  d = remove(src);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(json::to_compact(d.value()), "false");
  EXPECT_TRUE(take_wake());
  EXPECT_TRUE(events().empty());
}

// Follows three rendered images through replacement. The first source goes a, a, b, c, b while the
// second source holds c, so each step changes which images are still named by some document and
// which may be queued.
TEST_F(AnnotationTest, ReplacedRenderedImagesAreReleasedUnlessStillNamed) {
  const auto src = source("source");
  const auto other_src = source("other source");
  const auto a = rendered("rendered a");
  const auto b = rendered("rendered b");
  const auto c = rendered("rendered c");
  ASSERT_TRUE(upsert(input(src, a)).ok());
  // The same rendered image again: kept, and the row keeps its key.
  const auto row_pk = count("SELECT annotation_document_pk FROM annotation_documents");
  // Moves the time on so that the second save must write a new update time.
  clock_->advance(std::chrono::seconds(5));
  ASSERT_TRUE(upsert(input(src, a, json::Object{{"v", 2}})).ok());
  EXPECT_EQ(queued(a), 0);
  // The same key shows that the row was updated in place, not deleted and inserted again.
  EXPECT_EQ(count("SELECT annotation_document_pk FROM annotation_documents"), row_pk);
  EXPECT_EQ(count("SELECT updated_at_ms FROM annotation_documents"), clock_->now_ms());
  // A new rendered image queues the old one.
  ASSERT_TRUE(upsert(input(src, b)).ok());
  EXPECT_EQ(queued(a), 1);
  EXPECT_EQ(count("SELECT count(*) FROM annotation_documents"), 1);
  // A rendered image another document still names is not queued when replaced here.
  ASSERT_TRUE(upsert(input(other_src, c)).ok());
  ASSERT_TRUE(upsert(input(src, c)).ok());
  // Replacing b with c leaves b unnamed, so it is queued here; the next upsert names it again and
  // must take it off the queue.
  EXPECT_EQ(queued(b), 1);
  ASSERT_TRUE(upsert(input(src, b)).ok());  // b was pending: claimed back
  EXPECT_EQ(queued(b), 0);
  // The first source has just dropped c, but the second source's document still names it.
  EXPECT_EQ(queued(c), 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(AnnotationTest, PendingCollectionIsClaimedAndAStartedOneRefused) {
  const auto src = source("source");
  const auto out = rendered("rendered");
  // Both assets are queued but not yet touched by the collector, so the upsert may take both
  // entries back.
  enqueue(src);
  enqueue(out);
  ASSERT_TRUE(upsert(input(src, out)).ok());
  EXPECT_EQ(queued(src), 0);
  EXPECT_EQ(queued(out), 0);

  const auto src2 = source("second source");
  const auto out2 = rendered("second rendered");
  // The message ends with the key of the blocking asset, so the cases also show which of the two
  // assets was found to be in collection.
  const std::string refused = "数据格式错误：资源已进入 GC 物理阶段，不能建立标注引用：asset_file_pk={}";
  struct Case {
    std::int64_t queued_key;
    std::string update;
  } cases[] = {
      {src2, "state = 'moving'"},
      {src2, "state = 'retry'"},
      {out2, "quarantine_path = 'x'"},
      {out2, "state = 'moving'"},
  };
  std::size_t failures = 0;
  for (const auto& c : cases) {
    // Clears the row of the previous case, so that exactly one asset blocks each upsert.
    exec("DELETE FROM asset_gc_queue");
    enqueue(c.queued_key);
    exec(fmt::format("UPDATE asset_gc_queue SET {}", c.update));
    // In SQL, joining text with NULL gives NULL, so ifnull puts '-' in place of a missing path and
    // keeps the state readable.
    const std::string before = text("SELECT state || '|' || ifnull(quarantine_path, '-') FROM asset_gc_queue");
    auto r = upsert(input(src2, out2));
    ASSERT_FALSE(r.ok()) << c.update;
    EXPECT_EQ(r.error().text(), fmt::format(fmt::runtime(refused), c.queued_key)) << c.update;
    // The refusal must leave the collector's row alone, and this includes the case where the other
    // asset could have been used.
    EXPECT_EQ(text("SELECT state || '|' || ifnull(quarantine_path, '-') FROM asset_gc_queue"), before);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM annotation_documents WHERE source_asset_file_pk = {}", src2)), 0);
    EXPECT_EQ(events().size(), ++failures);
  }
}

TEST_F(AnnotationTest, RefusedAssetsAndInputs) {
  const auto src = source("source");
  const auto out = rendered("rendered");
  // Each of these rows differs from a usable asset in one respect: where its path points, its
  // presence, its extension, its role or its area.
  const auto external_source = asset_row(std::nullopt, (root() / "elsewhere.png").string(), "primary", 1);
  const auto absent_source = asset_row("assets/ocr/2026/01/gone.png", std::nullopt, "primary", 0);
  const auto upper_png = asset_row("assets/annotations/2026/01/x.PNG", std::nullopt, "rendered_png", 1);
  const auto wrong_role = asset_row("assets/annotations/2026/01/y.png", std::nullopt, "annotated_image", 1);
  const auto external_only = asset_row(std::nullopt, (root() / "r.png").string(), "rendered_png", 1);
  const auto absent_rendered = asset_row("assets/annotations/2026/01/z.png", std::nullopt, "rendered_png", 0);
  const auto other_area = asset_row("assets/ocr/2026/01/w.png", std::nullopt, "rendered_png", 1);
  const std::string bad_rendered = "数据格式错误：renderedAssetFilePk 必须引用可用的 annotations/rendered_png PNG：asset_file_pk={}";
  const std::string positive = "数据格式错误：标注 source/rendered asset_file_pk 必须为正整数";
  const std::string not_object = "数据格式错误：标注文档 documentJson 必须是 JSON 对象";
  // The order of checks shows in some cases: 777 twice names no asset at all, yet the answer is
  // that the two must differ, so that check comes before any lookup. Likewise 999 and 998 get as
  // far as the lookup because their other arguments are valid.
  const std::pair<json::Value, std::string> cases[] = {
      {input(0, out), positive},
      {input(src, -5), positive},
      {input(777, 777), "数据格式错误：标注渲染图必须是独立于原图的资源 occurrence"},
      {input(src, out, json::Object{}, 40, 30, 80, 0), "数据格式错误：标注 source/output 尺寸必须大于 0"},
      {input(src, out, json::Object{}, 0, 30, 80, 60), "数据格式错误：标注 source/output 尺寸必须大于 0"},
      {input(src, out, json::Array{}), not_object},
      {input(src, out, json::Value("x")), not_object},
      {input(src, out, json::Value()), not_object},
      {input(999, out), "未找到标注原图资源：999"},
      {input(absent_source, out), fmt::format("数据格式错误：标注原图资源当前不可用：asset_file_pk={}", absent_source)},
      {input(src, 998), "未找到标注渲染图资源：998"},
      {input(src, upper_png), fmt::format(fmt::runtime(bad_rendered), upper_png)},
      {input(src, wrong_role), fmt::format(fmt::runtime(bad_rendered), wrong_role)},
      {input(src, external_only), fmt::format(fmt::runtime(bad_rendered), external_only)},
      {input(src, absent_rendered), fmt::format(fmt::runtime(bad_rendered), absent_rendered)},
      {input(src, other_area), fmt::format(fmt::runtime(bad_rendered), other_area)},
  };
  std::size_t failures = 0;
  for (const auto& [args, message] : cases) {
    // The arguments are copied, not moved, because the failure messages below print them.
    auto r = upsert(args);
    ASSERT_FALSE(r.ok()) << json::to_compact(args);
    EXPECT_EQ(r.error().text(), message) << json::to_compact(args);
    EXPECT_EQ(events().size(), ++failures);
  }
  EXPECT_EQ(count("SELECT count(*) FROM annotation_documents"), 0);
  // Checked once after the loop: since nothing clears the flag in between, a wake by any refused
  // upsert would still be visible.
  EXPECT_FALSE(take_wake());
  for (auto op : events()) EXPECT_EQ(op, AppDiagnosticOperation::AnnotationSave);

  // Get and delete check their key; get records annotation_load.
  auto g = get(0);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().text(), "数据格式错误：标注原图 asset_file_pk 必须为正整数");
  auto d = remove(-1);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "数据格式错误：标注原图 asset_file_pk 必须为正整数");
  auto ops = events();
  ASSERT_EQ(ops.size(), failures + 2);
  // events() lists the oldest first, so index failures is the get and the next one the delete,
  // which logs under the same operation as a save.
  EXPECT_EQ(ops[failures], AppDiagnosticOperation::AnnotationLoad);
  EXPECT_EQ(ops[failures + 1], AppDiagnosticOperation::AnnotationSave);

  // An external, present source image is accepted.
  auto ok = upsert(input(external_source, out));
  // Nothing was ever written at the external path, so for a source the row's presence mark is
  // enough.
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(events().size(), failures + 2);
}

// Arguments that cannot be decoded fail before the command's own work and leave the log empty,
// unlike the refused values above, which record one event each.
TEST_F(AnnotationTest, ArgumentErrorsRecordNothing) {
  const std::string prefix = "invalid args `input` for command `upsert_image_annotation_document`: ";
  // The cases are raw JSON text, so that a repeated member reaches the decoder. 4294967296 is
  // 2^32, one more than a u32 can hold.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"input":{"sourceAssetFilePk":1,"renderedAssetFilePk":2,"documentJson":{},"sourceWidth":1,"sourceHeight":1,"outputWidth":1}})",
       prefix + "missing field `outputHeight`"},
      {R"({"input":{"sourceAssetFilePk":1,"renderedAssetFilePk":2,"documentJson":{},"sourceWidth":1,"sourceHeight":1,"outputWidth":1,"outputHeight":1,"outputHeight":2}})",
       prefix + "duplicate field `outputHeight`"},
      {R"({"input":{"sourceAssetFilePk":1,"renderedAssetFilePk":2,"documentJson":{},"sourceWidth":4294967296,"sourceHeight":1,"outputWidth":1,"outputHeight":1}})",
       prefix + "invalid value: integer `4294967296`, expected u32"},
      {R"({"input":{"sourceAssetFilePk":1,"renderedAssetFilePk":2,"sourceWidth":1,"sourceHeight":1,"outputWidth":1,"outputHeight":1}})",
       prefix + "missing field `documentJson`"},
  };
  for (const auto& [args, message] : cases) {
    auto r = call_json("upsert_image_annotation_document", args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), message);
  }
  auto r = call_json("get_image_annotation_document", R"({"sourceAssetFilePk":"1"})");
  // Only the refusal matters here; the wording for a string or a fraction as the key is left open.
  ASSERT_FALSE(r.ok());
  r = call_json("delete_image_annotation_document", R"({"sourceAssetFilePk":1.5})");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(events().empty());
}

TEST_F(AnnotationTest, DocumentLimitCountsTheCompactForm) {
  const auto src = source("source");
  const auto out = rendered("rendered");
  // {"a":"…"} is the text plus 8 bytes; whatever white space the UI sent is gone once the value is
  // decoded.
  const std::size_t limit = 33'554'432;
  // 33,554,424 letters plus the 8 bytes around them make exactly 32 MiB, which must still be
  // accepted.
  std::optional<json::Value> doc = json::Value(json::Object{{"a", std::string(limit - 8, 'x')}});
  auto r = upsert(input(src, out, *doc));
  ASSERT_TRUE(r.ok()) << r.error();
  // SQLite's length() counts characters in text; the document is ASCII, so this equals the byte
  // count.
  EXPECT_EQ(count("SELECT length(document_json) FROM annotation_documents"), static_cast<std::int64_t>(limit));
  // One more letter makes the document a single byte too long.
  doc->as_object().find("a")->as_string() += "x";
  r = upsert(input(src, out, std::move(*doc)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "数据格式错误：标注文档 documentJson 超过 32 MiB 限制");
  // The refused document must not replace the stored one, which still has the full permitted
  // length.
  EXPECT_EQ(count("SELECT length(document_json) FROM annotation_documents"), static_cast<std::int64_t>(limit));
}

TEST_F(AnnotationTest, AFailedReleaseRollsEverythingBack) {
  const auto src = source("source");
  const auto out = rendered("rendered");
  // An earlier writer named a rendered file the collector would refuse (no SHA-256).
  const auto unsafe = asset_row("assets/annotations/2026/01/old.png", std::nullopt, "rendered_png", 1);
  // Written by SQL because the row must name the file without a hash. Replacing this document
  // makes the upsert release that file, and the release is what fails.
  exec("INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
       "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, '{\"old\":1}', 1, 1, 1, 1, 7)",
       {SqlValue(src), SqlValue(unsafe)});
  // Gives the upsert a queue entry to claim, so that the test can tell whether the claim is undone
  // along with the rest.
  enqueue(out);
  auto r = upsert(input(src, out));
  ASSERT_FALSE(r.ok());
  // The key in the message is that of the old rendered image, not the new one, so the failure is
  // the release and not the claim.
  EXPECT_EQ(r.error().text(),
            fmt::format("数据格式错误：managed asset_file 缺少不可变 SHA-256，拒绝入队：asset_file_pk={}", unsafe));
  // The claimed queue entry is back and the document is the old one.
  EXPECT_EQ(queued(out), 1);
  EXPECT_EQ(text("SELECT document_json FROM annotation_documents"), "{\"old\":1}");
  // Nothing was committed, so there is no change for the LAN sync to pick up.
  EXPECT_FALSE(take_wake());
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(AnnotationTest, ReplyFailuresAfterTheCommitKeepTheDocumentAndWake) {
  const auto src = source("source");
  const auto out = rendered("rendered");
  ASSERT_TRUE(upsert(input(src, out)).ok());
  // Drops the wake of the first save, so that the check further down can only see the second
  // upsert.
  take_wake();
  const fs::path file = data_dir() / text(fmt::format("SELECT managed_path FROM asset_files WHERE asset_file_pk = {}", out));

  // The rendered file changed on disk: get fails with the verification error, the row stays.
  testing::write_file(file, "a different, longer rendered image");
  auto g = get(src);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(g.error().text().starts_with("数据完整性检查失败：资源 occurrence 大小已变化：asset_file_pk=")) << g.error();
  EXPECT_EQ(count("SELECT count(*) FROM annotation_documents"), 1);

  // A rendered file that is gone: the upsert commits, wakes the LAN sync, and fails.
  fs::remove(file);
  auto r = upsert(input(src, out, json::Object{{"after", true}}));
  // An error reply does not mean that nothing was saved: the document is committed before its
  // rendered path is resolved for the reply.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), fmt::format("数据完整性检查失败：标注文档渲染图不可解析：asset_file_pk={}", out));
  EXPECT_TRUE(take_wake());
  EXPECT_EQ(text("SELECT document_json FROM annotation_documents"), "{\"after\":true}");

  // A size another writer stored outside u32.
  testing::write_file(file, "rendered");
  exec("UPDATE annotation_documents SET output_width = 4294967296");
  g = get(src);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().text(), "数据完整性检查失败：标注文档 output_width 超出 u32 范围：4294967296");
  auto ops = events();
  // Failures after the commit are logged too, one event each, in the order get, upsert, get.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0], AppDiagnosticOperation::AnnotationLoad);
  EXPECT_EQ(ops[1], AppDiagnosticOperation::AnnotationSave);
  EXPECT_EQ(ops[2], AppDiagnosticOperation::AnnotationLoad);
}

}  // namespace
}  // namespace tova
