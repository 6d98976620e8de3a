// Shared by the OCR image tests: small encoded images made in the test, and a fresh record store in
// a scratch folder with a scratch HOME (so the settings record is the test's own).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_codec/image_codec.h"
#include "storage/db.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::ocr_test {

using Bytes = std::vector<std::uint8_t>;

// An RGB8 image whose every pixel differs from its neighbours (seeded, so two seeds differ).
image::Image rgb_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 0);
// The image as PNG through the facade (the program's own encoder).
Bytes png_of(const image::Image& image);
// A 24-bit bottom-up BMP of an RGB8 image.
Bytes bmp_of(const image::Image& rgb);
// A baseline JPEG of an RGB8 image (libjpeg, quality 90).
Bytes jpeg_of(const image::Image& rgb);
// The JPEG with its frame header rewritten to declare width × height (the data stay as they were).
Bytes with_jpeg_dimensions(Bytes jpeg, std::uint16_t width, std::uint16_t height);
// A 1×1 GIF.
Bytes tiny_gif();
// A QOI header with its end marker (recognised, never decodable here).
Bytes qoi_bytes();
// A 2×2 uncompressed Radiance HDR image (floating point).
Bytes hdr_bytes();

std::string read_bytes_text(const std::filesystem::path& path);
Bytes read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, const Bytes& bytes);

// A scratch HOME (with XDG folders) and an open store in <scratch>/data.
class OcrStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Pins a settings record with these two duplicate preferences.
  void pin_dedup(bool screenshot_dedup_enabled, const std::string& mode);

  // SQL on the writer connection, outside any transaction of the code under test.
  std::int64_t exec(const std::string& sql, const std::vector<db::SqlValue>& params = {});
  std::int64_t query_i64(const std::string& sql, const std::vector<db::SqlValue>& params = {});
  std::optional<std::string> query_text(const std::string& sql, const std::vector<db::SqlValue>& params = {});
  // A live OCR record using the asset file; returns its record_pk.
  std::int64_t add_ocr_record(std::int64_t asset_file_pk);
  // Every regular file under data/assets/ocr, sorted.
  std::vector<std::filesystem::path> ocr_files() const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& scratch() const { return scratch_.path(); }

  testing::ScratchDir scratch_;
  std::filesystem::path data_dir_;
  std::shared_ptr<StorageState> state_;
  Storage* storage_ = nullptr;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  int record_counter_ = 0;
};

}  // namespace tova::ocr_test
