// Received images written once at their content-addressed path under the data folder: reuse of
// a file already there, refusal of a path someone else changed, directories that pass through a
// link, and the release of a replaced file.
#include "lan_sync/data/apply/image_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/crypto.h"
#include "lan_sync/data/apply/image_apply_fixture.h"
#include "lan_sync/local/local_ids.h"
#include "storage/assets.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using image_apply_test::ImageStore;
using image_apply_test::png_of;

// Builds the value a finished transfer would hand over, with fields that agree with each other. A
// different seed changes the pixels and with them the digest and the file name.
ReceivedSyncImage received_test_png(std::uint32_t side, std::uint8_t seed = 1) {
  ReceivedSyncImage image;
  image.bytes = png_of(side, side, seed);
  // The digest covers the encoded PNG bytes, not the pixels, because it names the file and is
  // checked against the file's contents. The view only lends the vector's memory to the hash.
  image.sha256 = sha256_hex_of(std::string_view(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size()));
  image.width = side;
  image.height = side;
  image.format = image::Format::Png;
  return image;
}

// key is the asset file's primary key or the error. created lists the files this call wrote, which
// a caller has to remove if its own work fails later.
struct ImageStoreResult {
  Result<std::int64_t, StorageError> key;
  std::vector<fs::path> created;
};

// Runs one store on the writer connection. conn is released on return, before a test queries
// through ImageStore, whose helpers take the writer connection themselves.
ImageStoreResult store_image(ImageStore& s, const std::string& wire_key, const ReceivedSyncImage& image,
                             bool rendering) {
  auto conn = lock_writer_connection(s.storage());
  EXPECT_TRUE(conn);
  // Result has to start with something, so it holds an error that the next line replaces. If it
  // ever showed up in a failure, the store would not have run.
  ImageStoreResult result{err(StorageError::invalid_data("not run")), {}};
  result.key = store_synced_image_file(**conn, s.storage(), wire_key, image, rendering, result.created);
  return result;
}

// Restates the path rule independently of the code under test: folder, hash of the record key,
// then image digest. Hashing the key keeps characters such as the colon in "devA:7" out of folder
// names.
std::string expected_image_path(std::string_view folder, std::string_view key, const ReceivedSyncImage& image) {
  return std::string(folder) + "/" + sha256_hex_of(key) + "/" + image.sha256 + ".png";
}

// rfind with position 0 can match only at the start, so this tests for the prefix. A leftover
// means that a store ended without renaming or removing its temporary file.
bool no_sync_temporary_names(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename().string().rfind(".sync-", 0) == 0) return false;
  return true;
}

TEST(ReceivedImageFiles, StoresOnceAtItsPathAndReusesTheFileOnTheNextStore) {
  ImageStore s;
  const auto image = received_test_png(4);
  auto first = store_image(s, "devA:7", image, false);
  ASSERT_TRUE(first.key) << first.key.error().display();
  const std::string managed = expected_image_path("assets/lan-sync", "devA:7", image);
  // Comparing the whole list also rules out any additional file under assets.
  EXPECT_EQ(s.asset_files(), std::vector<std::string>{managed});
  ASSERT_EQ(first.created.size(), 1U);
  // created holds full paths. data_dir() is canonical, so the comparison also works where the
  // scratch folder is itself reached through a link.
  EXPECT_EQ(first.created[0], s.data_dir() / managed);
  // Joining the columns checks the row in one comparison. In SQLite a NULL in any of them makes
  // the whole string NULL, so an unset column cannot pass.
  EXPECT_EQ(s.text("SELECT managed_path || '|' || role || '|' || sha256 || '|' || byte_size FROM asset_files "
                   "WHERE asset_file_pk = ?1",
                   {*first.key}),
            managed + "|ocr_image|" + image.sha256 + "|" + std::to_string(image.bytes.size()));
  EXPECT_EQ(s.text("SELECT kind || '|' || media_type || '|' || status FROM assets"), "image|image/png|available");

  // The same image of the same record again (a retried apply): nothing written, nothing new
  // registered, nothing for the caller to remove.
  auto second = store_image(s, "devA:7", image, false);
  ASSERT_TRUE(second.key) << second.key.error().display();
  EXPECT_EQ(*second.key, *first.key);
  EXPECT_TRUE(second.created.empty());
  EXPECT_EQ(s.i64("SELECT COUNT(*) FROM asset_files"), 1);
  EXPECT_TRUE(no_sync_temporary_names(s.data_dir()));

  // Another record with the same image gets its own file in its own folder.
  auto other = store_image(s, "devA:8", image, false);
  ASSERT_TRUE(other.key);
  // The digest is the same but the record key hashes to another folder, so sharing does not cross
  // records and releasing one file leaves the other alone.
  EXPECT_NE(*other.key, *first.key);
  EXPECT_EQ(s.asset_files().size(), 2U);
}

TEST(ReceivedImageFiles, FolderAndRoleFollowTheKeyAndTheUse) {
  // The two choices are independent: the "transfer-" part of the key selects lan-transfer over
  // lan-sync, and rendering selects the annotations folder and the rendered_png role.
  struct Case {
    std::string key;
    bool rendering;
    std::string folder;
    std::string role;
  } cases[] = {
      {"devA:1", false, "assets/lan-sync", "ocr_image"},
      {"devA:transfer-9", false, "assets/lan-transfer", "ocr_image"},
      {"devA:1", true, "assets/annotations/lan-sync", "rendered_png"},
      {"devA:transfer-9", true, "assets/annotations/lan-transfer", "rendered_png"},
  };
  ImageStore s;
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    // A new seed per case gives a new digest, so no case can pick up content registered by an
    // earlier one.
    const auto image = received_test_png(2, seed++);
    auto stored = store_image(s, c.key, image, c.rendering);
    ASSERT_TRUE(stored.key) << c.folder << ": " << stored.key.error().display();
    EXPECT_EQ(s.text("SELECT managed_path || '|' || role FROM asset_files WHERE asset_file_pk = ?1", {*stored.key}),
              expected_image_path(c.folder, c.key, image) + "|" + c.role);
  }
}

TEST(ReceivedImageFiles, AFileAtThePathThatIsNotTheImageIsRefusedAndKept) {
  // What is planted at the target path before the store, and the message expected. Only a regular
  // file of the right size gets as far as the digest check; the others fail earlier and share the
  // other message.
  struct Case {
    const char* what;
    std::function<void(const fs::path& target, const ReceivedSyncImage& image)> plant;
    std::string error;
  } cases[] = {
      {"same size, other bytes",
       [](const fs::path& target, const ReceivedSyncImage& image) {
         // The length matches the image, so a size comparison alone would accept this file. Only
         // hashing its contents shows the difference.
         std::ofstream(target, std::ios::binary) << std::string(image.bytes.size(), 'x');
       },
       "数据格式错误：同步图片的内容寻址路径摘要不匹配"},
      {"other size",
       [](const fs::path& target, const ReceivedSyncImage&) { std::ofstream(target, std::ios::binary) << "short"; },
       "数据格式错误：同步图片的内容寻址路径已被修改"},
      {"a folder", [](const fs::path& target, const ReceivedSyncImage&) { fs::create_directory(target); },
       "数据格式错误：同步图片的内容寻址路径已被修改"},
      {"a link to the right bytes",
       [](const fs::path& target, const ReceivedSyncImage& image) {
         // Following the link would find the right size and digest, so the refusal must come from
         // looking at the link itself.
         const fs::path real = target.parent_path() / "real.png";
         std::ofstream(real, std::ios::binary)
             .write(reinterpret_cast<const char*>(image.bytes.data()),
                    static_cast<std::streamsize>(image.bytes.size()));
         fs::create_symlink(real, target);
       },
       "数据格式错误：同步图片的内容寻址路径已被修改"},
  };
  for (const auto& c : cases) {
    ImageStore s;
    const auto image = received_test_png(3);
    const fs::path target = s.data_dir() / expected_image_path("assets/lan-sync", "devA:1", image);
    fs::create_directories(target.parent_path());
    c.plant(target, image);
    // symlink_status describes the link and not its target, so the later comparison notices if a
    // link was replaced by a regular file.
    const auto before = fs::symlink_status(target).type();
    auto stored = store_image(s, "devA:1", image, false);
    ASSERT_FALSE(stored.key) << c.what;
    EXPECT_EQ(stored.key.error().display(), c.error) << c.what;
    // A caller cleans up from this list, so naming the planted entry here would lead it to delete
    // something it did not write.
    EXPECT_TRUE(stored.created.empty()) << c.what;
    EXPECT_EQ(fs::symlink_status(target).type(), before) << c.what;
    // A refused file must leave no row behind, or the database would point to contents that were
    // never verified.
    EXPECT_EQ(s.i64("SELECT COUNT(*) FROM asset_files"), 0) << c.what;
    EXPECT_TRUE(no_sync_temporary_names(s.data_dir())) << c.what;
  }
  // The first case's file still holds what was planted.
  ImageStore s;
  // The loop's stores are gone by now, so the first case is set up again to read the file's
  // contents after the refusal.
  const auto image = received_test_png(3);
  const fs::path target = s.data_dir() / expected_image_path("assets/lan-sync", "devA:1", image);
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << std::string(image.bytes.size(), 'x');
  ASSERT_FALSE(store_image(s, "devA:1", image, false).key);
  EXPECT_EQ(testing::read_file(target), std::string(image.bytes.size(), 'x'));
}

TEST(ReceivedImageFiles, NoFolderLevelMayBeALinkOrAFile) {
  const auto image = received_test_png(2);
  const std::string key_dir = sha256_hex_of("devA:1");
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> plant;
  } cases[] = {
      // A link that even points inside the data folder.
      {"assets/lan-sync is a link",
       [](const fs::path& data) {
         // The link stays inside the data folder, so a check that the resolved path is still below
         // it would pass. The link itself has to be refused.
         fs::create_directories(data / "assets" / "elsewhere");
         fs::create_directory_symlink(data / "assets" / "elsewhere", data / "assets" / "lan-sync");
       }},
      {"assets is a link to a folder outside",
       [](const fs::path& data) {
         fs::create_directories(data.parent_path() / "outside");
         fs::create_directory_symlink(data.parent_path() / "outside", data / "assets");
       }},
      {"the record folder is a file",
       [key_dir](const fs::path& data) {
         // Here the upper levels are real folders and the obstacle is the last one, so the check
         // has to reach down to the record's own folder.
         fs::create_directories(data / "assets" / "lan-sync");
         std::ofstream(data / "assets" / "lan-sync" / key_dir) << "x";
       }},
  };
  for (const auto& c : cases) {
    ImageStore s;
    // Planting comes before the first store because create_directory_symlink throws when the name
    // is already taken.
    c.plant(s.data_dir());
    auto stored = store_image(s, "devA:1", image, false);
    ASSERT_FALSE(stored.key) << c.what;
    EXPECT_EQ(stored.key.error().display(), "数据格式错误：同步图片目录不能经过符号链接或文件") << c.what;
    EXPECT_TRUE(stored.created.empty()) << c.what;
    // Nothing was written through the link.
    EXPECT_FALSE(fs::exists(s.data_dir() / "assets" / "elsewhere" / key_dir)) << c.what;
    // The link would stand in for assets, so a store that followed it would create lan-sync
    // directly in outside. In the cases without that folder the check holds trivially.
    EXPECT_FALSE(fs::exists(s.data_dir().parent_path() / "outside" / "lan-sync")) << c.what;
  }
}

TEST(ReceivedImageFiles, FormatsOutsideTheFourAndStoresWithoutADiskFolderAreRefused) {
  ImageStore s;
  auto gif = received_test_png(2);
  // The bytes are still a valid PNG; only the declared format changes, so the refusal follows from
  // that field.
  gif.format = image::Format::Gif;
  auto refused = store_image(s, "devA:1", gif, false);
  ASSERT_FALSE(refused.key);
  EXPECT_EQ(refused.key.error().display(), "数据格式错误：同步图片格式不受支持");
  EXPECT_TRUE(s.asset_files().empty());

  for (auto format : {image::Format::Png, image::Format::Jpeg, image::Format::Tiff, image::Format::Bmp})
    EXPECT_TRUE(stored_image_type(format).has_value()) << image::format_name(format);
  // The extension becomes part of the stored path, so changing it would stop files stored earlier
  // from being found again.
  EXPECT_EQ(stored_image_type(image::Format::Jpeg)->extension, "jpg");
  EXPECT_EQ(stored_image_type(image::Format::Tiff)->media_type, "image/tiff");
  // WebP can be decoded by the image codec but has no stored type, so being decodable is not
  // enough to be accepted here.
  EXPECT_FALSE(stored_image_type(image::Format::WebP).has_value());

  auto writer = db::Connection::open_in_memory();
  ASSERT_TRUE(writer);
  // The database lives in memory and there is no data folder to put a file in, so the store must
  // fail before it writes anything.
  Storage memory(fs::path(), std::move(writer).value());
  std::vector<fs::path> created;
  auto in_memory =
      store_synced_image_file(memory.writer().conn, memory, "devA:1", received_test_png(2), false, created);
  ASSERT_FALSE(in_memory);
  EXPECT_EQ(in_memory.error().display(), "数据格式错误：局域网同步需要磁盘数据目录");
}

TEST(ReceivedImageFiles, ReleaseQueuesOnlyAnUnreferencedManagedFile) {
  ImageStore s;
  auto kept = store_image(s, "devA:1", received_test_png(2, 1), false);
  auto dropped = store_image(s, "devA:2", received_test_png(2, 2), false);
  ASSERT_TRUE(kept.key && dropped.key);
  // The record's reference is what protects the first file; the second has no row pointing to it.
  s.exec(
      "INSERT INTO ocr_records (id, timestamp_ms, image_asset_file_pk, sort_key, created_at_ms, updated_at_ms) "
      "VALUES ('r1', 1, ?1, 1, 1, 1)",
      {*kept.key});
  {
    // The inner block releases the connection before the counts below take it again through
    // ImageStore.
    auto conn = lock_writer_connection(s.storage());
    ASSERT_TRUE(conn);
    NewAsset external;
    external.kind = "image";
    external.content_sha256 = std::string(64, 'a');
    external.byte_size = 3;
    NewAssetFile file;
    // Only an external path is set, so the file is not managed by the store. Nothing refers to it
    // either, which leaves being unmanaged as the reason it must not be queued for deletion.
    file.external_path = "/somewhere/else.png";
    file.sha256 = std::string(64, 'a');
    file.byte_size = 3;
    external.files.push_back(file);
    auto registered = register_asset_occurrences(**conn, external);
    ASSERT_TRUE(registered) << registered.error().display();
    const std::int64_t external_pk = registered->asset_file_pks.at(0);
    // A release that queues nothing is still a success, so a caller can release a replaced file
    // without first asking who else uses it.
    for (std::int64_t pk : {*kept.key, *dropped.key, external_pk}) {
      auto released = release_synced_asset_file(**conn, pk);
      ASSERT_TRUE(released) << released.error().display();
    }
  }
  EXPECT_EQ(s.i64("SELECT COUNT(*) FROM asset_gc_queue"), 1);
  // With the count known to be one, this identifies the queued row as the unreferenced managed
  // file.
  EXPECT_EQ(s.i64("SELECT asset_file_pk FROM asset_gc_queue"), *dropped.key);
}

TEST(ReceivedImageFiles, TemporaryNamesCarryTheProcessAndAFreshNumber) {
  const std::string a = next_sync_temp_file_name();
  const std::string b = next_sync_temp_file_name();
  const std::string prefix = ".sync-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(a.rfind(prefix, 0), 0U);
  ASSERT_EQ(b.rfind(prefix, 0), 0U);
  EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
  // stoull stops at the first character that is not a digit, so ".tmp" is ignored and the numbers
  // are compared as values. That also holds where the digit count changes, as from 9 to 10.
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

}  // namespace
}  // namespace tova::lan_sync
