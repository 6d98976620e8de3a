#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "storage/assets/fixture.h"
#include "storage/assets_internal.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

using db::SqlValue;

// ---------------------------------------------------------------------------------------------
// Managed paths and the layout

TEST(ManagedPathRules, NormalizeManagedPath) {
  struct Case {
    std::string in;
    std::string out;  // empty: error
    std::string error;
  };
  const Case cases[] = {
      {"assets//paste/./x.txt", "assets/paste/x.txt", ""},
      {"a/b/", "a/b", ""},
      {"", "", "数据格式错误：managed_path 不能为空"},
      {"/assets/x", "", "数据格式错误：managed_path 不是规范相对路径：/assets/x"},
      {"./x", "", "数据格式错误：managed_path 不是规范相对路径：./x"},
      {"a/../b", "", "数据格式错误：managed_path 不是规范相对路径：a/../b"},
      {"a/\xFF", "", "数据格式错误：managed_path 包含非 UTF-8 路径段：a/\xEF\xBF\xBD"},
      {"a/../\xFF", "", "数据格式错误：managed_path 不是规范相对路径：a/../\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = normalize_managed_path(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().display();
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(ManagedPathRules, ThreeShapeChecksDiffer) {
  struct Case {
    std::string text;
    bool registration;  // validate_asset_file_occurrence accepts
    bool gc;            // check_gc_managed_path accepts
    bool safe;          // check_safe_managed_path accepts
  };
  const Case cases[] = {
      {"./a", true, true, true},        {"a//b", true, true, true},
      {"a\\b", false, true, true},      {"/a", false, false, false},
      {"a/../b", false, false, false},  {"", true, true, false},
      {"../etc/passwd", false, false, false},
  };
  for (const auto& c : cases) {
    NewAssetFile f;
    f.managed_path = c.text;
    f.sha256 = std::string(64, 'a');
    f.byte_size = 1;
    EXPECT_EQ(static_cast<bool>(validate_asset_file_occurrence(f)), c.registration) << c.text;
    EXPECT_EQ(static_cast<bool>(check_gc_managed_path(c.text)), c.gc) << c.text;
    EXPECT_EQ(static_cast<bool>(check_safe_managed_path("/data", c.text)), c.safe) << c.text;
  }
  EXPECT_EQ(check_safe_managed_path("/data", "./a").value(), fs::path("/data/a"));
  EXPECT_EQ(check_safe_managed_path("/data", "a//b/").value(), fs::path("/data/a/b"));
  EXPECT_EQ(check_safe_managed_path("/data", "/etc").error().display(),
            "数据完整性检查失败：managed_path 不是安全的相对路径：/etc");
}

// Readers hand the joined path on as text (export entries, mirror pages): it must be the very text
// the path type's own joins give, not only a path equal by components.
TEST(ManagedPathRules, SafeJoinGivesTheTextOfThePathJoin) {
  const std::string folders[] = {"/data", "/data/", "/data//", "/", "", "data", "rel/dir/", "/d a/é"};
  const std::string names[] = {"a",     "./a",   "a//b/", "a/./b",  ".",   "./",    "a/.",
                               "a\\b",  "a b/c", "é/ü",   "x/y/z/", "a//", ".a/b.", "...", "a/.../b"};
  for (const auto& folder : folders) {
    for (const auto& name : names) {
      fs::path expected = folder;
      for (const auto& part : fs::path(name)) {
        if (!part.empty() && part != ".") expected /= part;
      }
      auto joined = check_safe_managed_path(folder, name);
      ASSERT_TRUE(joined) << folder << " + " << name;
      EXPECT_EQ(joined->native(), expected.native()) << folder << " + " << name;
    }
  }
}

TEST(ManagedPathRules, RelativePathWithinComparesComponents) {
  EXPECT_EQ(relative_path_within("/data", "/data/x/y").value(), fs::path("x/y"));
  EXPECT_EQ(relative_path_within("/data", "/data").value(), fs::path());
  EXPECT_EQ(relative_path_within("/data/", "/data//x").value(), fs::path("x"));
  EXPECT_FALSE(relative_path_within("/data", "/database/x"));
  EXPECT_FALSE(relative_path_within("/data/x", "/data"));
}

TEST(ManagedPathRules, MediaTypesAndSnapshotNames) {
  struct Case {
    const char* path;
    std::optional<std::string> media;
  };
  const Case cases[] = {{"Photo.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"x.png", "image/png"},
                        {"s.TIFF", "image/tiff"},    {"n.txt", "text/plain"},    {"d.pdf", "application/pdf"},
                        {".png", std::nullopt},      {"x.", std::nullopt},       {"a.tar.gz", std::nullopt},
                        {"dir/..", std::nullopt},    {"noext", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(media_type_for_path(c.path), c.media) << c.path;

  const std::string d(64, 'd');
  EXPECT_EQ(snapshot_file_name(d, "scan.PDF"), d + ".pdf");
  EXPECT_EQ(snapshot_file_name(d, "archive.tar.gz"), d + ".gz");
  EXPECT_EQ(snapshot_file_name(d, "x.abcdefghijklmnopq"), d);  // 17 characters
  EXPECT_EQ(snapshot_file_name(d, "x.ab-c"), d);
  EXPECT_EQ(snapshot_file_name(d, "noext"), d);
}

TEST_F(AssetStoreTest, ShardFoldersAndWholeFileDigests) {
  EXPECT_EQ(managed_asset_month_dir("/d"), fs::path("/d/assets/paste/2026/01"));
  auto shard = new_asset_shard_path(data_dir(), "ocr");
  ASSERT_TRUE(shard) << shard.error();
  EXPECT_EQ(*shard, data_dir() / "assets/ocr/2026/01");
  EXPECT_TRUE(fs::is_directory(*shard));
  for (const char* bad : {"a/b", "a b", "é"}) {
    auto r = new_asset_shard_path(data_dir(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "无效的资源目录类别");
  }
  EXPECT_FALSE(fs::exists(data_dir() / "assets/a"));

  auto empty = sha256_file(put("e.bin", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(tova::hex_lower(*empty), sha256_hex(""));
  auto missing = sha256_file(data_dir() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("无法打开文件进行 SHA-256 校验", 0), 0u) << missing.error();
  auto folder = sha256_file(data_dir());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("无法读取文件进行 SHA-256 校验", 0), 0u) << folder.error();
}

// ---------------------------------------------------------------------------------------------
// Registration

NewAsset managed_asset(const std::string& path, const std::string& content, const char* kind = "ocr_image") {
  NewAsset a;
  a.kind = kind;
  a.content_sha256 = sha256_hex(content);
  a.byte_size = content.size();
  NewAssetFile f;
  f.managed_path = path;
  f.sha256 = sha256_hex(content);
  f.byte_size = content.size();
  a.files.push_back(f);
  return a;
}

TEST_F(AssetStoreTest, RegistrationDeduplicatesAssetsAndReusesOccurrences) {
  auto reg = [&](const NewAsset& a) {
    return run_write_transaction(storage(), [&](db::Connection& c) { return register_asset_occurrences(c, a); });
  };
  auto first = reg(managed_asset("assets/ocr/a.png", "one"));
  ASSERT_TRUE(first) << first.error().display();
  NewAsset again = managed_asset("assets/ocr/a.png", "one");
  again.files[0].is_present = false;
  auto second = reg(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->asset_pk, first->asset_pk);
  EXPECT_EQ(second->asset_file_pks, first->asset_file_pks);
  EXPECT_EQ(query("SELECT is_present FROM asset_files"), 1);

  auto elsewhere = reg(managed_asset("assets/ocr/b.png", "one"));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->asset_pk, first->asset_pk);
  EXPECT_NE(elsewhere->asset_file_pks[0], first->asset_file_pks[0]);

  auto overwritten = reg(managed_asset("assets/ocr/a.png", "two"));
  ASSERT_TRUE(overwritten);
  EXPECT_NE(overwritten->asset_pk, first->asset_pk);
  EXPECT_EQ(query("SELECT count(*) FROM asset_files WHERE managed_path = 'assets/ocr/a.png'"), 2);
  EXPECT_EQ(query("SELECT count(*) FROM assets"), 2);

  // Without a content hash a new asset is made, and an occurrence of another asset is refused.
  NewAsset unhashed = managed_asset("assets/ocr/a.png", "one");
  unhashed.content_sha256.reset();
  auto refused = reg(unhashed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::Integrity);
  EXPECT_EQ(query("SELECT count(*) FROM assets"), 2);  // rolled back

  NewAsset huge = managed_asset("assets/ocr/h.png", "h");
  huge.byte_size = 9'223'372'036'854'775'808ULL;
  EXPECT_EQ(reg(huge).error().display(), "数据格式错误：asset.byte_size 超出 SQLite INTEGER");
}

TEST_F(AssetStoreTest, RegistrationTakesAPendingFileBackButRefusesOneTheCollectorHolds) {
  auto reg = [&](const NewAsset& a) {
    return run_write_transaction(storage(), [&](db::Connection& c) { return register_asset_occurrences(c, a); });
  };
  auto first = reg(managed_asset("assets/ocr/a.png", "one"));
  ASSERT_TRUE(first);
  const std::int64_t key = first->asset_file_pks[0];
  ASSERT_TRUE(run_write_transaction(storage(), [&](db::Connection& c) { return enqueue_asset_file_gc(c, key, 5, 5); }));
  EXPECT_EQ(query("SELECT count(*) FROM asset_gc_queue"), 1);
  ASSERT_TRUE(reg(managed_asset("assets/ocr/a.png", "one")));
  EXPECT_EQ(query("SELECT count(*) FROM asset_gc_queue"), 0);

  ASSERT_TRUE(run_write_transaction(storage(), [&](db::Connection& c) { return enqueue_asset_file_gc(c, key, 5, 5); }));
  exec("UPDATE asset_gc_queue SET state = 'moving'");
  auto refused = reg(managed_asset("assets/ocr/a.png", "one"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            fmt::format("数据格式错误：资源路径正在 GC 隔离或重试，拒绝复用以避免误删：asset_file_pk={}", key));
}

TEST_F(AssetStoreTest, RegisterAssetFileInPlaceOrAsSnapshot) {
  const fs::path inside = put("assets/ocr/2026/01/shot.png", "pixels");
  auto a = register_asset_file(storage(), inside, "ocr_image");
  ASSERT_TRUE(a) << a.error().display();
  auto b = register_asset_file(storage(), inside, "ocr_image");
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(query_text("SELECT managed_path FROM asset_files"), "assets/ocr/2026/01/shot.png");
  EXPECT_EQ(query_text("SELECT media_type FROM assets"), "image/png");

  const fs::path external = put(outside() / "Notes.TXT", "outside text");
  auto c = register_asset_file(storage(), external, "paste_text");
  ASSERT_TRUE(c) << c.error().display();
  const std::string expected = "assets/external/2026/01/" + sha256_hex("outside text") + ".txt";
  EXPECT_EQ(query_text(fmt::format("SELECT managed_path FROM asset_files WHERE asset_file_pk = {}", *c)), expected);
  EXPECT_EQ(read_file(data_dir() / expected), "outside text");
  EXPECT_EQ(query(fmt::format("SELECT count(*) FROM asset_files WHERE external_path IS NOT NULL")), 0);

  auto folder = register_asset_file(storage(), data_dir() / "assets", "x");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().display().find("资源路径不是文件"), std::string::npos) << folder.error().display();
}

// ---------------------------------------------------------------------------------------------
// Resolution and checked reading

TEST_F(AssetStoreTest, VerifiedResolutionRefusesAChangedFile) {
  const fs::path file = put("assets/ocr/2026/01/a.png", "original");
  auto key = register_asset_file(storage(), file, "ocr_image");
  ASSERT_TRUE(key);

  auto ok = resolve_asset_occurrence(storage(), *key);
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_EQ(**ok, data_dir() / "assets/ocr/2026/01/a.png");

  // Same size, another modification time, other content: hashed and refused.
  write_file(file, "ORIGINAL");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto changed = resolve_asset_occurrence(storage(), *key);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(),
            fmt::format("数据完整性检查失败：资源 occurrence 内容已变化，拒绝把旧引用解析为新内容：asset_file_pk={}, path={}",
                        *key, file.string()));

  write_file(file, "longer content");
  auto resized = resolve_asset_occurrence(storage(), *key);
  ASSERT_FALSE(resized);
  EXPECT_NE(resized.error().display().find("资源 occurrence 大小已变化"), std::string::npos);

  fs::remove(file);
  auto gone = resolve_asset_occurrence(storage(), *key);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto no_row = resolve_asset_occurrence(storage(), 999);
  ASSERT_TRUE(no_row);
  EXPECT_FALSE(no_row->has_value());

  fs::create_directories(file);
  auto dir = resolve_asset_occurrence(storage(), *key);
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().display().find("当前路径不是文件"), std::string::npos);
}

TEST_F(AssetStoreTest, CheckedReadReportsDigestSizeAndTime) {
  const fs::path file = put("f.bin", "hello");
  auto r = read_asset_file_checked(file);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->sha256, sha256_hex("hello"));
  EXPECT_EQ(r->byte_size, 5);
  EXPECT_TRUE(r->modified_at_ms.has_value());

  auto missing = read_asset_file_checked(data_dir() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().as<StorageError::Io>()->operation, "打开资源文件");
  auto folder = read_asset_file_checked(data_dir());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "数据格式错误：资源路径不是文件：" + data_dir().string());
}

// A FIFO at the path has no writer: an open that waited for one would never return. The read runs
// on a thread of its own so that a regression fails here instead of hanging the suite; the safety
// net opens the writing end to let the stuck open go.
TEST_F(AssetStoreTest, CheckedReadRefusesAFifoWithoutWaitingForAWriter) {
  const fs::path fifo = data_dir() / "pipe.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return read_asset_file_checked(fifo); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    read.wait();
    if (writer >= 0) ::close(writer);
    FAIL() << "the open waited for a writer";
  }
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "数据格式错误：资源路径不是文件：" + fifo.string());
}

TEST_F(AssetStoreTest, AssetFilePathsRefusesAnAbsoluteOrClimbingManagedPath) {
  exec("INSERT INTO assets (kind, created_at_ms) VALUES ('x', 1)");
  exec("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path, is_present) VALUES (1, 1, '/etc/passwd', 0)");
  exec("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path, is_present) VALUES (2, 1, 'a/../../x', 0)");
  exec("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path, is_present) VALUES (3, 1, 'assets/ok.png', 0)");
  exec("INSERT INTO asset_files (asset_file_pk, asset_pk, external_path, is_present) VALUES (4, 1, '/ext/e.png', 0)");
  auto conn = lock_read_connection(storage());
  ASSERT_TRUE(conn);
  for (std::int64_t key : {1, 2}) {
    auto r = asset_file_paths(**conn, data_dir(), key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Integrity);
    EXPECT_NE(r.error().display().find("managed_path 不是安全的相对路径"), std::string::npos);
  }
  EXPECT_EQ(asset_file_paths(**conn, data_dir(), 3).value(), data_dir() / "assets/ok.png");
  EXPECT_EQ(asset_file_paths(**conn, data_dir(), 4).value(), fs::path("/ext/e.png"));
  EXPECT_FALSE(asset_file_paths(**conn, data_dir(), 5).value().has_value());
}

TEST_F(AssetStoreTest, ReadManagedAssetAndFindManagedAsset) {
  const fs::path file = put("assets/ocr/2026/01/x.png", "img");
  auto d = read_managed_asset(storage(), file, "ocr_image");
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->asset.files[0].managed_path, "assets/ocr/2026/01/x.png");
  EXPECT_FALSE(d->asset.files[0].external_path);
  EXPECT_EQ(d->asset.media_type, "image/png");
  EXPECT_EQ(read_managed_asset(storage(), file, " ").error().display(), "数据格式错误：资源 kind 不能为空");

  const fs::path ext = put(outside() / "o.png", "img");
  EXPECT_EQ(find_managed_asset(storage(), ext).error().display(),
            "数据格式错误：拒绝处理当前数据目录以外的文件：" + ext.string());
  EXPECT_EQ(find_managed_asset(storage(), data_dir() / "assets").error().kind(), StorageError::Kind::NotFound);
  EXPECT_EQ(find_managed_asset(storage(), file).error().kind(), StorageError::Kind::NotFound);  // no row yet

  auto key = register_asset_file(storage(), file, "ocr_image");
  ASSERT_TRUE(key);
  exec(fmt::format("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms) "
                   "VALUES ('p1', 'image', {}, 'x.png', 1)",
                   *key));
  auto referenced = find_managed_asset(storage(), "assets/ocr/2026/01/x.png");
  ASSERT_FALSE(referenced);
  EXPECT_EQ(referenced.error().display(),
            "数据格式错误：资源文件仍被 1 条业务记录引用，拒绝删除：" + file.string());
  exec("DELETE FROM paste_items");
  auto released = find_managed_asset(storage(), file);
  ASSERT_TRUE(released) << released.error().display();
  EXPECT_TRUE(*released);
  EXPECT_EQ(query("SELECT eligible_at_ms FROM asset_gc_queue"), clock_->now_ms());
}

// ---------------------------------------------------------------------------------------------
// References and release

TEST_F(AssetStoreTest, ReleaseRetentionAndAnnotations) {
  auto src = register_asset_file(storage(), put("assets/ocr/s.png", "source"), "ocr_image");
  auto ren = register_asset_file(storage(), put("assets/ocr/r.png", "rendered"), "annotated_image");
  ASSERT_TRUE(src && ren);
  exec(fmt::format("INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, "
                   "source_width, source_height, output_width, output_height, updated_at_ms) "
                   "VALUES ({}, {}, '{{}}', 1, 1, 1, 1, 1)",
                   *src, *ren));
  exec(fmt::format("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms) "
                   "VALUES ('p1', 'image', {}, 's.png', 1)",
                   *src));
  auto tx = [&](auto&& work) { return run_write_transaction(storage(), work); };

  // Still used by a paste item: the document stays.
  auto kept = tx([&](db::Connection& c) { return delete_annotations_for_asset(c, *src, 10); });
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  // Releasing a referenced file inside a transaction is refused.
  auto refused = tx([&](db::Connection& c) { return enqueue_asset_file_gc(c, *ren, 10, 10); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("必须在同一事务先删除引用"), std::string::npos);

  exec("DELETE FROM paste_items");
  auto deleted = tx([&](db::Connection& c) { return delete_annotations_for_asset(c, *src, 10); });
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(query("SELECT count(*) FROM annotation_documents"), 0);
  // The rendered image is queued first, then the source.
  EXPECT_EQ(query("SELECT asset_file_pk FROM asset_gc_queue ORDER BY gc_pk LIMIT 1"), *ren);
  EXPECT_EQ(query("SELECT count(*) FROM asset_gc_queue"), 2);

  // A second release keeps the earlier eligibility and clears the last error.
  exec("UPDATE asset_gc_queue SET last_error = 'x'");
  ASSERT_TRUE(tx([&](db::Connection& c) { return enqueue_asset_file_gc(c, *src, 50, 50); }));
  EXPECT_EQ(query(fmt::format("SELECT eligible_at_ms FROM asset_gc_queue WHERE asset_file_pk = {}", *src)), 10);
  EXPECT_EQ(query(fmt::format("SELECT last_error IS NULL FROM asset_gc_queue WHERE asset_file_pk = {}", *src)), 1);

  // Retaining drops the pending row; later releases queue nothing.
  EXPECT_EQ(tx([&](db::Connection& c) { return retain_asset_file(c, *src, "   "); }).error().display(),
            "数据格式错误：资源保留原因不能为空");
  ASSERT_TRUE(tx([&](db::Connection& c) { return retain_asset_file(c, *src, " keep "); }));
  EXPECT_EQ(query_text(fmt::format("SELECT retained_reason FROM asset_files WHERE asset_file_pk = {}", *src)), " keep ");
  auto queued = tx([&](db::Connection& c) { return enqueue_asset_file_gc(c, *src, 60, 60); });
  ASSERT_TRUE(queued);
  EXPECT_FALSE(*queued);
  EXPECT_EQ(query(fmt::format("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = {}", *src)), 0);

  exec("UPDATE asset_gc_queue SET state = 'moving'");
  EXPECT_NE(tx([&](db::Connection& c) { return retain_asset_file(c, *ren, "k"); }).error().display().find(
                "资源已进入 GC 移动/隔离阶段"),
            std::string::npos);
  EXPECT_EQ(tx([&](db::Connection& c) { return retain_asset_file(c, 999, "k"); }).error().kind(),
            StorageError::Kind::NotFound);

  // External files are never deleted.
  exec("INSERT INTO asset_files (asset_file_pk, asset_pk, external_path, is_present) VALUES (77, 1, '/e', 0)");
  EXPECT_EQ(tx([&](db::Connection& c) { return enqueue_asset_file_gc(c, 77, 1, 1); }).error().display(),
            "数据格式错误：只允许持久删除 managed asset_file：asset_file_pk=77");
  EXPECT_TRUE(tx([&](db::Connection& c) { return release_asset_file_if_unreferenced(c, 77, 1); }));
}

// ---------------------------------------------------------------------------------------------
// Snapshots

TEST_F(AssetStoreTest, SnapshotIsReusedAndNeverOverwritten) {
  const fs::path source = put(outside() / "scan.PDF", "pdf bytes");
  auto a = store_asset_snapshot(storage(), source, "pdf_source", "source", "pdf_source");
  ASSERT_TRUE(a) << a.error().display();
  const fs::path expected = data_dir() / "assets/pdf_source/2026/01" / (sha256_hex("pdf bytes") + ".pdf");
  EXPECT_EQ(a->path, expected.string());
  auto b = store_asset_snapshot(storage(), source, "pdf_source", "source", "pdf_source");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, a->path);
  EXPECT_EQ(b->asset_file_pk, a->asset_file_pk);
  EXPECT_EQ(query_text("SELECT media_type FROM assets"), "application/pdf");
  EXPECT_EQ(query_text("SELECT role FROM asset_files"), "source");

  // The source changes later: the snapshot stays as it was.
  write_file(source, "new pdf bytes");
  EXPECT_EQ(read_file(expected), "pdf bytes");

  // A different file already at the content-addressed name is refused and left alone.
  const fs::path other = put(outside() / "other.txt", "other");
  const fs::path squatted = data_dir() / "assets/external/2026/01" / (sha256_hex("other") + ".txt");
  put(squatted, "not the content");
  auto refused = store_asset_snapshot(storage(), other, "x", "primary", "external");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "数据完整性检查失败：内容寻址资源快照与其文件名身份不符：" + squatted.string());
  EXPECT_EQ(read_file(squatted), "not the content");

  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(data_dir() / "assets"))
    EXPECT_EQ(e.path().filename().string().rfind(".snapshot-", 0), std::string::npos) << e.path();
}

TEST_F(AssetStoreTest, SnapshotNamespaceChecks) {
  const fs::path source = put(outside() / "a.png", "a");
  struct Case {
    std::string ns;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"ocr", ""},
      {" ocr", ""},
      {".", ""},
      {"a/b", "数据格式错误：资源快照 namespace 不是安全的单层目录名：a/b"},
      {"a\\b", "数据格式错误：资源快照 namespace 不是安全的单层目录名：a\\b"},
      {"  ", "数据格式错误：资源快照 namespace 不能为空"},
      {"..", "数据格式错误：资源快照 managed_directory 不是安全相对路径：assets/../2026/01"},
  };
  for (const auto& c : cases) {
    auto r = store_asset_snapshot(storage(), source, "k", "primary", c.ns);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.ns << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.ns;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  EXPECT_TRUE(fs::exists(data_dir() / "assets/ ocr/2026/01"));
  EXPECT_TRUE(fs::exists(data_dir() / "assets/2026/01" / (sha256_hex("a") + ".png")));
}

// ---------------------------------------------------------------------------------------------
// Text payloads

TEST_F(AssetStoreTest, TextPayloadStoresFileAssetAndItem) {
  EXPECT_EQ(text_line_count(""), 0u);
  EXPECT_EQ(text_line_count("a\nb"), 2u);
  EXPECT_EQ(text_line_count("a\nb\n"), 2u);
  EXPECT_EQ(text_line_count("a\n\nb"), 3u);

  json::Object extra;
  extra.set("source", json::Value("test"));
  auto first = store_text_as_managed_asset(storage(), "a\nb\n", extra, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  auto second = store_text_as_managed_asset(storage(), "a\nb\n", extra, std::nullopt);
  ASSERT_TRUE(second) << second.error().display();

  const std::string dir = (data_dir() / "assets/paste/2026/01").string();
  const std::string stem = assets_fs::format_local_time(clock_->now_ms(), "text_%Y%m%d_%H%M%S_042");
  EXPECT_EQ(first->path, dir + "/" + stem + ".txt");
  EXPECT_EQ(second->path, dir + "/" + stem + "_1.txt");
  EXPECT_EQ(read_file(first->path), "a\nb\n");
  EXPECT_EQ(first->item_id, new_paste_file_name("assets/paste/2026/01/" + stem + ".txt"));
  EXPECT_EQ(query("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM asset_files"), 2);
  EXPECT_EQ(query("SELECT line_count FROM paste_items LIMIT 1"), 2);
  EXPECT_EQ(query_text("SELECT unknown_json FROM paste_items LIMIT 1"), "{\"source\":\"test\"}");
  EXPECT_EQ(query_text("SELECT kind FROM assets"), "paste_text");

  // A failure after the file was written removes it again.
  exec("CREATE TRIGGER refuse_items BEFORE INSERT ON paste_items BEGIN SELECT RAISE(ABORT, 'no'); END");
  clock_->advance(std::chrono::milliseconds(5));
  auto failed = store_text_as_managed_asset(storage(), "x", {}, std::nullopt);
  ASSERT_FALSE(failed);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(query("SELECT count(*) FROM asset_files"), 2);

  // Unreadable settings: nothing is written.
  set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(err(std::string("坏"))); });
  auto no_settings = store_text_as_managed_asset(storage(), "y", {}, std::nullopt);
  ASSERT_FALSE(no_settings);
  EXPECT_EQ(no_settings.error().display(), "数据格式错误：读取统一留存设置失败：坏");
}

}  // namespace
}  // namespace tova::testing
