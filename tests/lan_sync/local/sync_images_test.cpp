// Reading a record's own image for sending: the presence flag, the 24 MiB bound (stored or found
// while reading), managed paths kept inside the data folder, network paths never opened, the
// stored digest, and when the digest can be taken without reading.
#include "lan_sync/local/sync_images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lan_sync/data/loader_store.h"
#include "storage/store.h"

namespace tova::lan_sync {
// Named, not anonymous: the test sources are compiled together.
namespace sync_images_test {

namespace fs = std::filesystem;
using loader_store::Bytes;
using loader_store::LoaderStore;

// The size refusal as display() shows it: the prefix put before an invalid-data message, then the
// constant's text. The stored-size route and the found-while-reading route both compare with it,
// so they must fail alike.
const std::string kTooLarge = std::string("数据格式错误：") + std::string(kSyncRecordImageTooLargeMessage);

// Hands file facts straight to the reader; the tests insert no row for them, so key 1 is just a
// filler.
class SyncImageReadTest : public ::testing::Test {
 protected:
  // The guard stays alive until the read returns, because the storage passed on is borrowed from
  // it.
  Result<std::vector<std::uint8_t>, StorageError> read(const SyncAssetFile& file) {
    auto guard = read_storage_state(*store_.state());
    EXPECT_TRUE(guard);
    return read_sync_image_file(**guard, file);
  }
  // Success becomes text too, such as "read 2 bytes", so one string comparison covers both
  // outcomes and an unexpected success shows its size.
  std::string error_of(const SyncAssetFile& file) {
    auto r = read(file);
    return r ? "read " + std::to_string(r->size()) + " bytes" : r.error().display();
  }
  // byte_size stays unset, so an oversized file can be noticed only by reading it.
  static SyncAssetFile managed(std::string path, std::optional<std::string> sha = std::nullopt) {
    return {.asset_file_pk = 1, .managed_path = std::move(path), .sha256 = std::move(sha), .is_present = true};
  }
  static SyncAssetFile external(std::string path) {
    return {.asset_file_pk = 1, .external_path = std::move(path), .is_present = true};
  }

  LoaderStore store_;
};

TEST_F(SyncImageReadTest, ReadsAManagedOrExternalFileAndChecksItsDigest) {
  const Bytes bytes = {1, 2, 3, 4};
  store_.write_data_file("assets/x.bin", bytes);
  // The digest is taken from the bytes just written, so this read passes the comparison.
  auto r = read(managed("assets/x.bin", loader_store::sha256_hex(bytes)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, bytes);

  // An external path may point outside the data folder. With no stored digest there is nothing to
  // compare, and the four bytes of "abcd" come back as they are.
  auto outside = store_.scratch() / "outside.bin";
  tova::testing::write_file(outside, "abcd");
  auto ext = read(external(outside.string()));
  ASSERT_TRUE(ext) << ext.error().display();
  EXPECT_EQ(ext->size(), 4u);

  // The same file read fine above and this digest has the right length, so the mismatch alone
  // causes the refusal.
  EXPECT_EQ(error_of(managed("assets/x.bin", std::string(64, '0'))), "数据格式错误：同步原图已被外部修改，请重新导入图片");
}

TEST_F(SyncImageReadTest, RefusalsBeforeAnyByteIsRead) {
  store_.write_data_file("assets/y.bin", {1});
  // The file exists and its stored size of 2^40 is over the bound, yet the expected text is the
  // one for absence: the presence flag is judged before the size.
  SyncAssetFile absent = managed("assets/y.bin");
  absent.is_present = false;
  absent.byte_size = 1LL << 40;
  // Nothing exists at this path. Getting the size text instead of an Io error shows that a stored
  // 25165825, one over 24 MiB, is refused before the path is resolved.
  SyncAssetFile oversized = managed("assets/missing.bin");
  oversized.byte_size = static_cast<std::int64_t>(kSyncRecordImageMaxBytes) + 1;
  SyncAssetFile pathless{.asset_file_pk = 1, .is_present = true};
  fs::create_directories(store_.data_dir() / "assets/folder");

  // The network spellings are a leading double slash, a leading double backslash and a "://"
  // further along. Their own refusal text, not the Io error of a file that cannot be read, shows
  // that the spelling decides.
  const std::vector<std::pair<SyncAssetFile, std::string>> cases = {
      {absent, "数据格式错误：同步图片不存在"},
      {oversized, kTooLarge},
      {pathless, "数据格式错误：同步图片缺少路径"},
      {external("//server/share/a.png"), "数据格式错误：局域网同步不读取网络图片路径"},
      {external("\\\\server\\share\\a.png"), "数据格式错误：局域网同步不读取网络图片路径"},
      {external("/mnt/smb://host/a.png"), "数据格式错误：局域网同步不读取网络图片路径"},
      {managed("assets/folder"), "数据格式错误：同步图片不是普通文件"},
  };
  for (const auto& [file, expected] : cases) {
    EXPECT_EQ(error_of(file), expected) << (file.managed_path ? *file.managed_path : file.external_path.value_or(""));
  }
  // A climbing managed path is refused by the managed-path rules themselves.
  tova::testing::write_file(store_.data_dir().parent_path() / "outside.bin", "x");
  // The file was just written where the path leads, so its absence cannot explain the failure. The
  // wording is left open here.
  EXPECT_FALSE(read(managed("../outside.bin")));
}

TEST_F(SyncImageReadTest, LinksAreFollowedOnlyWhileTheyStayInsideTheDataFolder) {
  tova::testing::write_file(store_.scratch() / "secret.png", "outside");
  store_.write_data_file("assets/real.png", {9, 9});
  // Both links lie in assets, so their own location cannot tell them apart; the place they resolve
  // to does.
  fs::create_symlink(store_.scratch() / "secret.png", store_.data_dir() / "assets/out.png");
  fs::create_symlink(store_.data_dir() / "assets/real.png", store_.data_dir() / "assets/in.png");
  EXPECT_EQ(error_of(managed("assets/out.png")), "数据格式错误：同步图片路径超出数据目录");
  EXPECT_EQ(error_of(managed("assets/in.png")), "read 2 bytes");
}

// A managed path must first be resolved to check that it stays inside the data folder, so a
// missing one fails at that step. An external path skips that and fails at the read, hence the two
// operation names.
TEST_F(SyncImageReadTest, MissingFilesAreIoErrorsOfTheirStep) {
  auto managed_missing = read(managed("assets/none.png"));
  ASSERT_FALSE(managed_missing);
  ASSERT_TRUE(managed_missing.error().as<StorageError::Io>());
  EXPECT_EQ(managed_missing.error().as<StorageError::Io>()->operation, "解析同步图片");
  auto external_missing = read(external((store_.scratch() / "none.png").string()));
  ASSERT_FALSE(external_missing);
  ASSERT_TRUE(external_missing.error().as<StorageError::Io>());
  EXPECT_EQ(external_missing.error().as<StorageError::Io>()->operation, "读取同步图片");
}

TEST_F(SyncImageReadTest, TheBoundIsFoundWhileReadingWhenNoSizeIsStored) {
  // The limit is inclusive: 25165824 bytes are read in full, and one more byte turns the result
  // into the size refusal.
  const std::string exact(kSyncRecordImageMaxBytes, 'a');
  tova::testing::write_file(store_.data_dir() / "assets/exact.bin", exact);
  EXPECT_EQ(error_of(managed("assets/exact.bin")), "read " + std::to_string(kSyncRecordImageMaxBytes) + " bytes");
  tova::testing::write_file(store_.data_dir() / "assets/over.bin", exact + "a");
  EXPECT_EQ(error_of(managed("assets/over.bin")), kTooLarge);
}

TEST_F(SyncImageReadTest, AStoreWithoutADataFolderReadsOnlyExternalPaths) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  // The connection is in memory, so there is no folder for a managed path to be relative to. The
  // fixture's store only lends a place for the external file.
  Storage memory(fs::path("memory"), std::move(*conn));
  auto managed_read = read_sync_image_file(memory, managed("assets/x.png"));
  ASSERT_FALSE(managed_read);
  EXPECT_EQ(managed_read.error().display(), "数据格式错误：局域网同步需要磁盘数据目录");
  const auto path = store_.scratch() / "ext.bin";
  tova::testing::write_file(path, "xyz");
  auto external_read = read_sync_image_file(memory, external(path.string()));
  ASSERT_TRUE(external_read) << external_read.error().display();
}

TEST_F(SyncImageReadTest, DigestFromAStoredCanonicalValueOrFromTheBytes) {
  auto guard = read_storage_state(*store_.state());
  ASSERT_TRUE(guard);
  // Canonical here means 64 hex digits in lower case.
  const std::string canonical(64, 'a');
  // The file does not exist: a canonical stored digest is taken without reading.
  auto stored = asset_file_sha256(**guard, managed("assets/absent.png", canonical));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, canonical);

  const Bytes bytes = {5, 6, 7};
  store_.write_data_file("assets/h.bin", bytes);
  // With no stored digest the value has to come from the file's bytes.
  auto hashed = asset_file_sha256(**guard, managed("assets/h.bin"));
  ASSERT_TRUE(hashed) << hashed.error().display();
  EXPECT_EQ(*hashed, loader_store::sha256_hex(bytes));
  // A stored digest that is not canonical is not taken; the bytes must still match it.
  auto refused = asset_file_sha256(**guard, managed("assets/h.bin", std::string("short")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "数据格式错误：同步原图已被外部修改，请重新导入图片");
}

TEST(SameImageFileFactsTest, EveryFactCounts) {
  // Sets all the facts but external_path, so each variant below can differ from it in exactly one:
  // variant 2 fills that path, the others change or clear a value.
  const SyncAssetFile base{.asset_file_pk = 1, .managed_path = "a", .sha256 = "s", .byte_size = 3, .is_present = true};
  EXPECT_TRUE(same_image_file_facts(base, base));
  std::vector<SyncAssetFile> variants(6, base);
  variants[0].asset_file_pk = 2;
  variants[1].managed_path = std::nullopt;
  variants[2].external_path = "/x";
  variants[3].sha256 = std::nullopt;
  variants[4].byte_size = std::nullopt;
  variants[5].is_present = false;
  for (const auto& v : variants) EXPECT_FALSE(same_image_file_facts(base, v));
  // Two absent files count as the same; a present one never equals an absent one.
  EXPECT_TRUE(same_image_file_facts(std::optional<SyncAssetFile>{}, std::optional<SyncAssetFile>{}));
  EXPECT_FALSE(same_image_file_facts(std::optional<SyncAssetFile>{base}, std::optional<SyncAssetFile>{}));
}

}  // namespace sync_images_test
}  // namespace tova::lan_sync
