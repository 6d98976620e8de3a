// Locations that may be sent, files that may travel as images, and the building blocks of a path
// reference's transfer change.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lan_sync/local/change_validation.h"
#include "lan_sync/local/transfer_images.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/model/change.h"
#include "support/container_fixtures.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using image::Format;
using namespace image::fixtures;
namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(SyncFileLocationScheme, OnlyPlainLocalAbsolutePaths) {
  const std::pair<const char*, bool> cases[] = {
      {"/home/user/Documents/report.pdf", true},
      {"/", true},
      {"/home/user/odd:name", true},
      {"//server/share/a.txt", false},
      {"relative/a.txt", false},
      {"", false},
      {"\\\\server\\share", false},
      {"/home/user/http://example.com", false},
      {"/mnt/smb://host/x", false},
  };
  for (const auto& [path, ok] : cases) {
    const auto checked = sync_file_location_scheme(path);
    EXPECT_EQ(checked.ok(), ok) << path;
    if (!checked) EXPECT_EQ(checked.error(), "SYNC_FILE_UNAVAILABLE") << path;
  }
}

TEST(LoadTransferImage, FormatsNamesAndRefusals) {
  testing::ScratchDir scratch;
  const Bytes png = make_png(PngSpec{.width = 4, .height = 3, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .rows = Bytes(36, 60)});
  const Bytes webp = make_webp_lossless(4, 3, Bytes(48, 200));
  const Bytes text = bytes_of("just some words\n");
  struct Case {
    const char* file;  // written under the scratch folder
    Bytes bytes;
    const char* name;  // the name whose extension is consulted
    std::optional<Format> format;
    std::string code;  // empty: success
  };
  const Case cases[] = {
      {"notes.txt", text, "notes.txt", std::nullopt, ""},
      {"noext", text, "README", std::nullopt, ""},
      {"fake.png", text, "fake.png", std::nullopt, "SYNC_TRANSFER_IMAGE_INVALID"},
      {"fake-upper.png", text, "photo.JPEG", std::nullopt, "SYNC_TRANSFER_IMAGE_INVALID"},
      {"fake.avif", text, "photo.avif", std::nullopt, "SYNC_TRANSFER_IMAGE_INVALID"},
      {"phone.heic", text, "IMG_0001.HEIC", std::nullopt, "SYNC_TRANSFER_IMAGE_UNSUPPORTED"},
      {"drawing.svg", text, "drawing.svg", std::nullopt, "SYNC_TRANSFER_IMAGE_UNSUPPORTED"},
      {"hidden", text, ".png", std::nullopt, ""},
      {"dotted-dir", text, "pictures.png/notes", std::nullopt, ""},
      {"dots", text, "..", std::nullopt, ""},
      // The name's extension does not matter once the content has a signature.
      {"real.txt", png, "real.txt", Format::Png, ""},
      {"image.png", png, "image.png", Format::Png, ""},
      {"image.jpg", make_jpeg(5, 5, 3, Bytes(75, 30)), "image.jpg", Format::Jpeg, ""},
      {"image.bmp", make_bmp(2, 2, 32, Bytes(16, 70)), "image.bmp", Format::Bmp, ""},
      {"image.webp", webp, "image.webp", Format::WebP, ""},
      {"still.gif", make_gif(GifSpec{.palette = {0, 0, 0, 9, 9, 9}, .indices = {1}}), "still.gif", std::nullopt,
       "SYNC_TRANSFER_IMAGE_UNSUPPORTED"},
      {"image.tif", make_tiff(TiffSpec{.width = 2, .height = 2, .samples_data = Bytes(4, 1)}, scratch.path()), "image.tif",
       std::nullopt, "SYNC_TRANSFER_IMAGE_UNSUPPORTED"},
      {"moving.png", png_with_animation_control(png), "moving.png", std::nullopt, "SYNC_TRANSFER_IMAGE_ANIMATED"},
      {"late-actl.png", png_with_animation_control(png, false), "late-actl.png", Format::Png, ""},
      {"moving.webp", webp_animated(webp, 4, 3), "moving.webp", std::nullopt, "SYNC_TRANSFER_IMAGE_ANIMATED"},
      {"cut.png", Bytes(png.begin(), png.end() - 16), "cut.png", std::nullopt, "SYNC_TRANSFER_IMAGE_INVALID"},
      {"wide.png", png_header_only(32'769, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8), "wide.png", std::nullopt,
       "SYNC_TRANSFER_IMAGE_INVALID"},
      {"tall.png", png_header_only(32'768, 2'049, PNG_COLOR_TYPE_GRAY, 8), "tall.png", std::nullopt,
       "SYNC_TRANSFER_IMAGE_INVALID"},
  };
  for (const auto& c : cases) {
    const fs::path path = scratch.path() / c.file;
    write_bytes(path, c.bytes);
    const auto loaded = load_transfer_image(path, c.name);
    if (c.code.empty()) {
      ASSERT_TRUE(loaded.ok()) << c.file << ": " << loaded.error();
      EXPECT_EQ(*loaded, c.format) << c.file;
    } else {
      ASSERT_FALSE(loaded.ok()) << c.file;
      EXPECT_EQ(loaded.error(), c.code) << c.file;
    }
  }
}

TEST(LoadTransferImage, FilesThatCannotBeRead) {
  testing::ScratchDir scratch;
  EXPECT_EQ(load_transfer_image(scratch.path() / "missing.png", "missing.png").error(), "SYNC_FILE_UNAVAILABLE");
  fs::create_directory(scratch.path() / "folder.png");
  EXPECT_EQ(load_transfer_image(scratch.path() / "folder.png", "folder.png").error(), "SYNC_TRANSFER_IMAGE_INVALID");
  // A FIFO must not hold the caller waiting for a writer.
  const fs::path fifo = scratch.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load_transfer_image(fifo, "pipe.png").error(), "SYNC_TRANSFER_IMAGE_INVALID");
  fs::create_symlink(scratch.path() / "gone.png", scratch.path() / "dangling.png");
  EXPECT_EQ(load_transfer_image(scratch.path() / "dangling.png", "dangling.png").error(), "SYNC_FILE_UNAVAILABLE");
}

TEST(PathReferenceTransferChange, BuiltAttachedAndValid) {
  const SyncFile file{"report.pdf", 2'048, std::string(64, 'b')};
  SyncChange change = new_path_ref_transfer_entry("device-a:transfer-7", 1'700'000'000'123, file, true);
  EXPECT_EQ(change.key, "device-a:transfer-7");
  EXPECT_EQ(change.record_kind, SyncRecordKind::PathFile);
  EXPECT_TRUE(change.created);
  EXPECT_FALSE(change.collected);
  EXPECT_EQ(change.timestamp, 1'700'000'000'123);
  EXPECT_EQ(change.favorite, true);
  EXPECT_EQ(change.file, file);
  EXPECT_FALSE(change.organization || change.content || change.text || change.image || change.annotation || change.group);
  EXPECT_TRUE(validate_sync_change(change).ok());

  const TransferGroup first{"g-1", "device-a", "Trip", 0, 3, std::nullopt};
  const TransferGroup second{"g-2", "device-a", "Other", 1, 2, 5};
  change.collected = true;
  change = attach_transfer_group(std::move(change), first);
  EXPECT_EQ(change.group, first);
  EXPECT_FALSE(change.collected);
  change = attach_transfer_group(std::move(change), second);
  EXPECT_EQ(change.group, second);
  EXPECT_TRUE(validate_sync_change(change).ok());
  EXPECT_FALSE(attach_transfer_group(change, std::nullopt).group);

  EXPECT_FALSE(new_path_ref_transfer_entry("device-a:transfer-8", 1, file, std::nullopt).favorite.has_value());

  const StorageError missing = transfer_record_missing_error();
  EXPECT_EQ(missing.display(), "数据格式错误：SYNC_TRANSFER_RECORD_MISSING");
  EXPECT_EQ(lan_storage_error_text(missing), "SYNC_TRANSFER_RECORD_MISSING");
}

}  // namespace
}  // namespace tova::lan_sync
