// The local OCR commands through `tovaline bridge` with a scratch home and a scratch resource
// folder holding links to (or altered copies of) the shipped model files. Each bridge that
// initialises loads the real models, so the cases are grouped: the resource search and repair in
// one process, the ways an image arrives in a second, cancellation in a third.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "image_codec/image_codec.h"
#include "local_ocr/service.h"
#include "local_ocr/ocr_bridge.h"
#include "storage/assets_fs.h"
#include "support/app_home.h"
#include "support/image_fixtures.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

namespace fx = image::fixtures;

// The lines of two_lines.png as the shipped recogniser reads them.
constexpr const char* kTwoLines = "Hello Tovaline 2026\nThe quick brown fox jumps";

void link_to(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// A copy of `source` with one byte changed.
void tampered_copy(const fs::path& source, const fs::path& dest) {
  fs::create_directories(dest.parent_path());
  auto bytes = read_bytes(source);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] ^= 0x5a;
  std::ofstream(dest, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

json::Value base64_args(const std::string& image, const std::string& request_id) {
  return obj({{"imageBase64", json::Value(image)}, {"requestId", json::Value(request_id)}});
}

std::string sha256_file(const fs::path& p) {
  auto bytes = read_bytes(p);
  return tova::sha256_hex_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string b64_of(const fs::path& p) { return base64::encode(read_bytes(p)); }

std::string text_of(const json::Value& reply) {
  json::Value ok = ok_of(reply);
  const json::Value* t = ok.get("text");
  return t && t->is_string() ? t->as_string() : "<no text: " + error_of(reply) + ">";
}

const json::Array& blocks_of(const json::Value& reply) {
  static const json::Array none;
  const json::Value* ok = reply.get("ok");
  const json::Value* b = ok ? ok->get("blocks") : nullptr;
  return b && b->is_array() ? b->as_array() : none;
}

std::string status_line(OcrBridge& bridge, int id) { return json::to_compact(ok_of(bridge.call(id, "local_ocr_status", obj({})))); }

class LocalOcrBridgeTest : public AppHomeTest {
 protected:
  fs::path res() const { return dir_.path() / "res"; }
  // The resource folder's runtime library, in the `lib` folder beside it.
  void link_runtime() { link_to(TOVALINE_ONNX_RUNTIME, dir_.path() / "lib" / "libonnxruntime.so.1"); }
  // Links to all three real model files in `root`/ppocrv6-small.
  void link_models(const fs::path& root) {
    for (const char* name : {"det.onnx", "rec.onnx", "dict.txt"}) link_to(real_model(name), root / "ppocrv6-small" / name);
  }
  std::string not_found_text() const {
    return "local OCR resources not found; model roots: " + (res() / "ocr").string() + ", " +
           (res() / "resources" / "ocr").string() + "; ONNX Runtime paths: " +
           (dir_.path() / "lib" / "libonnxruntime.so.1").string() + ", " + (res() / "ocr" / "libonnxruntime.so.1").string() +
           ", " + (res() / "resources" / "ocr" / "libonnxruntime.so.1").string();
  }
};

TEST_F(LocalOcrBridgeTest, ResourceSearchTamperRepairAndRemovalAfterReady) {
  fs::create_directories(res());
  link_runtime();
  OcrBridge bridge(env(), res());
  const std::string image = b64_of(fixture("two_lines.png"));
  const std::string cold = R"({"phase":"cold","model":"PP-OCRv6 Small","message":null})";
  const std::string ready = R"({"phase":"ready","model":"PP-OCRv6 Small","message":null})";

  EXPECT_EQ(status_line(bridge, 1), cold);
  EXPECT_EQ(error_of(bridge.call(2, "recognize_local_ocr", base64_args(image, "early"))),
            "local OCR model is not initialized");

  // No model folder under either root: the search names both roots and all three library places,
  // and the phase stays cold.
  EXPECT_EQ(error_of(bridge.call(3, "initialize_local_ocr", obj({}))), not_found_text());
  EXPECT_EQ(status_line(bridge, 4), cold);

  // The first root lacks dict.txt (and holds a bad detector that must never be looked at); the
  // second root is complete but its recogniser was altered: checked after the detector passed.
  tampered_copy(real_model("det.onnx"), res() / "ocr" / "ppocrv6-small" / "det.onnx");
  link_to(real_model("rec.onnx"), res() / "ocr" / "ppocrv6-small" / "rec.onnx");
  const fs::path second = res() / "resources" / "ocr" / "ppocrv6-small";
  link_to(real_model("det.onnx"), second / "det.onnx");
  link_to(real_model("dict.txt"), second / "dict.txt");
  tampered_copy(real_model("rec.onnx"), second / "rec.onnx");
  const std::string mismatch = "OCR resource checksum mismatch for " + (second / "rec.onnx").string() + " (expected " +
                               std::string(kRecModelSha256) + ", got " + sha256_file(second / "rec.onnx") + ")";
  EXPECT_EQ(error_of(bridge.call(5, "initialize_local_ocr", obj({}))), mismatch);
  auto errored = ok_of(bridge.call(6, "local_ocr_status", obj({})));
  EXPECT_EQ(json::to_compact(errored),
            json::to_compact(obj({{"phase", json::Value("error")},
                                  {"model", json::Value("PP-OCRv6 Small")},
                                  {"message", json::Value(mismatch)}})));

  // The file restored: ready without a restart, from the second root.
  fs::remove(second / "rec.onnx");
  link_to(real_model("rec.onnx"), second / "rec.onnx");
  EXPECT_EQ(json::to_compact(ok_of(bridge.call(7, "initialize_local_ocr", obj({})))), ready);
  EXPECT_EQ(status_line(bridge, 8), ready);

  // The folders removed after ready: a new initialisation fails its search, the phase stays ready
  // and recognition keeps working with the loaded models.
  fs::remove_all(res() / "ocr");
  fs::remove_all(res() / "resources");
  EXPECT_EQ(error_of(bridge.call(9, "initialize_local_ocr", obj({}))), not_found_text());
  EXPECT_EQ(status_line(bridge, 10), ready);
  auto recognised = bridge.call(11, "recognize_local_ocr", base64_args(image, "after-removal"));
  EXPECT_EQ(text_of(recognised), kTwoLines) << json::to_compact(recognised);
}

// A PNG that must be turned by EXIF `orientation` to show `upright`: the pixels are stored turned
// the other way, and the tag is written in an eXIf chunk.
fx::Bytes stored_for_orientation(const fs::path& upright, std::uint16_t orientation) {
  auto decoded = image::decode_any(read_bytes(upright));
  EXPECT_TRUE(decoded);
  if (!decoded) return {};
  // 6 turns clockwise when loaded, 8 counter-clockwise: store the opposite quarter turn.
  image::Image turned = image::apply_orientation(std::move(decoded).value(), orientation == 6 ? 8 : 6);
  image::Image rgb = image::to_rgba8(turned);
  fx::PngSpec spec;
  spec.width = rgb.width;
  spec.height = rgb.height;
  spec.color_type = 6;  // RGBA
  spec.rows = rgb.data;
  return fx::make_png_with_exif(spec, fx::exif_block(orientation, false, false));
}

float number(const json::Value& v) { return v.is_number() ? static_cast<float>(v.as_float()) : NAN; }

// Quads of two results agree within half a pixel, block by block.
void expect_same_blocks(const json::Array& got, const json::Array& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(json::to_compact(*got[i].get("text")), json::to_compact(*want[i].get("text"))) << label;
    const auto& gq = got[i].get("quad")->as_array();
    const auto& wq = want[i].get("quad")->as_array();
    ASSERT_EQ(gq.size(), 4u) << label;
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t c = 0; c < 2; ++c)
        EXPECT_NEAR(number(gq[k].as_array()[c]), number(wq[k].as_array()[c]), 0.5f) << label << " block " << i;
  }
}

TEST_F(LocalOcrBridgeTest, ImagesArriveAsBase64RawBodyOrFileAndReadUpright) {
  fs::create_directories(res() / "ocr");
  link_runtime();
  link_models(res() / "ocr");
  const fs::path inside = data() / "ocr-input" / "two_lines.png";
  fs::create_directories(inside.parent_path());
  fs::copy_file(fixture("two_lines.png"), inside);
  OcrBridge bridge(env(), res());
  ASSERT_EQ(error_of(bridge.call(1, "initialize_local_ocr", obj({}))), "<ok>");

  const auto png = read_bytes(fixture("two_lines.png"));
  const std::string image = base64::encode(png);
  auto upright = bridge.call(2, "recognize_local_ocr", base64_args(image, "upright"));
  const std::string expected_text = kTwoLines;
  ASSERT_EQ(text_of(upright), expected_text) << json::to_compact(upright);
  ASSERT_EQ(blocks_of(upright).size(), 2u) << json::to_compact(upright);
  EXPECT_EQ(ok_of(upright).get("model")->as_string(), "PP-OCRv6 Small");
  // Quads are in the loaded image's pixels, corners clockwise from the top left.
  for (const auto& block : blocks_of(upright)) {
    const auto& q = block.get("quad")->as_array();
    for (const auto& p : q) {
      EXPECT_GE(number(p.as_array()[0]), 0.0f);
      EXPECT_LE(number(p.as_array()[0]), 419.0f);
      EXPECT_GE(number(p.as_array()[1]), 0.0f);
      EXPECT_LE(number(p.as_array()[1]), 106.0f);
    }
    EXPECT_LT(number(q[0].as_array()[0]), number(q[1].as_array()[0]));
    EXPECT_LT(number(q[1].as_array()[1]), number(q[2].as_array()[1]));
  }

  int id = 10;
  // Base64: white space around the text is trimmed; anything inside, or a prefix, is refused.
  struct Base64Case {
    std::string text;
    std::string expected;  // "<ok>", an exact error, or an error prefix ending in ": "
  } base64_cases[] = {
      {" \n\t" + image + "\r\n ", "<ok>"},
      {image.substr(0, 76) + "\n" + image.substr(76), "invalid base64 image: "},
      {"data:image/png;base64," + image, "invalid base64 image: "},
      {"", "local OCR image is empty"},
      {" \n ", "local OCR image is empty"},
  };
  for (const auto& c : base64_cases) {
    auto r = bridge.call(++id, "recognize_local_ocr", base64_args(c.text, "b64-" + std::to_string(id)));
    const std::string e = error_of(r);
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(e.starts_with(c.expected) && e.size() > c.expected.size()) << e;
    else
      EXPECT_EQ(e, c.expected) << c.text.substr(0, 30);
    if (c.expected == "<ok>") EXPECT_EQ(text_of(r), expected_text);
  }

  // Raw body: the header name in any case, an empty id, a capture id that is no text ignored.
  struct RawCase {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  } raw_cases[] = {
      {{{"X-OCR-Request-Id", "raw-upper"}}, "<ok>"},
      {{{"x-ocr-request-id", ""}}, "<ok>"},
      {{{"x-ocr-request-id", "raw-capture"}, {"x-capture-id", "caf\xc3\xa9"}}, "<ok>"},
      {{{"x-ocr-request-id", "caf\xc3\xa9"}}, "invalid x-ocr-request-id header: failed to convert header to a str"},
      {{{"x-capture-id", "cap"}}, "missing x-ocr-request-id header"},
  };
  for (const auto& c : raw_cases) {
    bridge.write_raw(++id, "recognize_local_ocr_binary", png, c.headers);
    auto r = bridge.reply(id);
    EXPECT_EQ(error_of(r), c.expected) << c.headers.front().first << "=" << c.headers.front().second;
    if (c.expected == "<ok>") EXPECT_EQ(text_of(r), expected_text);
  }

  // File: a file in the data folder is read; one outside the allowed places is not.
  auto file_args = [](const fs::path& p, const std::string& request_id) {
    return obj({{"request", obj({{"path", json::Value(p.string())}, {"requestId", json::Value(request_id)}})}});
  };
  auto from_file = bridge.call(++id, "recognize_local_ocr_file", file_args(inside, "file-in"));
  EXPECT_EQ(text_of(from_file), expected_text);
  EXPECT_EQ(error_of(bridge.call(++id, "recognize_local_ocr_file", file_args(fixture("two_lines.png"), "file-out"))),
            "failed to read OCR image: path is outside the allowed folders");

  // EXIF Orientation 6 and 8: the same lines and the same quads as the upright image.
  for (std::uint16_t orientation : {std::uint16_t{6}, std::uint16_t{8}}) {
    const auto stored = stored_for_orientation(fixture("two_lines.png"), orientation);
    auto info = image::read_info(stored, image::Format::Png);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->width, 106u);  // stored on its side
    auto r = bridge.call(++id, "recognize_local_ocr", base64_args(base64::encode(stored), "exif"));
    EXPECT_EQ(text_of(r), expected_text) << "orientation " << orientation;
    expect_same_blocks(blocks_of(r), blocks_of(upright), "orientation " + std::to_string(orientation));
  }

  // White text on transparent pixels, and the 16-bit copy of the two lines.
  EXPECT_EQ(text_of(bridge.call(++id, "recognize_local_ocr", base64_args(b64_of(fixture("white_on_clear.png")), "rgba"))),
            "Transparent 4817");
  auto deep = bridge.call(++id, "recognize_local_ocr", base64_args(b64_of(fixture("two_lines_16bit.png")), "deep"));
  EXPECT_EQ(text_of(deep), expected_text);

  // A blank image: success with no text and no blocks.
  fx::PngSpec blank;
  blank.width = 320;
  blank.height = 120;
  blank.color_type = 2;
  blank.rows.assign(320u * 120u * 3u, 0xff);
  auto empty = bridge.call(++id, "recognize_local_ocr", base64_args(base64::encode(fx::make_png(blank)), "blank"));
  EXPECT_EQ(error_of(empty), "<ok>");
  EXPECT_EQ(text_of(empty), "");
  EXPECT_TRUE(blocks_of(empty).empty());
  EXPECT_EQ(json::to_compact(*ok_of(empty).get("model")), "\"PP-OCRv6 Small\"");
  EXPECT_TRUE(ok_of(empty).get("elapsed_ms")->is_uint());
}

// Requests are written ahead of their replies here, so a cancel reaches a request that is still
// waiting or running.
TEST_F(LocalOcrBridgeTest, CancelStopsRunsAndFinishReleasesTheId) {
  fs::create_directories(res() / "ocr");
  link_runtime();
  link_models(res() / "ocr");
  OcrBridge bridge(env(), res());
  ASSERT_EQ(error_of(bridge.call(1, "initialize_local_ocr", obj({}))), "<ok>");
  const std::string long_image = b64_of(fs::path(TOVALINE_SOURCE_DIR) / "bench" / "fixtures" / "screenshot_1080p.png");
  const std::string short_image = b64_of(fixture("two_lines.png"));
  auto cancel = [&](int id, const std::string& request_id) {
    bridge.write_call(id, "cancel_ocr", obj({{"requestId", json::Value(request_id)}}));
  };
  auto finish = [&](int id, const std::string& request_id) {
    return bridge.call(id, "finish_ocr_request", obj({{"requestId", json::Value(request_id)}}));
  };

  // A cancel during a long run: the run answers "cancelled", and the next request runs.
  bridge.write_call(2, "recognize_local_ocr", base64_args(long_image, "long"));
  cancel(3, "long");
  EXPECT_EQ(json::to_compact(bridge.reply(3)), R"({"id":3,"ok":null})");
  EXPECT_EQ(error_of(bridge.reply(2)), "cancelled");
  EXPECT_EQ(text_of(bridge.call(4, "recognize_local_ocr", base64_args(short_image, "next"))), kTwoLines);

  // Two requests under one id, the second waiting for the first: one cancel ends both.
  bridge.write_call(5, "recognize_local_ocr", base64_args(long_image, "pair"));
  bridge.write_call(6, "recognize_local_ocr", base64_args(long_image, "pair"));
  cancel(7, "pair");
  EXPECT_EQ(error_of(bridge.reply(7)), "<ok>");
  EXPECT_EQ(error_of(bridge.reply(5)), "cancelled");
  EXPECT_EQ(error_of(bridge.reply(6)), "cancelled");

  // A cancel before the request: the id stays cancelled, for every command, until it is finished;
  // then the same id starts fresh.
  cancel(8, "early");
  EXPECT_EQ(error_of(bridge.reply(8)), "<ok>");
  EXPECT_EQ(error_of(bridge.call(9, "recognize_local_ocr", base64_args(short_image, "early"))), "cancelled");
  bridge.write_raw(10, "recognize_local_ocr_binary", read_bytes(fixture("two_lines.png")), {{"x-ocr-request-id", "early"}});
  EXPECT_EQ(error_of(bridge.reply(10)), "cancelled");
  EXPECT_EQ(json::to_compact(ok_of(finish(11, "early"))), "null");
  EXPECT_EQ(text_of(bridge.call(12, "recognize_local_ocr", base64_args(short_image, "early"))), kTwoLines);
  // Finishing an id that is not registered does nothing; the pair's id is released the same way.
  EXPECT_EQ(error_of(finish(13, "never-used")), "<ok>");
  EXPECT_EQ(error_of(finish(14, "pair")), "<ok>");
  EXPECT_EQ(text_of(bridge.call(15, "recognize_local_ocr", base64_args(short_image, "pair"))), kTwoLines);
}

}  // namespace
}  // namespace tova::testing
