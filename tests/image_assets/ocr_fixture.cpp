/*
 * Builds the image bodies and the throwaway record store that the OCR image tests run on. One
 * pixel builder feeds the PNG, BMP and JPEG encoders, while the GIF, QOI and HDR bodies are
 * written out by hand. SetUp points HOME and the XDG variables into the scratch folder before it
 * opens storage, and TearDown restores them after giving up its store handle. The SQL helpers work
 * on the storage opened there, taking the writer connection for one call at a time and turning
 * errors into test failures plus a fallback value.
 */
#include "ocr_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "settings/settings.h"
#include "support/image_fixtures.h"
#include "storage/config_dir.h"

namespace tova::ocr_test {

namespace fs = std::filesystem;

image::Image rgb_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  image::Image img;
  img.width = width;
  img.height = height;
  img.color = image::ColorType::Rgb8;
  // The cast comes first so that the whole product is computed in size_t: 40000 x 40000 x 3 is 4.8
  // billion, which would wrap in 32 bits.
  img.data.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
      // Sums wrap and keep their low byte. With seed 0, pixel (1, 2) is 7, 26, 15. Red moves by 7
      // per column and green by 13 per row, so adjacent pixels cannot come out equal.
      img.data[i] = static_cast<std::uint8_t>(x * 7 + seed * 31);
      img.data[i + 1] = static_cast<std::uint8_t>(y * 13 + seed * 17);
      img.data[i + 2] = static_cast<std::uint8_t>((x ^ y) * 5 + seed);
    }
  return img;
}

Bytes png_of(const image::Image& img) {
  auto png = image::encode_png(img);
  // EXPECT rather than ASSERT, since ASSERT needs a void function; after a failed encode the
  // caller goes on with an empty body.
  EXPECT_TRUE(png.ok()) << (png.ok() ? "" : png.error().text);
  return png.ok() ? std::move(png).value() : Bytes{};
}


Bytes bmp_of(const image::Image& rgb) { return image::fixtures::make_bmp(rgb.width, rgb.height, 24, rgb.data); }

Bytes jpeg_of(const image::Image& rgb) { return image::fixtures::make_jpeg(rgb.width, rgb.height, 3, rgb.data, 90); }

Bytes with_jpeg_dimensions(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  // Starts past the two-byte start marker and takes the first baseline (C0) or progressive (C2)
  // frame header. After the marker come two length bytes and one precision byte, then height
  // before width, high byte first: 20000 is written as 4E 20. The bound keeps the write at i + 8
  // inside the vector.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header in the JPEG";
  return jpeg;
}

Bytes tiny_gif() {
  return {'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
          0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
          0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
}

Bytes qoi_bytes() {
  return {'q', 'o', 'i', 'f', 0, 0, 0, 1, 0, 0, 0, 1, 4, 0, 0xFF, 10, 20, 30, 255, 0, 0, 0, 0, 0, 0, 0, 1};
}

Bytes hdr_bytes() {
  const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n";
  Bytes out(head.begin(), head.end());
  const std::uint8_t rgbe[4] = {128, 64, 32, 129};
  // Four pixels of four bytes each, matching the 2 by 2 size in the header text; all four are the
  // same.
  for (int i = 0; i < 16; ++i) out.push_back(rgbe[i % 4]);
  return out;
}

std::string read_bytes_text(const fs::path& path) {
  // Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes read_file_bytes(const fs::path& path) {
  const std::string text = read_bytes_text(path);
  return Bytes(text.begin(), text.end());
}

void write_file_bytes(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------------------------

void OcrStoreFixture::SetUp() {
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const char* v = std::getenv(name);
    // An unset variable is kept as nullopt, apart from an empty one, so that TearDown can unset it
    // again instead of leaving it defined as "".
    saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("HOME", (scratch() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch() / "xdg-data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (scratch() / "state").c_str(), 1);
  fs::create_directories(scratch() / "home");
  set_config_dir_override(std::nullopt);
  clear_pinned_settings();
  clear_settings_file_cache();

  data_dir_ = scratch() / "data";
  auto opened = open_storage(data_dir_);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  // storage_ does not own the store: the pointer is taken before ownership moves into state_, and
  // is good only while that StorageState lives.
  storage_ = opened->get();
  state_ = std::make_shared<StorageState>(std::move(opened).value());
}

void OcrStoreFixture::TearDown() {
  clear_pinned_settings();
  clear_settings_file_cache();
  state_.reset();
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void OcrStoreFixture::pin_dedup(bool screenshot_dedup_enabled, const std::string& mode) {
  AppSettings settings;
  settings.screenshot_dedup_enabled = screenshot_dedup_enabled;
  settings.image_dedup_mode = mode;
  pin_settings(settings);
}

std::int64_t OcrStoreFixture::exec(const std::string& sql, const std::vector<db::SqlValue>& params) {
  auto guard = lock_writer_connection(*storage_);
  EXPECT_TRUE(guard.ok());
  if (!guard) return 0;
  auto r = (**guard).execute(sql, params);
  EXPECT_TRUE(r.ok()) << sql << " -> " << (r.ok() ? "" : r.error().display());
  // Meaningful after an INSERT only; other statements leave the rowid of an earlier insert on this
  // connection.
  return (**guard).last_insert_rowid();
}

std::int64_t OcrStoreFixture::query_i64(const std::string& sql, const std::vector<db::SqlValue>& params) {
  auto guard = lock_writer_connection(*storage_);
  EXPECT_TRUE(guard.ok());
  if (!guard) return -1;
  auto r = (**guard).query_i64(sql, params);
  EXPECT_TRUE(r.ok()) << sql << " -> " << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : -1;
}

std::optional<std::string> OcrStoreFixture::query_text(const std::string& sql, const std::vector<db::SqlValue>& params) {
  auto guard = lock_writer_connection(*storage_);
  EXPECT_TRUE(guard.ok());
  if (!guard) return std::nullopt;
  // The outer optional stands for "no row" and the inner one for a NULL column; callers get
  // nullopt for both.
  auto r = (**guard).query_optional<std::optional<std::string>>(
      sql, params, [](const db::Statement& s) { return s.get_opt_text(0); });
  EXPECT_TRUE(r.ok()) << sql << " -> " << (r.ok() ? "" : r.error().display());
  if (!r.ok() || !*r) return std::nullopt;
  return **r;
}

std::int64_t OcrStoreFixture::add_ocr_record(std::int64_t asset_file_pk) {
  // Counting up gives each record of a test its own id, starting at rec-1.
  const std::string id = "rec-" + std::to_string(++record_counter_);
  return exec(
      "INSERT INTO ocr_records(id, timestamp_ms, sort_key, image_asset_file_pk, created_at_ms, updated_at_ms) "
      "VALUES (?1, 1000, 1000, ?2, 1000, 1000)",
      {db::SqlValue(id), db::SqlValue(asset_file_pk)});
}

std::vector<fs::path> OcrStoreFixture::ocr_files() const {
  std::vector<fs::path> out;
  const fs::path root = data_dir_ / "assets" / "ocr";
  std::error_code ec;
  // The folder may not exist before the first save, which counts as no files rather than an error.
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path());
  // Directory iteration has no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tova::ocr_test
