// The image reading commands in process: which paths the readers open, their answers for missing,
// folder and oversized files, the asset reader's verification, and the one diagnostic event of
// each failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.h"
#include "image_assets/path_grants.h"
#include "image_assets/read_commands.h"
#include "image_assets/read_fixture.h"
#include "support/image_fixtures.h"

namespace tova::testing {
namespace {

constexpr const char* kOutside = "Failed to read image: path is outside the allowed folders";

class ImageReadTest : public ImageCommandTest {};

TEST_F(ImageReadTest, PathReadersOpenOnlyAllowedPlaces) {
  const fs::path inside = put("assets/ocr/2026/01/in.png", "inside");
  const fs::path out_file = put(outside() / "secret.png", "secret");
  const fs::path original = put(outside() / "referenced.png", "original");
  const fs::path backup = put(outside() / "backup.png", "backup");
  const fs::path external = put(outside() / "external.png", "external");
  const fs::path granted = put(outside() / "granted.png", "granted");
  fs::create_directories(outside() / "folder");
  fs::create_symlink(out_file, data_dir() / "link-out.png");
  fs::create_symlink(inside, outside() / "link-in.png");
  exec(fmt::format("INSERT INTO path_references (id, original_path, backup_path, filename, byte_size, created_at_ms) "
                   "VALUES ('r1', '{}', '{}', 'referenced.png', 8, 1)",
                   original.string(), backup.string()));
  exec("INSERT INTO assets (asset_pk, kind, created_at_ms) VALUES (1, 'ocr_image', 1)");
  exec(fmt::format("INSERT INTO asset_files (asset_pk, external_path) VALUES (1, '{}')", external.string()));
  ASSERT_TRUE(PathGrants::instance().add(granted));

  struct Case {
    fs::path path;
    std::string expected;  // the bytes, or the error text
  } cases[] = {
      {inside, "inside"},
      {data_dir() / "assets/ocr/../ocr/2026/01/in.png", "inside"},
      {outside() / "link-in.png", "inside"},  // a link from outside to a file inside
      {data_dir() / "link-out.png", kOutside},  // a link inside to a file outside
      {out_file, kOutside},
      {original, "original"},
      {backup, "backup"},
      {external, "external"},
      {granted, "granted"},
      {"/etc/hostname", kOutside},
      {"/proc/self/mem", kOutside},  // unreadable outside: refused, not its read error
      {outside() / "folder", kOutside},
      {data_dir() / "assets", "Failed to read image: Is a directory (os error 21)"},
      {outside() / "missing.png", "Image file not found"},
      {data_dir() / "missing.png", "Image file not found"},
  };
  for (const auto& c : cases) {
    auto r = call("read_image_file_binary", path_args(c.path));
    EXPECT_EQ(r.ok() ? bytes_of(r) : error_of(r), c.expected) << c.path;
    // The base64 form opens the same files; a missing one is null.
    auto text = call("read_image_file", path_args(c.path));
    if (c.expected == "Image file not found") {
      ASSERT_TRUE(text.ok()) << c.path;
      EXPECT_TRUE(text.value().is_null()) << c.path;
    } else if (r.ok()) {
      ASSERT_TRUE(text.ok()) << c.path;
      EXPECT_EQ(text.value().as_string(), base64::encode(c.expected)) << c.path;
    } else {
      EXPECT_EQ(error_of(text), c.expected) << c.path;
    }
  }
}

TEST_F(ImageReadTest, SizesAndEncodings) {
  const fs::path empty = put("empty.png", "");
  const fs::path one = put("one.png", "A");
  auto e = call("read_image_file", path_args(empty));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value().as_string(), "");
  auto o = call("read_image_file", path_args(one));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value().as_string(), "QQ==");
  EXPECT_EQ(bytes_of(call("read_image_file_binary", path_args(empty))), "");

  // A sparse file one byte over the bound is refused from its size, without reading it.
  const fs::path big = data_dir() / "big.png";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxImageReadBytes + 1)), 0);
    ::close(fd);
  }
  const std::string too_large = "Failed to read image: file is larger than 536870912 bytes";
  EXPECT_EQ(error_of(call("read_image_file_binary", path_args(big))), too_large);
  EXPECT_EQ(error_of(call("read_image_file", path_args(big))), too_large);
}

TEST_F(ImageReadTest, ReadOpenFileStopsAtTheBound) {
  const fs::path p = put("bounded.bin", std::string(100, 'x'));
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto exact = read_open_file(fd, 100);
  ASSERT_TRUE(exact.ok());
  ASSERT_TRUE(exact->has_value());
  EXPECT_EQ((*exact)->size(), 100u);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto over = read_open_file(fd, 99);
  ASSERT_TRUE(over.ok());
  EXPECT_FALSE(over->has_value());
  ::close(fd);
  // A file whose status says nothing of its length is read until it passes the bound.
  const int proc = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  auto grown = read_open_file(proc, 10);
  ASSERT_TRUE(grown.ok());
  EXPECT_FALSE(grown->has_value());
  ::close(proc);
}

TEST_F(ImageReadTest, CheckPathExistsIsAPlainStatus) {
  fs::create_directories(outside());
  fs::create_symlink(outside() / "nowhere", outside() / "dangling");
  struct Case {
    fs::path path;
    bool exists;
  } cases[] = {
      {data_dir(), true}, {"/etc/hostname", true}, {"", false}, {outside() / "dangling", false}, {outside() / "nowhere", false},
  };
  for (const auto& c : cases) {
    auto r = call("check_path_exists", path_args(c.path));
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r.value().as_bool(), c.exists) << c.path;
  }
  EXPECT_EQ(recorded().total(), 0u);
}

// A path that is not absolute names no file the person chose: every path command refuses it,
// also when the working folder is the data folder and the file there would be allowed, and
// answers for the same file named absolutely. Each refusal of a reader is one file_read event.
TEST_F(ImageReadTest, PathsThatAreNotAbsoluteAreRefused) {
  image::fixtures::PngSpec spec;
  spec.width = 4;
  spec.height = 2;
  spec.rows.assign(8, 0x80);
  const auto png = image::fixtures::make_png(spec);
  const fs::path file = put("assets/ocr/2026/01/rel.png", std::string(png.begin(), png.end()));
  WorkingFolder here(data_dir());
  struct Case {
    const char* command;
    bool records_event;
  } commands[] = {
      {"read_image_file_binary", true},
      {"read_image_file", true},
      {"read_image_thumbnail_binary", false},
      {"check_path_exists", false},
  };
  for (const auto& c : commands) {
    for (const std::string path : {"assets/ocr/2026/01/rel.png", "./assets/ocr/2026/01/rel.png", "../.pelkaro/assets"}) {
      app_->clear_repeat_suppression();
      const std::size_t before = recorded().total();
      EXPECT_EQ(error_of(call(c.command, path_args(path))), "路径必须是绝对路径: " + path) << c.command;
      EXPECT_EQ(recorded().total() - before, c.records_event ? 1u : 0u) << c.command << " " << path;
    }
    EXPECT_EQ(error_of(call(c.command, path_args(file))), "ok") << c.command;
  }
}

TEST_F(ImageReadTest, AssetReaderVerifiesTheOccurrence) {
  const fs::path file = put("assets/ocr/2026/01/a.png", "asset bytes");
  auto key = register_asset_file(storage(), file, "ocr_image");
  ASSERT_TRUE(key) << key.error().display();
  const std::string args = fmt::format(R"({{"assetFilePk":{}}})", *key);
  EXPECT_EQ(bytes_of(call("read_image_asset_binary", args)), "asset bytes");
  EXPECT_EQ(error_of(call("read_image_asset_binary", R"({"assetFilePk":999})")), "Image asset not found: 999");

  // Another length than the recorded one: the store's integrity text, no bytes.
  write_file(file, "changed asset bytes");
  EXPECT_EQ(error_of(call("read_image_asset_binary", args)),
            fmt::format("数据完整性检查失败：资源 occurrence 大小已变化：asset_file_pk={}, path={}", *key, file.string()));
  fs::remove(file);
  EXPECT_EQ(error_of(call("read_image_asset_binary", args)), fmt::format("Image asset not found: {}", *key));
}

TEST_F(ImageReadTest, EachFailureRecordsOneEventAndDecodingNone) {
  const fs::path dir = data_dir() / "assets";
  fs::create_directories(dir);
  struct Case {
    const char* command;
    std::string args;
    std::size_t events;
    std::optional<AppDiagnosticErrorKind> kind;
  } cases[] = {
      {"read_image_file_binary", path_args(outside() / "missing.png"), 1, AppDiagnosticErrorKind::NotFound},
      {"read_image_file", path_args(outside() / "missing.png"), 0, std::nullopt},  // null is a success
      {"read_image_file", path_args(dir), 1, std::nullopt},
      {"read_image_file_binary", path_args("/etc/hostname"), 1, std::nullopt},
      {"read_image_asset_binary", R"({"assetFilePk":12})", 1, AppDiagnosticErrorKind::NotFound},
      {"read_image_file_binary", R"({})", 0, std::nullopt},
      {"read_image_file", R"({"path":3})", 0, std::nullopt},
      {"read_image_asset_binary", R"({"assetFilePk":"x"})", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    app_->clear_repeat_suppression();
    const std::size_t before = recorded().total();
    (void)call(c.command, c.args);
    const auto after = recorded();
    EXPECT_EQ(after.total() - before, c.events) << c.command << " " << c.args;
    if (c.kind && !after.events.empty()) {
      EXPECT_EQ(after.events.back().operation, AppDiagnosticOperation::FileRead);
      EXPECT_EQ(after.events.back().error_kind, *c.kind) << c.command << " " << c.args;
    }
  }
  // The folder's event carries the error number of the is-a-directory failure.
  app_->clear_repeat_suppression();
  (void)call("read_image_file_binary", path_args(dir));
  const auto last = recorded();
  ASSERT_FALSE(last.events.empty());
  EXPECT_EQ(last.events.back().os_code, EISDIR);
}

TEST_F(ImageReadTest, WithoutAStoreOnlyGrantsApply) {
  const fs::path granted = put(outside() / "only-granted.png", "g");
  const fs::path inside = put("assets/x.png", "i");
  ASSERT_TRUE(PathGrants::instance().add(granted));
  auto g = read_image_path(nullptr, granted);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g->has_value());
  EXPECT_EQ(std::string((*g)->begin(), (*g)->end()), "g");
  EXPECT_EQ(read_image_path(nullptr, inside).error(), kOutside);
  EXPECT_FALSE(read_image_path(nullptr, outside() / "missing").value().has_value());
}

}  // namespace
}  // namespace tova::testing
