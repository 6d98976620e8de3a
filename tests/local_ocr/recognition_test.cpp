// One recognition request's parts: the blocks built from each output shape, the joined text, the
// result's JSON text, the file request's reading rules, and a run in process against the shipped
// models (one load) for the checks a bridge cannot reach.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "local_ocr/ocr_bridge.h"
#include "local_ocr/recognition.h"
#include "local_ocr/service.h"
#include "ocr_engine/pipeline/pipeline.h"
#include "storage/assets/fixture.h"
#include "support/container_fixtures.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

ocr::OcrQuad quad(float x0, float y0, float x1, float y1) { return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }

TEST(LocalOcrBlocksTest, EachOutputShape) {
  ocr::OcrOutput empty;
  auto none = build_local_ocr_blocks(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ocr::OcrOutput boxes_only;
  boxes_only.shape = ocr::OcrOutputShape::BoxesOnly;
  boxes_only.boxes = {quad(1, 2, 3, 4)};
  boxes_only.det_scores = {0.9f};
  auto refused = build_local_ocr_blocks(boxes_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "local OCR returned no recognition text");

  ocr::OcrOutput text_only;
  text_only.shape = ocr::OcrOutputShape::TextOnly;
  text_only.lines = {{"one", 0.75f}, {" two ", 0.5f}};
  text_only.txts = {"one", " two "};
  text_only.scores = {0.75f, 0.5f};
  auto texts = build_local_ocr_blocks(text_only);
  ASSERT_TRUE(texts);
  const std::vector<std::vector<float>> zeros{{0, 0}, {0, 0}, {0, 0}, {0, 0}};
  EXPECT_EQ(*texts, (std::vector<LocalOcrBlock>{{"one", 0.75f, 0.0f, zeros}, {" two ", 0.5f, 0.0f, zeros}}));

  ocr::OcrOutput full;
  full.shape = ocr::OcrOutputShape::Full;
  full.boxes = {quad(1, 2, 3, 4), quad(5.5f, 6, 7, 8.25f)};
  full.det_scores = {0.9f, 0.6f};
  full.lines = {{"a", 0.8f}, {"b", 0.7f}};
  full.txts = {"a", "b"};
  full.scores = {0.8f, 0.7f};
  auto blocks = build_local_ocr_blocks(full);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(*blocks, (std::vector<LocalOcrBlock>{{"a", 0.8f, 0.9f, {{1, 2}, {3, 2}, {3, 4}, {1, 4}}},
                                                 {"b", 0.7f, 0.6f, {{5.5f, 6}, {7, 6}, {7, 8.25f}, {5.5f, 8.25f}}}}));

  // Lists of a full output that disagree in length: named, nothing built.
  struct Misaligned {
    std::size_t boxes, lines, scores;
  } misaligned[] = {{2, 1, 2}, {1, 2, 2}, {2, 2, 1}};
  for (const auto& m : misaligned) {
    ocr::OcrOutput out = full;
    out.boxes.resize(m.boxes);
    out.lines.resize(m.lines);
    out.det_scores.resize(m.scores);
    auto r = build_local_ocr_blocks(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "local OCR output alignment error: boxes=" + std::to_string(m.boxes) +
                             ", lines=" + std::to_string(m.lines) + ", det_scores=" + std::to_string(m.scores));
  }
}

TEST(LocalOcrBlocksTest, JoinTrimsUnicodeWhiteSpaceAndSkipsEmptyTexts) {
  std::vector<LocalOcrBlock> blocks;
  for (const char* t : {" a ", "\xe3\x80\x80", "b\n", "", "\xc2\xa0" "c d\xe2\x80\x83", "\t\r\n", "\xe2\x80\x8bz"})
    blocks.push_back({t, 1.0f, 1.0f, {}});
  // U+3000, U+00A0 and U+2003 are white space; U+200B (zero width space) is not.
  EXPECT_EQ(join_block_texts(blocks), (std::vector<std::string>{"a", "b", "c d", "\xe2\x80\x8bz"}));
  EXPECT_TRUE(join_block_texts({}).empty());
}

TEST(LocalOcrResultJsonTest, CompactSinglePrecisionAndNullForNonFinite) {
  LocalOcrResult result;
  result.text = "a\nb";
  result.blocks = {
      {"a \"q\" \\ \x01 \xc3\xa9", 12.0f, 0.1f, {{1.5f, 2}, {3, 2}, {3, 4.75f}, {1.5f, 4.75f}}},
      {"b", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
       {{0, 0}, {-std::numeric_limits<float>::infinity(), 0}, {0.3f, 1e-7f}, {16777216.0f, 3.4028235e38f}}},
  };
  result.elapsed_ms = 18446744073709551615ull;
  EXPECT_EQ(serialize_local_ocr_result(result),
            R"({"text":"a\nb","blocks":[)"
            R"({"text":"a \"q\" \\ \u0001 )" "\xc3\xa9" R"(","text_score":12.0,"box_score":0.1,"quad":[[1.5,2.0],[3.0,2.0],[3.0,4.75],[1.5,4.75]]},)"
            R"({"text":"b","text_score":null,"box_score":null,"quad":[[0.0,0.0],[null,0.0],[0.3,1e-7],[16777216.0,3.4028235e38]]}],)"
            R"("model":"PP-OCRv6 Small","elapsed_ms":18446744073709551615})");

  LocalOcrResult blank;
  EXPECT_EQ(serialize_local_ocr_result(blank), R"({"text":"","blocks":[],"model":"PP-OCRv6 Small","elapsed_ms":0})");
}

// The file request against a record store in a scratch home.
class LocalOcrFileTest : public testing::AssetStoreTest {
 protected:
  Result<std::vector<std::uint8_t>, std::string> read(std::optional<std::int64_t> pk, std::optional<fs::path> path) {
    LocalOcrFileRequest request;
    request.asset_file_pk = pk;
    if (path) request.path = path->string();
    request.request_id = "r";
    return read_local_ocr_file(state_.get(), request);
  }
  static std::string outcome(const Result<std::vector<std::uint8_t>, std::string>& r) {
    return r ? std::string(r->begin(), r->end()) : "error: " + r.error();
  }
  // A file of `size` bytes that takes no disk space.
  fs::path sparse(const std::string& name, off_t size) {
    const fs::path p = data_dir() / name;
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }
};

TEST_F(LocalOcrFileTest, PathAndAssetRules) {
  const fs::path inside = put("ocr-input/in.png", "inside bytes");
  const fs::path outside_file = put(outside() / "out.png", "outside bytes");
  put("assets/images/asset.png", "asset bytes");
  put("assets/images/gone.png", "gone");
  exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'ocr_image', 1)");
  exec("INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path) VALUES (7, 1, 'assets/images/asset.png')");
  exec("INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path) VALUES (8, 1, 'assets/images/gone.png')");
  fs::remove(data_dir() / "assets/images/gone.png");
  fs::create_directories(data_dir() / "folder");
  const std::string outside_text = "error: failed to read OCR image: path is outside the allowed folders";

  struct Case {
    std::string name;
    std::optional<std::int64_t> pk;
    std::optional<fs::path> path;
    std::string expected;  // the bytes read, or "error: " and the text
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, "error: OCR image path or asset id is required"},
      {"inside", std::nullopt, inside, "inside bytes"},
      {"outside", std::nullopt, outside_file, outside_text},
      {"device", std::nullopt, fs::path("/dev/zero"), outside_text},
      {"missing", std::nullopt, data_dir() / "missing.png", std::string("error: failed to read OCR image: ") + std::strerror(ENOENT)},
      {"asset wins over path", 7, inside, "asset bytes"},
      {"asset with a refused path", 7, fs::path("/dev/zero"), "asset bytes"},
      {"unknown asset", 999, inside, "error: OCR image asset not found: 999"},
      {"negative asset", -5, std::nullopt, "error: OCR image asset not found: -5"},
      {"asset file gone", 8, inside, "error: OCR image asset not found: 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read(c.pk, c.path)), c.expected) << c.name;
  EXPECT_TRUE(outcome(read(std::nullopt, data_dir() / "folder")).starts_with("error: failed to read OCR image: "));
}

// A path that is not absolute is refused unread, also when the working folder is the data folder
// and the file there would be allowed; the asset key still wins over such a path.
TEST_F(LocalOcrFileTest, PathsThatAreNotAbsoluteAreRefused) {
  const fs::path inside = put("ocr-input/in.png", "inside bytes");
  put("assets/images/asset.png", "asset bytes");
  exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'ocr_image', 1)");
  exec("INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path) VALUES (7, 1, 'assets/images/asset.png')");
  testing::WorkingFolder here(data_dir());
  struct Case {
    std::optional<std::int64_t> pk;
    fs::path path;
    std::string expected;
  } cases[] = {
      {std::nullopt, "ocr-input/in.png", "error: 路径必须是绝对路径: ocr-input/in.png"},
      {std::nullopt, "./ocr-input/in.png", "error: 路径必须是绝对路径: ./ocr-input/in.png"},
      {std::nullopt, "", "error: 路径必须是绝对路径: "},
      {std::nullopt, inside, "inside bytes"},
      {7, "ocr-input/in.png", "asset bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read(c.pk, c.path)), c.expected) << c.path;
}

TEST_F(LocalOcrFileTest, ImageSizeLimit) {
  {
    auto whole = read(std::nullopt, sparse("at-limit.png", static_cast<off_t>(kMaxLocalOcrImageBytes)));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->size(), kMaxLocalOcrImageBytes);
  }
  EXPECT_EQ(outcome(read(std::nullopt, sparse("over.png", static_cast<off_t>(kMaxLocalOcrImageBytes) + 1))),
            "error: image is too large for local OCR");
}

// The shipped models loaded in this process once, for the checks around the model run itself.
TEST(LocalOcrRunTest, ChecksAroundTheModelRun) {
  LocalOcrState state;
  const auto png = testing::read_bytes(testing::fixture("two_lines.png"));
  auto live = [] { return std::make_shared<OcrCancellation>(); };
  auto error_text = [](const Result<LocalOcrResult, std::string>& r) { return r ? std::string("<ok>") : r.error(); };

  // Input checks come first, then the cancel, then the state of the engine.
  auto cancelled = live();
  cancel_local_ocr_run(*cancelled);
  EXPECT_EQ(error_text(run_local_ocr(*state.runtime, {}, cancelled)), "local OCR image is empty");
  EXPECT_EQ(error_text(run_local_ocr(*state.runtime, std::vector<std::uint8_t>(kMaxLocalOcrImageBytes + 1), cancelled)),
            "image is too large for local OCR");
  EXPECT_EQ(error_text(run_local_ocr(*state.runtime, png, cancelled)), "cancelled");
  EXPECT_EQ(error_text(run_local_ocr(*state.runtime, png, live())), "local OCR model is not initialized");
  EXPECT_EQ(error_text(recognize_base64_image(*state.runtime, "", live())), "local OCR image is empty");
  EXPECT_EQ(error_text(recognize_base64_image(*state.runtime, std::string(kMaxLocalOcrBase64Bytes + 1, 'A'), live())),
            "image is too large for local OCR");

  auto paths = resolve_local_ocr_resources(fs::path(TOVALINE_RESOURCE_DIR));
  ASSERT_TRUE(paths) << paths.error();
  auto ready = run_local_ocr_initialization(*paths, *state.runtime, *state.status, *state.init_lock);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(local_ocr_status(*state.status).phase, LocalOcrPhase::Ready);
  // Once ready, a later initialisation verifies and loads nothing, whatever the paths say.
  const OcrResourcePaths nowhere{"/nonexistent", "/nonexistent/det.onnx", "/nonexistent/rec.onnx", "/nonexistent/dict.txt",
                                 "/nonexistent/lib.so"};
  auto again = run_local_ocr_initialization(nowhere, *state.runtime, *state.status, *state.init_lock);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->phase, LocalOcrPhase::Ready);

  // A PNG of a few dozen bytes whose header claims 1 × 100,000,000 pixels is refused by the decode
  // bounds from its header, not after the decoder has made room for the raster.
  const auto tall = image::fixtures::png_claiming(1, 100'000'000, 2, 8);
  EXPECT_EQ(error_text(run_local_ocr(*state.runtime, tall, live())),
            "local OCR inference failed: invalid image: Image dimensions exceed the limit");

  auto result = run_local_ocr(*state.runtime, png, live());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "Hello Tovaline 2026\nThe quick brown fox jumps");
  EXPECT_EQ(result->blocks.size(), 2u);
  EXPECT_EQ(result->model, "PP-OCRv6 Small");

  // Run options attached to a handle that is already cancelled stop the run that uses them.
  auto stopped_handle = live();
  cancel_local_ocr_run(*stopped_handle);
  auto stopped_options = ocr::OnnxRunOptions::create();
  ASSERT_TRUE(stopped_options);
  auto stopped_pair = attach_run_options(stopped_handle, stopped_options.value());
  EXPECT_FALSE(ocr::run_ocr(*state.runtime->slot->pipeline, png, local_ocr_run_options(), stopped_options.value().get()));
  detach_run_options(stopped_pair);
  // The same with a live handle runs to its end.
  auto live_handle = live();
  auto live_options = ocr::OnnxRunOptions::create();
  ASSERT_TRUE(live_options);
  auto live_pair = attach_run_options(live_handle, live_options.value());
  EXPECT_TRUE(ocr::run_ocr(*state.runtime->slot->pipeline, png, local_ocr_run_options(), live_options.value().get()));
  detach_run_options(live_pair);

  // Let go after a while without runs: its memory goes, it still reads as ready, and the next run
  // builds it again and recognises as before.
  {
    using Steady = std::chrono::steady_clock;
    LocalOcrState never;
    EXPECT_FALSE(release_idle_local_ocr(*never.runtime, Steady::now() + std::chrono::hours(1)));
    EXPECT_EQ(error_text(run_local_ocr(*never.runtime, png, live())), "local OCR model is not initialized");

    // Used just now: kept, at any look before the idle time has passed.
    EXPECT_FALSE(release_idle_local_ocr(*state.runtime, Steady::now()));
    EXPECT_FALSE(release_idle_local_ocr(*state.runtime, Steady::now() + kLocalOcrIdleRelease - std::chrono::seconds(1)));
    EXPECT_TRUE(state.runtime->slot->pipeline.has_value());
    // Idle long enough: let go once, its configuration kept.
    EXPECT_TRUE(release_idle_local_ocr(*state.runtime, Steady::now() + kLocalOcrIdleRelease));
    EXPECT_FALSE(state.runtime->slot->pipeline.has_value());
    EXPECT_TRUE(state.runtime->slot->released_config.has_value());
    EXPECT_FALSE(release_idle_local_ocr(*state.runtime, Steady::now() + kLocalOcrIdleRelease * 2));
    // Still ready: an initialisation loads nothing, whatever the paths say.
    auto still = run_local_ocr_initialization(nowhere, *state.runtime, *state.status, *state.init_lock);
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(still->phase, LocalOcrPhase::Ready);
    EXPECT_FALSE(state.runtime->slot->pipeline.has_value());
    // The next run builds the engine again and reads the same text; the idle time starts over.
    auto rebuilt = run_local_ocr(*state.runtime, png, live());
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ(rebuilt->text, result->text);
    EXPECT_TRUE(state.runtime->slot->pipeline.has_value());
    EXPECT_FALSE(state.runtime->slot->released_config.has_value());
    EXPECT_FALSE(release_idle_local_ocr(*state.runtime, Steady::now()));
  }

  // A run that ended abnormally under the runtime lock leaves it poisoned for every later run.
  state.runtime->lock.mark_poisoned();
  EXPECT_EQ(error_text(run_local_ocr(*state.runtime, png, live())), "local OCR runtime lock poisoned");
}

}  // namespace
}  // namespace tova
