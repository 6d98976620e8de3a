// The tall image's staged file (its name and form) and its save into a real store.
#include "scroll_capture/result_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "image_codec/image_codec.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::scroll {
namespace {

namespace fs = std::filesystem;

// Characters such as slashes, colons, dots and non-ASCII bytes are dropped, so an id can't lead
// out of the staging folder. If nothing is left, as with "../..", the name falls back to "scroll".
// Long ids are cut to 96 characters, and the two numbers follow in every case.
TEST(StagedScrollCaptureName, KeepsOnlyTheSafeCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"scroll-1700000000000-3", "scroll-1700000000000-3.42.7.png"},
      {"ab/c:d-9", "abcd-9.42.7.png"},
      {"../..", "scroll.42.7.png"},
      {"", "scroll.42.7.png"},
      {"é中", "scroll.42.7.png"},
      {std::string(100, 'x') + "yz", std::string(96, 'x') + ".42.7.png"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(staged_scroll_capture_name(id, 42, 7), name) << id;
}

// Gives each test its own store in a scratch folder.
class ScrollResultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override is set before the store opens and cleared after the store is released, so the
    // store never outlives the folder setting it was opened under.
    set_config_dir_override(data_dir());
    auto storage = open_storage(data_dir());
    ASSERT_TRUE(storage) << storage.error().display();
    state_ = std::make_shared<StorageState>(std::move(storage).value());
  }
  void TearDown() override {
    state_.reset();
    set_config_dir_override(std::nullopt);
  }
  fs::path data_dir() const { return scratch_.path() / "data"; }
  fs::path staging() const { return data_dir() / "scroll-captures" / "staging"; }
  // 5 × 4 pixels, each of its own colour.
  static RgbaFrame picture() {
    RgbaFrame f{5, 4, {}};
    // Pixel i is {i, 3 * i, 7, 255}, so the last one is {19, 57, 7, 255}. As no two are alike, a
    // swapped row or column would show in a comparison.
    for (std::uint8_t i = 0; i < 20; ++i) f.pixels.insert(f.pixels.end(), {i, static_cast<std::uint8_t>(3 * i), 7, 255});
    return f;
  }

  tova::testing::ScratchDir scratch_;
  std::shared_ptr<StorageState> state_;
};

// Follows one save from end to end: the file's place under the data folder, its pixels after
// decoding, its database rows and the emptied staging folder.
TEST_F(ScrollResultStoreTest, StoresThePngAsAScrollingAssetAndEmptiesTheStaging) {
  const RgbaFrame image = picture();
  auto saved = save_scroll_capture_image(*state_, "scroll-1-1", image);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const fs::path stored = saved->path;
  EXPECT_TRUE(stored.lexically_relative(data_dir()).string().starts_with("assets/scrolling/")) << stored;
  const std::string bytes = tova::testing::read_file(stored);
  auto decoded = image::decode_any(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->width, 5u);
  EXPECT_EQ(image.pixels, decoded->data);
  auto guard = read_storage_state(*state_);
  ASSERT_TRUE(guard.ok());
  auto& conn = (*guard)->writer().conn;
  EXPECT_EQ(conn.query_text(fmt::format("SELECT a.kind || '|' || f.role FROM asset_files f JOIN assets a "
                                        "USING (asset_pk) WHERE f.asset_file_pk = {}",
                                        saved->asset_file_pk))
                .value(),
            "scrolling_capture|primary");
  ASSERT_TRUE(fs::is_directory(staging()));
  EXPECT_TRUE(fs::is_empty(staging()));
  struct stat st {};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  // The mask drops the file type bits. A staging folder made by the save must be open to its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A folder that is already there keeps its mode, here 0750, and files the save didn't write stay
// in it.
TEST_F(ScrollResultStoreTest, AnExistingStagingFolderIsUsedAsItIs) {
  fs::create_directories(staging());
  fs::permissions(staging(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  tova::testing::write_file(staging() / "left.txt", "x");
  ASSERT_TRUE(save_scroll_capture_image(*state_, "scroll-2-1", picture()).ok());
  EXPECT_EQ(fs::status(staging()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(fs::exists(staging() / "left.txt"));
}

TEST_F(ScrollResultStoreTest, AFailedRegistrationRemovesTheStagedFile) {
  fs::create_directories(data_dir() / "assets");
  // A plain file stands where the asset folder belongs, so the image can be staged but not stored.
  // The staged copy must be gone after the failure.
  tova::testing::write_file(data_dir() / "assets" / "scrolling", "not a folder");
  auto saved = save_scroll_capture_image(*state_, "scroll-3-1", picture());
  EXPECT_FALSE(saved.ok());
  EXPECT_TRUE(fs::is_empty(staging()));
}

// Writing must create a new file: a taken name gives an error and the content already there stays.
// A fresh file is readable and writable by its owner only.
TEST_F(ScrollResultStoreTest, AStagedNameThatExistsIsRefusedAndLeftAlone) {
  fs::create_directories(staging());
  const fs::path taken = staging() / "taken.png";
  tova::testing::write_file(taken, "someone else's");
  EXPECT_FALSE(write_staged_scroll_capture_png(taken, picture()).ok());
  EXPECT_EQ(tova::testing::read_file(taken), "someone else's");

  const fs::path fresh = staging() / "fresh.png";
  ASSERT_TRUE(write_staged_scroll_capture_png(fresh, picture()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string png = tova::testing::read_file(fresh);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Nothing but IHDR, IDAT and IEND.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    // A chunk starts with its length as four bytes, highest first. The casts to unsigned keep
    // bytes of 0x80 and above from turning negative where char is signed.
    const std::uint32_t length = (static_cast<std::uint8_t>(png[at]) << 24) |
                                 (static_cast<std::uint8_t>(png[at + 1]) << 16) |
                                 (static_cast<std::uint8_t>(png[at + 2]) << 8) | static_cast<std::uint8_t>(png[at + 3]);
    const std::string type = png.substr(at + 4, 4);
    EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
    // The 12 bytes are length, type and checksum, 4 each, around the data. IHDR holds 13 bytes, so
    // the walk goes from 8 to 33.
    at += 12 + length;
  }
}

}  // namespace
}  // namespace tova::scroll
