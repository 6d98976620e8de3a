// The tall image: its composition from the stitcher's pieces, the staged file's name and form, and
// the save into a real store.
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

// A frame whose row r is filled with the value tag + r (red), so composed rows tell their source.
struct TaggedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  RgbaRows rows() const { return {pixels.data(), width, height}; }
};

TaggedFrame tagged(std::uint32_t width, std::uint32_t height, std::uint8_t tag) {
  TaggedFrame f{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = f.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(tag + y);
      p[1] = static_cast<std::uint8_t>(x);
      p[2] = tag;
      p[3] = 255;
    }
  return f;
}

// The (tag, row) of each image row, read from its first pixel; {0, 0} for a row left zero.
std::vector<std::pair<int, int>> row_sources(const image::Image& image) {
  std::vector<std::pair<int, int>> out;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* p = image.data.data() + static_cast<std::size_t>(y) * image.width * 4;
    out.emplace_back(p[2], static_cast<std::uint8_t>(p[0] - p[2]));
  }
  return out;
}

using Rows = std::vector<std::pair<int, int>>;

Rows rows_of(int tag, int from, int count) {
  Rows out;
  for (int r = 0; r < count; ++r) out.emplace_back(tag, from + r);
  return out;
}

Rows joined(std::initializer_list<Rows> parts) {
  Rows out;
  for (const Rows& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ComposeScrollCaptureImage, PiecesGoInTheirOrder) {
  const TaggedFrame first = tagged(3, 10, 10);
  const TaggedFrame reference = tagged(3, 10, 40);
  const TaggedFrame top_a = tagged(3, 2, 70);
  const TaggedFrame top_b = tagged(3, 3, 90);
  const TaggedFrame strip_a = tagged(3, 4, 110);
  const TaggedFrame strip_b = tagged(2, 1, 130);  // narrower: the rest of its rows stays zero
  struct Case {
    const char* what;
    ScrollImagePieces pieces;
    Rows expected;
  };
  const auto pieces = [&](std::optional<std::uint32_t> cut, std::optional<std::uint32_t> footer, std::uint32_t trimmed,
                          std::vector<RgbaRows> tops, std::vector<RgbaRows> strips, bool only_first) {
    ScrollImagePieces p;
    p.first = first.rows();
    p.reference = only_first ? first.rows() : reference.rows();
    p.first_cut = cut;
    p.footer = footer;
    p.trimmed_rows = trimmed;
    p.top_strips = std::move(tops);
    p.strips = std::move(strips);
    p.max_output_height = 1000;
    return p;
  };
  std::vector<Case> cases = {
      {"only the first frame, nothing cut: the whole frame", pieces({}, {}, 0, {}, {}, true), rows_of(10, 0, 10)},
      {"only the first frame with a cut: its body, then its own last cut rows",
       pieces(3, {}, 2, {}, {}, true), joined({rows_of(10, 0, 5), rows_of(10, 7, 3)})},
      {"top strips last first, body, strips, the reference's footer",
       pieces(4, 2, 1, {top_a.rows(), top_b.rows()}, {strip_a.rows(), strip_b.rows()}, false),
       joined({rows_of(90, 0, 3), rows_of(70, 0, 2), rows_of(10, 0, 5), rows_of(110, 0, 4), rows_of(130, 0, 1),
               rows_of(40, 8, 2)})},
      {"a cut above the frame's height leaves no body", pieces(50, {}, 0, {}, {strip_a.rows()}, false),
       joined({rows_of(110, 0, 4), rows_of(40, 0, 10)})},
  };
  for (Case& c : cases) {
    c.pieces.captured_height = static_cast<std::uint32_t>(c.expected.size());
    auto composed = compose_scroll_capture_image(c.pieces);
    ASSERT_TRUE(composed.ok()) << c.what << ": " << composed.error();
    EXPECT_EQ(composed->width, 3u) << c.what;
    EXPECT_EQ(row_sources(*composed), c.expected) << c.what;
  }
  // The narrower strip's missing column stays zero.
  auto p = pieces(4, 2, 1, {}, {strip_b.rows()}, false);
  p.captured_height = 5 + 1 + 2;
  auto composed = compose_scroll_capture_image(p);
  ASSERT_TRUE(composed.ok()) << composed.error();
  const std::uint8_t* narrow_row = composed->data.data() + 5 * 3 * 4;
  EXPECT_EQ(narrow_row[2 * 4 + 3], 0);
  EXPECT_EQ(narrow_row[1 * 4 + 3], 255);
}

TEST(ComposeScrollCaptureImage, RefusesInconsistentPieces) {
  const TaggedFrame first = tagged(3, 10, 10);
  const TaggedFrame wide = tagged(4, 2, 50);
  const auto base = [&] {
    ScrollImagePieces p;
    p.first = first.rows();
    p.reference = first.rows();
    p.captured_height = 10;
    p.max_output_height = 100;
    return p;
  };
  std::vector<std::pair<const char*, ScrollImagePieces>> cases;
  auto p = base();
  p.first.reset();
  cases.emplace_back("no first frame", p);
  p = base();
  p.reference.reset();
  cases.emplace_back("no reference frame", p);
  p = base();
  p.captured_height = 11;
  cases.emplace_back("the stitcher's height differs", p);
  p = base();
  p.max_output_height = 9;
  cases.emplace_back("above the output limit", p);
  p = base();
  p.strips = {wide.rows()};
  p.captured_height = 12;
  cases.emplace_back("a strip wider than the image", p);
  p = base();
  p.strips = {RgbaRows{first.pixels.data(), 3, 0xFFFFFFF0u}};
  p.captured_height = 0;
  p.max_output_height = 0xFFFFFFFFu;
  cases.emplace_back("heights that overflow 32 bits", p);
  for (const auto& [what, pieces] : cases) EXPECT_FALSE(compose_scroll_capture_image(pieces).ok()) << what;
}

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

class ScrollResultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  static image::Image picture() {
    const TaggedFrame f = tagged(5, 4, 20);
    return image::Image{5, 4, image::ColorType::Rgba8, f.pixels};
  }

  tova::testing::ScratchDir scratch_;
  std::shared_ptr<StorageState> state_;
};

TEST_F(ScrollResultStoreTest, StoresThePngAsAScrollingAssetAndEmptiesTheStaging) {
  const image::Image image = picture();
  auto saved = save_scroll_capture_image(*state_, "scroll-1-1", image);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const fs::path stored = saved->path;
  EXPECT_TRUE(stored.lexically_relative(data_dir()).string().starts_with("assets/scrolling/")) << stored;
  const std::string bytes = tova::testing::read_file(stored);
  auto decoded = image::decode_any(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->width, 5u);
  EXPECT_EQ(decoded->data, image.data);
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
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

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
  tova::testing::write_file(data_dir() / "assets" / "scrolling", "not a folder");
  auto saved = save_scroll_capture_image(*state_, "scroll-3-1", picture());
  EXPECT_FALSE(saved.ok());
  EXPECT_TRUE(fs::is_empty(staging()));
}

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
    const std::uint32_t length = (static_cast<std::uint8_t>(png[at]) << 24) |
                                 (static_cast<std::uint8_t>(png[at + 1]) << 16) |
                                 (static_cast<std::uint8_t>(png[at + 2]) << 8) | static_cast<std::uint8_t>(png[at + 3]);
    const std::string type = png.substr(at + 4, 4);
    EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
    at += 12 + length;
  }
}

}  // namespace
}  // namespace tova::scroll
