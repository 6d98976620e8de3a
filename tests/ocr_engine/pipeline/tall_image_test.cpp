// Tall images: recognised in horizontal bands at the scale an image of their width gets, each line
// once and in reading order, with boxes on the whole image; images that are not tall keep the
// one-piece run. The band plan and the joining rule are checked without the models too.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image_codec/image_codec.h"
#include "ocr_engine/pipeline/onnx_runtime.h"
#include "ocr_engine/pipeline/pipeline.h"
#include "ocr_engine/pipeline/sessions.h"
#include "ocr_engine/shipped_runtime.h"
#include "support/scratch.h"

namespace tova::ocr::tall_image_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kModels = fs::path(TOVALINE_RESOURCE_DIR) / "ocr" / "ppocrv6-small";
const fs::path kPages = fs::path(TOVALINE_SOURCE_DIR) / "tests" / "ocr_engine" / "fixtures";
const fs::path kScreenshot = fs::path(TOVALINE_SOURCE_DIR) / "bench" / "fixtures" / "screenshot_1080p.png";

Bytes file_bytes(const fs::path& path) {
  std::string text = tova::testing::read_file(path);
  return Bytes(text.begin(), text.end());
}

OcrPipelineConfig service_settings() {
  return ocr_service_pipeline_config(kModels / "det.onnx", kModels / "rec.onnx", kModels / "dict.txt");
}

std::string without_spaces(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

// Levenshtein distance over bytes: the texts compared here are ASCII.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

float centre_y(const OcrQuad& q) {
  return (q[0].y + q[1].y + q[2].y + q[3].y) / 4;
}

// Which drawn row each recognised line lies on (by its box's centre), checked against that row's
// text; the rows found must rise strictly, so a line read twice or out of order fails.
struct RowsFound {
  std::size_t matched = 0;
  std::vector<std::string> misplaced;  // outside the rows, twice or out of order
  std::vector<std::string> misread;
};
RowsFound rows_found(const OcrOutput& out, float first_top, float pitch, std::size_t rows,
                     const std::function<std::string(std::size_t)>& text_of_row) {
  RowsFound found;
  long previous = -1;
  for (std::size_t i = 0; i < out.txts.size(); ++i) {
    const float cy = centre_y(out.boxes[i]);
    const long row = static_cast<long>(std::floor((cy - first_top) / pitch));
    if (row < 0 || row >= static_cast<long>(rows)) {
      found.misplaced.push_back(fmt::format("line {} \"{}\" lies outside the rows (y {})", i, out.txts[i], cy));
      continue;
    }
    if (row <= previous) {
      found.misplaced.push_back(fmt::format("line {} \"{}\" is on row {} after row {}", i, out.txts[i], row + 1, previous + 1));
      continue;
    }
    previous = row;
    const std::string expected = without_spaces(text_of_row(static_cast<std::size_t>(row)));
    if (edit_distance(without_spaces(out.txts[i]), expected) <= 3)
      ++found.matched;
    else
      found.misread.push_back(fmt::format("row {} reads \"{}\"", row + 1, out.txts[i]));
  }
  return found;
}

std::string describe(const RowsFound& found) {
  std::string text;
  for (const auto& p : found.misplaced) text += p + "\n";
  for (const auto& p : found.misread) text += p + "\n";
  return text;
}

class TallImages : public testing::ShippedRuntimeTest {
 protected:
  void SetUp() override {
    ShippedRuntimeTest::SetUp();
    if (HasFatalFailure()) return;
    auto built = build_ocr_pipeline(service_settings());
    ASSERT_TRUE(built.ok()) << built.error().text();
    pipeline_.emplace(std::move(built).value());
  }
  OcrResult<OcrOutput> run(const Bytes& bytes, bool recognition = true) {
    return run_ocr(*pipeline_, bytes, {0.5f, 0.45f, 1.4f, true, recognition}, nullptr);
  }

  std::optional<OcrPipeline> pipeline_;
};

TEST_F(TallImages, ATallPageGivesEveryLineOnceInOrder) {
  // 460 × 8400: 300 lines of 16-pt text, one every 28 px.
  auto out = run(file_bytes(kPages / "tall_page.png"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  const OcrOutput& o = out.value();
  ASSERT_EQ(o.boxes.size(), o.txts.size());
  for (const auto& box : o.boxes)
    for (const auto& p : box) {
      EXPECT_GE(p.x, 0.0f);
      EXPECT_LE(p.x, 460.0f);
      EXPECT_GE(p.y, 0.0f);
      EXPECT_LE(p.y, 8400.0f);
    }
  const RowsFound found = rows_found(o, 0, 28, 300, [](std::size_t row) {
    const std::size_t n = row + 1;
    return fmt::format("Line {:03} the quick brown fox {}", n, 10 + (27 + 37 * (n - 1)) % 90);
  });
  EXPECT_GE(found.matched, 295u) << describe(found);
  EXPECT_TRUE(found.misplaced.empty()) << describe(found);
}

TEST_F(TallImages, AWindowCaptureGivesItsFixedHeaderOnce) {
  // 578 × 4488: a 60 px header bar, then 200 rows of 22 px.
  auto out = run(file_bytes(kPages / "window_page.png"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  const OcrOutput& o = out.value();
  std::size_t headers = 0;
  OcrOutput rows = o;
  rows.txts.clear();
  rows.boxes.clear();
  for (std::size_t i = 0; i < o.txts.size(); ++i) {
    const std::string text = without_spaces(o.txts[i]);
    if (text.find("Inventory") != std::string::npos || text.find("Phoenix") != std::string::npos) {
      ++headers;
      EXPECT_LT(centre_y(o.boxes[i]), 60.0f);
      EXPECT_EQ(i, 0u) << "the header comes first";
      continue;
    }
    rows.txts.push_back(o.txts[i]);
    rows.boxes.push_back(o.boxes[i]);
  }
  EXPECT_EQ(headers, 1u);
  const RowsFound found = rows_found(rows, 60, 22, 200, [](std::size_t row) {
    const std::size_t n = row + 1;
    return fmt::format("Row {:03} widget bracket {:04}", n, (n * 7919) % 10000);
  });
  EXPECT_GE(found.matched, 195u) << describe(found);
  EXPECT_TRUE(found.misplaced.empty()) << describe(found);
}

// The boxes of a run as text, one box a line: its four corners and its score.
std::string boxes_text(const OcrOutput& out) {
  std::string text;
  for (std::size_t i = 0; i < out.boxes.size(); ++i) {
    for (const auto& p : out.boxes[i]) text += fmt::format("{} {} ", p.x, p.y);
    text += fmt::format("{}\n", out.det_scores[i]);
  }
  return text;
}

// The top rows of an image, encoded as a PNG.
Bytes top_rows(const Bytes& png, std::uint32_t rows) {
  auto decoded = image::decode_any(png);
  if (!decoded) throw std::runtime_error("fixture could not be decoded");
  image::Image whole = std::move(decoded).value();
  const std::size_t row_bytes = std::size_t{whole.width} * image::bytes_per_pixel(whole.color);
  whole.data.resize(row_bytes * rows);
  whole.height = rows;
  auto encoded = image::encode_png(whole);
  if (!encoded) throw std::runtime_error("fixture could not be encoded");
  return std::move(encoded).value();
}

TEST_F(TallImages, ImagesThatAreNotTallKeepTheirOnePieceRun) {
  // The boxes these images gave before tall images were cut into bands (normal_boxes.txt).
  const struct {
    const char* name;
    Bytes png;
  } cases[] = {
      {"a 1920 x 1080 screenshot", file_bytes(kScreenshot)},
      {"the top 2400 rows of the tall page (460 x 2400)", top_rows(file_bytes(kPages / "tall_page.png"), 2400)},
  };
  std::string text;
  for (const auto& tc : cases) {
    auto out = run(tc.png, false);
    ASSERT_TRUE(out.ok()) << tc.name << ": " << out.error().text();
    text += fmt::format("# {}\n", tc.name) + boxes_text(out.value());
  }
  // The corners exactly; the scores to the rounding of the models' folded weights.
  const auto lines = [](const std::string& all) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      out.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    return out;
  };
  const auto got = lines(text);
  const auto want = lines(tova::testing::read_file(kPages / "normal_boxes.txt"));
  ASSERT_EQ(got.size(), want.size()) << text;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(fmt::format("line {}", i + 1));
    if (want[i].empty() || want[i][0] == "#" || want[i].size() != got[i].size()) {
      EXPECT_EQ(got[i], want[i]);
      continue;
    }
    EXPECT_EQ(std::vector(got[i].begin(), got[i].end() - 1), std::vector(want[i].begin(), want[i].end() - 1));
    EXPECT_NEAR(std::stod(got[i].back()), std::stod(want[i].back()), 1e-5);
  }
}

// ---- the band plan and the joining of bands, without the models ---------------------------------

TEST(TextBands, OnlyImagesAWholeRunWouldShrinkTooFarAreCut) {
  // The service's settings: longer side bounded to 2400, detector input to 960 ("max").
  const OcrPipelineConfig config = service_settings();
  struct Plan {
    std::uint32_t height, overlap;
    std::vector<std::uint32_t> tops;
  };
  const struct {
    std::uint32_t width, height;
    std::optional<Plan> plan;
  } cases[] = {
      {1920, 1080, std::nullopt},  // a screen
      {1080, 2400, std::nullopt},  // within the bound
      {460, 2400, std::nullopt},
      // Shrunk, but to at least three quarters of a band's scale.
      {1920, 2500, std::nullopt},
      {2400, 3000, std::nullopt},
      {1920, 3240, Plan{1920, 320, {0, 1320}}},  // three screens
      {1440, 3200, Plan{1440, 240, {0, 1200, 1760}}},
      {8400, 460, std::nullopt},  // wide, not tall
      {0, 5000, std::nullopt},
      {1920, 4320, Plan{1920, 320, {0, 1600, 2400}}},
      {578, 4488, Plan{960, 160, {0, 800, 1600, 2400, 3200, 3528}}},
      {460, 8400, Plan{960, 160, {0, 800, 1600, 2400, 3200, 4000, 4800, 5600, 6400, 7200, 7440}}},
      {3000, 20000, Plan{3000, 500, {0, 2500, 5000, 7500, 10000, 12500, 15000, 17000}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} x {}", tc.width, tc.height));
    const auto plan = plan_text_bands(config, tc.width, tc.height);
    ASSERT_EQ(plan.has_value(), tc.plan.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->height, tc.plan->height);
    EXPECT_EQ(plan->overlap, tc.plan->overlap);
    EXPECT_EQ(plan->tops, tc.plan->tops);
    // A band is seen by the detector as a normal image of the same width is.
    EXPECT_FLOAT_EQ(detection_scale(config, tc.width, plan->height), detection_scale(config, tc.width, tc.width * 9 / 16));
  }
  EXPECT_FLOAT_EQ(detection_scale(config, 1920, 1080), 0.5f);
  EXPECT_FLOAT_EQ(detection_scale(config, 460, 8400), 960.0f / 8400.0f);
  EXPECT_FLOAT_EQ(detection_scale(config, 100, 20), 1.5f);  // the shorter side raised to 30
}

OcrQuad rows_box(float top, float bottom) {
  return {BoxPoint{0, top}, BoxPoint{50, top}, BoxPoint{50, bottom}, BoxPoint{0, bottom}};
}

TEST(TextBands, JoinKeepsEachLineOnceFromTheBandWhereItLiesWhole) {
  // Three bands of 100 rows over 260: 0–100, 80–180, 160–260. Band 0 holds rows up to 90, band 1
  // from 90 to 170, band 2 from 170.
  const TextBands bands{100, 20, {0, 80, 160}};
  struct Line {
    const char* text;
    float top, bottom;
  };
  const std::vector<std::vector<Line>> seen = {
      {{"a", 10, 20}, {"b", 82, 92}, {"c cut below", 94, 100}},
      {{"b in the overlap, held by band 0", 82, 92}, {"c", 94, 106}, {"d", 150, 160}, {"g", 163, 169}, {"e cut below", 172, 180}},
      {{"g in the overlap, held by band 1", 163, 169}, {"e", 172, 184}, {"f", 250, 260}},
  };
  const std::vector<std::string> kept = {"a", "b", "c", "d", "g", "e", "f"};
  for (bool with_text : {true, false}) {
    SCOPED_TRACE(with_text ? "boxes and texts" : "boxes only");
    std::vector<OcrImageLists> per_band;
    float score = 0;
    std::vector<float> kept_scores;
    std::vector<OcrQuad> kept_boxes;
    for (const auto& band : seen) {
      OcrImageLists lists;
      lists.boxes.emplace();
      lists.det_scores.emplace();
      if (with_text) {
        lists.txts.emplace();
        lists.scores.emplace();
        lists.lines.emplace();
      }
      for (const auto& line : band) {
        score += 0.01f;
        lists.boxes->push_back(rows_box(line.top, line.bottom));
        lists.det_scores->push_back(score);
        if (std::find(kept.begin(), kept.end(), line.text) != kept.end()) {
          kept_scores.push_back(score);
          kept_boxes.push_back(rows_box(line.top, line.bottom));
        }
        if (with_text) {
          lists.txts->push_back(line.text);
          lists.scores->push_back(score);
          lists.lines->push_back({line.text, score});
        }
      }
      per_band.push_back(std::move(lists));
    }
    const OcrImageLists joined = join_band_lists(bands, std::move(per_band));
    ASSERT_TRUE(joined.boxes && joined.det_scores);
    EXPECT_EQ(*joined.boxes, kept_boxes);
    EXPECT_EQ(*joined.det_scores, kept_scores);
    if (!with_text) {
      EXPECT_FALSE(joined.txts || joined.scores || joined.lines);
      continue;
    }
    ASSERT_TRUE(joined.txts && joined.scores && joined.lines);
    EXPECT_EQ(*joined.txts, kept);
    EXPECT_EQ(*joined.scores, kept_scores);
    ASSERT_EQ(joined.lines->size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ((*joined.lines)[i], (RecognizedLine{kept[i], kept_scores[i]}));
  }
}

}  // namespace
}  // namespace tova::ocr::tall_image_test
