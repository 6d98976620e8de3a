// Every path that decodes an image handed in from outside meets the same bounds from the image's
// header: a file of a few dozen bytes claiming a raster of gigabytes is refused by each path's own
// limit text at once, without the raster being allocated, and a small image still passes.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai_assistant/agent/outcome.h"
#include "automation/library/staging.h"
#include "clipboard_collection/clipboard_image.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/snapshot.h"
#include "image_assets/ocr_save_commands.h"
#include "image_assets/ocr_store.h"
#include "image_assets/thumbnails.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/staging.h"
#include "model_ocr/texts.h"
#include "ocr_engine/pipeline/image_load.h"
#include "paste_snippets/pasted_image.h"
#include "platform/clipboard_host.h"
#include "platform/memory_clipboard_host.h"
#include "storage/assets/fixture.h"
#include "support/container_fixtures.h"
#include "support/image_fixtures.h"

namespace tova::image_decode_bounds_test {

namespace fs = std::filesystem;
namespace fx = image::fixtures;
using fx::Bytes;

// The highest resident size the process has had, in bytes.
std::uint64_t peak_resident_bytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

class ImageDecodeBoundsTest : public testing::AssetStoreTest {
 protected:
  void SetUp() override {
    AssetStoreTest::SetUp();
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_cache_ = old;
    ::setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
    fs::create_directories(data_dir() / "inbox");
  }
  void TearDown() override {
    install_clipboard_host(std::make_shared<MemoryClipboardHost>());
    if (saved_cache_)
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
    AssetStoreTest::TearDown();
  }

  // A file in the data folder, where every path may read it; a new name each time.
  fs::path file_of(const Bytes& bytes) {
    const fs::path path = data_dir() / "inbox" / ("image-" + std::to_string(++files_) + ".png");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return fs::canonical(path);
  }

  // The clipboard holding one PNG, as another application's copy.
  void copy_to_clipboard(const Bytes& png) {
    auto host = std::make_shared<MemoryClipboardHost>();
    install_clipboard_host(host);
    host->set_content(MemoryClipContent{{{std::string(clip_type::kPng), std::string(png.begin(), png.end())}}, {}, 4242});
  }

  static std::optional<std::string> clipboard_failure(const ClipboardImageResult& read) {
    if (const auto* failed = std::get_if<ClipboardImageFailure>(&read)) return failed->message;
    if (std::holds_alternative<NoClipboardImage>(read)) return std::string("<no image>");
    return std::nullopt;
  }

  template <typename T, typename E>
  static std::optional<std::string> failure_of(const Result<T, E>& result) {
    if (result) return std::nullopt;
    if constexpr (std::is_same_v<E, std::string>)
      return result.error();
    else
      return result.error().text();
  }

  std::optional<std::string> saved_cache_;
  int files_ = 0;
};

TEST_F(ImageDecodeBoundsTest, EveryDecodePathRefusesAHugeHeaderFromItsHeader) {
  // 1 × 100,000,000 RGB pixels in 72 bytes; 20,000 × 20,000 grey pixels (each side within 32,768,
  // 400 million pixels) in a first row's worth.
  const Bytes tall = fx::png_claiming(1, 100'000'000, PNG_COLOR_TYPE_RGB, 8);
  const Bytes area = fx::png_claiming(20'000, 20'000, PNG_COLOR_TYPE_GRAY, 8);
  ASSERT_LT(tall.size(), 80u);
  fx::PngSpec spec;
  spec.width = 3;
  spec.height = 2;
  spec.color_type = PNG_COLOR_TYPE_RGB;
  spec.rows = Bytes(2 * (1 + 3 * 3), 0);
  for (std::size_t i = 0; i < spec.rows.size(); ++i) spec.rows[i] = i % 10 == 0 ? 0 : static_cast<std::uint8_t>(i * 23);
  const Bytes small = fx::make_png(spec);

  using Run = std::function<std::optional<std::string>(const Bytes&)>;
  struct Path {
    std::string name;
    Run run;  // the failure text; none when the image was accepted
    std::string tall_refusal;
    std::string area_refusal;
  };
  const std::string dimensions = "Image dimensions exceed the limit";
  const std::string paste_limit(image::kPasteImageSystemLimit);
  const std::vector<Path> paths = {
      {"local OCR (the decode of recognize_local_ocr_binary)",
       [](const Bytes& b) { return failure_of(ocr::load_oriented_image(std::span<const std::uint8_t>(b))); },
       "invalid image: " + dimensions, "invalid image: " + dimensions},
      {"import",
       [this](const Bytes& b) { return failure_of(run_save_imported_ocr_image_binary(*state_, b, "import.png")); },
       "IMAGE_IMPORT_PIXEL_LIMIT", "IMAGE_IMPORT_PIXEL_LIMIT"},
      {"screenshot save",
       [this](const Bytes& b) { return failure_of(store_ocr_image(*state_, b, "shot.png", false)); },
       "Failed to decode OCR image: " + dimensions, "Failed to decode OCR image: " + dimensions},
      {"thumbnail",
       [this](const Bytes& b) { return failure_of(make_thumbnail(state_.get(), file_of(b), std::nullopt)); },
       dimensions, std::string(kThumbnailDecodeLimitText)},
      {"clipboard image read",
       [this](const Bytes& b) {
         copy_to_clipboard(b);
         return clipboard_failure(read_clipboard_image_with_retries(false));
       },
       "Failed to read system clipboard image: clipboard image data too large",
       "Failed to read system clipboard image: clipboard image data too large"},
      {"clipboard image data read",
       [this](const Bytes& b) {
         copy_to_clipboard(b);
         return clipboard_failure(read_clipboard_image_with_retries(true));
       },
       paste_limit, paste_limit},
      {"clipboard collection",
       [](const Bytes& b) { return failure_of(decode_clipboard_image(b, kSnapshotImageCeiling)); },
       std::string(snapshot_code::kTooLarge), std::string(snapshot_code::kTooLarge)},
      {"image paste",
       [](const Bytes& b) { return failure_of(encode_pasted_image(PastedImageReader{b, image::Format::Png})); },
       paste_limit, paste_limit},
      {"MCP add_image",
       [this](const Bytes& b) { return failure_of(automation::stage_ai_image(file_of(b))); },
       "Image is invalid or too large to decode", "Image is invalid or too large to decode"},
      {"model OCR staging",
       [](const Bytes& b) {
         OcrImageRegistry registry;
         return failure_of(model_ocr::insert_staged_image(registry, "request", b));
       },
       std::string(model_ocr::kImageTooLarge), std::string(model_ocr::kImageTooLarge)},
      {"assistant image",
       [this](const Bytes& b) { return failure_of(ai_assistant::load_image_for_model(file_of(b))); },
       std::string(ai_assistant::kImageDimensionsOutOfRange), std::string(ai_assistant::kImageDimensionsOutOfRange)},
  };

  const std::uint64_t peak_before = peak_resident_bytes();
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    EXPECT_EQ(path.run(tall), path.tall_refusal);
    EXPECT_EQ(path.run(area), path.area_refusal);
    const auto accepted = path.run(small);
    EXPECT_FALSE(accepted) << *accepted;
  }
  // Refused from the header: no path made room for the claimed raster (a few hundred megabytes
  // at the least, over a gigabyte with the tall image's row table).
  EXPECT_LT(peak_resident_bytes() - peak_before, std::uint64_t{64} << 20);
}

}  // namespace tova::image_decode_bounds_test
