// find_managed_asset judges containment before it opens anything: a file outside the data
// directory, also one behind a link inside it, is refused without being read.
#include <unistd.h>

#include "storage/assets/fixture.h"

namespace tova::testing {
namespace {

TEST_F(AssetStoreTest, FindManagedAssetRefusesOutsideFilesUnread) {
  // A regular file whose every read fails: reading it first would surface its I/O error.
  const fs::path unreadable = "/proc/self/mem";
  auto r = find_managed_asset(storage(), unreadable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "数据格式错误：拒绝处理当前数据目录以外的文件：/proc/self/mem");

  // A link inside the data directory to that file lies inside by name only: it is not read, and
  // no occurrence can match it.
  fs::create_directories(data_dir() / "assets/ocr");
  fs::create_symlink(unreadable, data_dir() / "assets/ocr/link.png");
  auto linked = find_managed_asset(storage(), "assets/ocr/link.png");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), "未找到managed 资源文件：assets/ocr/link.png");
}

}  // namespace
}  // namespace tova::testing
