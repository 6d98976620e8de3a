// delete_image_file: files outside the data directory are refused unread, referenced and retained
// files stay, and an unreferenced managed file is queued and collected by the same call.
#include "image_assets/delete_file.h"
#include "image_assets/read_fixture.h"
#include "storage/assets.h"

namespace tova::testing {
namespace {

class ImageDeleteTest : public ImageCommandTest {
 protected:
  std::int64_t registered(const std::string& relative, const std::string& content) {
    auto key = register_asset_file(storage(), put(relative, content), "ocr_image");
    EXPECT_TRUE(key) << key.error().display();
    return key ? *key : -1;
  }
  std::int64_t queued() { return query("SELECT count(*) FROM asset_gc_queue"); }
};

TEST_F(ImageDeleteTest, RefusalsLeaveFilesAndRowsAlone) {
  const fs::path outside_file = put(outside() / "desk.png", "desk");
  const std::int64_t referenced = registered("assets/ocr/2026/01/ref.png", "referenced");
  exec(fmt::format("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms) "
                   "VALUES ('p1', 'image', {}, 'ref.png', 1)",
                   referenced));
  const std::int64_t retained = registered("assets/ocr/2026/01/kept.png", "kept");
  {
    auto conn = lock_writer_connection(storage());
    ASSERT_TRUE(retain_asset_file(**conn, retained, "explicit_keep_file"));
  }
  put("assets/ocr/2026/01/unregistered.png", "loose");

  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      // Outside, readable or not: the containment text, and nothing is read.
      {outside_file, "数据格式错误：拒绝处理当前数据目录以外的文件：" + outside_file.string()},
      {"/proc/self/mem", "数据格式错误：拒绝处理当前数据目录以外的文件：/proc/self/mem"},
      {"assets/ocr/2026/01/ref.png",
       "数据格式错误：资源文件仍被 1 条业务记录引用，拒绝删除：" + (data_dir() / "assets/ocr/2026/01/ref.png").string()},
      {data_dir() / "assets/ocr/2026/01/kept.png",
       "数据格式错误：资源文件已标记为保留，未删除：" + (data_dir() / "assets/ocr/2026/01/kept.png").string()},
      {"assets/ocr/2026/01/unregistered.png", "未找到managed 资源文件：assets/ocr/2026/01/unregistered.png"},
      {"assets/ocr/2026/01/none.png", "未找到managed 资源文件：assets/ocr/2026/01/none.png"},
  };
  for (const auto& c : cases) {
    auto r = call("delete_image_file", path_args(c.path));
    EXPECT_EQ(error_of(r), c.error) << c.path;
  }
  EXPECT_TRUE(fs::exists(outside_file));
  EXPECT_TRUE(fs::exists(data_dir() / "assets/ocr/2026/01/ref.png"));
  EXPECT_TRUE(fs::exists(data_dir() / "assets/ocr/2026/01/kept.png"));
  EXPECT_TRUE(fs::exists(data_dir() / "assets/ocr/2026/01/unregistered.png"));
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(query("SELECT count(*) FROM asset_files"), 2);
  // The command records no diagnostic event.
  EXPECT_EQ(recorded().total(), 0u);
}

TEST_F(ImageDeleteTest, AnUnreferencedFileIsCollectedAtOnce) {
  const std::int64_t key = registered("assets/ocr/2026/01/free.png", "free");
  const fs::path file = data_dir() / "assets/ocr/2026/01/free.png";
  auto r = call("delete_image_file", path_args("assets/ocr/2026/01/free.png"));
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_TRUE(r.value().is_null());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(query(fmt::format("SELECT count(*) FROM asset_files WHERE asset_file_pk = {}", key)), 0);
  // Again: nothing is there any more.
  EXPECT_EQ(error_of(call("delete_image_file", path_args(file))),
            "未找到managed 资源文件：assets/ocr/2026/01/free.png");
}

TEST_F(ImageDeleteTest, ContentChangedSinceRegistrationIsNotFound) {
  registered("assets/ocr/2026/01/edit.png", "before");
  const fs::path file = put("assets/ocr/2026/01/edit.png", "after!");
  EXPECT_EQ(delete_image_file(*state_, file).error(), "未找到managed 资源文件：assets/ocr/2026/01/edit.png");
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace tova::testing
