// The clipboard snapshot on the in-memory clipboard: which kind wins, the switches, the limits,
// the image decoding and PNG re-encoding, the pending screenshot window and the source markers.
#include "clipboard_collection/snapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/shell_utils.h"
#include "image_codec/image_codec.h"
#include "platform/memory_clipboard_host.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Flattens the variant to one string, so a table row can state its expected result as plain text
// and a mismatch prints readably.
std::string describe_snapshot(const CollectionSnapshot& snapshot) {
  // Up to 64 bytes the text itself is returned; 65 bytes give "text of 65 bytes", which keeps a
  // failing comparison on a megabyte text short.
  if (const auto* text = std::get_if<SnapshotText>(&snapshot)) {
    // Long texts are shown by their length.
    if (text->text.size() > 64) return "text of " + std::to_string(text->text.size()) + " bytes";
    return "text:" + text->text;
  }
  if (std::holds_alternative<SnapshotImage>(snapshot)) return "image";
  if (const auto* files = std::get_if<SnapshotFiles>(&snapshot)) return "files:" + std::to_string(files->paths.size());
  if (std::holds_alternative<SnapshotIgnored>(snapshot)) return "ignored";
  if (std::holds_alternative<SnapshotNothing>(snapshot)) return "nothing";
  if (std::holds_alternative<SnapshotScreenshotPending>(snapshot)) return "screenshot pending";
  // SnapshotError has no test of its own: std::get throws for any other alternative, so a new kind
  // of snapshot needs its branch above this line.
  return "error:" + std::get<SnapshotError>(snapshot).code;
}

// Builds a repeatable picture whose channels all differ. Pixel 20 is red 4 (260 wrapped to a
// byte), green 4, blue 235, alpha 148. Alpha stays within 128 to 227, so a conversion that drops
// or forces it changes the data.
image::Image picture(std::uint32_t width, std::uint32_t height) {
  image::Image img{width, height, image::ColorType::Rgba8, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) {
    img.data.push_back(static_cast<std::uint8_t>(i * 13));
    img.data.push_back(static_cast<std::uint8_t>(i / 5));
    img.data.push_back(static_cast<std::uint8_t>(255 - i));
    img.data.push_back(static_cast<std::uint8_t>(128 + i % 100));
  }
  return img;
}

// The level changes the compressed bytes but not the pixels, which the test on equal PNG output
// relies on. The result is a string because clipboard entries are strings.
std::string encoded_png(const image::Image& img, int level = 1) {
  image::PngOptions options;
  options.zlib_level = level;
  const auto png = image::encode_png(img, options).value();
  return std::string(png.begin(), png.end());
}

// The CRC-32 that PNG chunks carry, computed bit by bit. A wrong checksum could get the handmade
// PNGs refused for the wrong reason.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    // The cast stops a negative char from being sign-extended, which would flip the upper 24 bits
    // of the running value.
    crc ^= static_cast<std::uint8_t>(c);
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores numbers with the high byte first: 16,385 (0x4001) becomes 00 00 40 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, while the checksum covers type and data together. An empty
// chunk such as IEND therefore has length 0 and still a checksum over its four type letters.
void append_chunk(std::string& out, const std::string& type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  put_u32(out, crc32_of(body));
}

// A PNG whose header claims a size its few pixel bytes do not hold: the size can be read, the
// pixels cannot.
std::string header_only_png(std::uint32_t width, std::uint32_t height) {
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  // The explicit length is needed because the bytes include zeros, where a plain C string would
  // end. With width and height it makes the 13 bytes an IHDR must have.
  header += std::string("\x08\x06\x00\x00\x00", 5);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  append_chunk(out, "IHDR", header);
  append_chunk(out, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  append_chunk(out, "IEND", "");
  return out;
}

// Only the switches are set; the limits keep their defaults, so a test that needs another limit
// changes it on the returned copy.
CollectionConfig all_on() {
  CollectionConfig config;
  config.enabled = config.text = config.images = config.files = true;
  return config;
}

// Gives every test its own in-memory clipboard. read_collection_snapshot takes no host argument,
// so the host has to be installed for the whole process, and tests then change it through host_.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<MemoryClipboardHost>();
    install_clipboard_host(host_);
  }
  // The installed host and the pending capture outlive the test object. Without this reset, a
  // capture registered here could make an image in a later test read as "screenshot pending".
  void TearDown() override {
    install_clipboard_host(std::make_shared<MemoryClipboardHost>());
    auto& slot = capture_bookkeeping();
    std::lock_guard lock(slot.slot_mutex);
    slot.pending_capture.reset();
  }
  // Starts from a new MemoryClipContent each time, so files or entries of an earlier table row do
  // not carry over. Arguments are taken by value, which leaves the row they come from intact.
  void offer(Entries entries, std::vector<std::string> files = {}) {
    MemoryClipContent content;
    content.entries = std::move(entries);
    content.files = std::move(files);
    host_->set_content(std::move(content));
  }
  // The caller supplies the time, so a test can age a capture without sleeping. Id and time are
  // written under one lock, so a reader holding the mutex cannot see the new id with an old time.
  void register_screenshot(std::chrono::steady_clock::time_point at) {
    auto& slot = capture_bookkeeping();
    std::lock_guard lock(slot.slot_mutex);
    slot.pending_capture = "capture-1";
    slot.pending_registered_at = at;
  }

  std::shared_ptr<MemoryClipboardHost> host_;
};

// The rows pin the order: concealed or transient marker, files, image, text, whatever order the
// entries were offered in. A switched-off kind still decides: it yields "ignored" and does not
// fall through to the next kind.
TEST_F(SnapshotTest, TheFirstKindPresentDecidesAndASwitchedOffKindIsIgnored) {
  const std::string png = encoded_png(picture(3, 2));
  const std::string text(clip_type::kUtf8Text);
  const std::string png_type(clip_type::kPng);
  CollectionConfig none;
  none.enabled = true;
  // The pointer to member lets one helper switch off any single kind while the others stay on.
  auto without = [](bool CollectionConfig::*field) {
    CollectionConfig c = all_on();
    c.*field = false;
    return c;
  };
  // Zero is a real limit that refuses every image, not a way of saying "unlimited".
  CollectionConfig no_images_limit = all_on();
  no_images_limit.image_limit_bytes = 0;
  // 1,024 paths are the most accepted and 1,025 are refused. The paths are all equal, so the count
  // is of entries, with duplicates included.
  const std::vector<std::string> files_1024(1024, "/home/u/file.txt");
  const std::vector<std::string> files_1025(1025, "/home/u/file.txt");

  struct Case {
    const char* name;
    Entries entries;
    std::vector<std::string> files;
    CollectionConfig config;
    std::string expected;
  };
  // White space includes the ideographic space U+3000, and only a text made of nothing else is
  // dropped; " a " keeps its blanks. The legacy byte E9 must come out as the UTF-8 pair C3 A9.
  // Image data that is offered but empty is an error, whereas empty text is just "nothing".
  const std::vector<Case> cases = {
      {"concealed text", {{std::string(clip_type::kConcealed), ""}, {text, "secret"}}, {}, all_on(), "ignored"},
      {"concealed text, everything off", {{text, "secret"}, {std::string(clip_type::kConcealed), ""}}, {}, none, "ignored"},
      {"transient text", {{std::string(clip_type::kTransient), ""}, {text, "t"}}, {}, all_on(), "ignored"},
      {"files with an image and a text", {{png_type, png}, {text, "name"}}, {"/home/u/a.txt"}, all_on(), "files:1"},
      {"files switched off", {{png_type, png}, {text, "name"}}, {"/home/u/a.txt"}, without(&CollectionConfig::files), "ignored"},
      {"image with a text", {{text, "caption"}, {png_type, png}}, {}, all_on(), "image"},
      {"image switched off, text present", {{png_type, png}, {text, "caption"}}, {}, without(&CollectionConfig::images), "ignored"},
      {"text", {{text, "hello"}}, {}, all_on(), "text:hello"},
      {"text switched off", {{text, "hello"}}, {}, without(&CollectionConfig::text), "ignored"},
      {"spaces around a letter are kept", {{text, " a "}}, {}, all_on(), "text: a "},
      {"only white space", {{text, " \t\r\n\u3000"}}, {}, all_on(), "nothing"},
      {"empty text", {{text, ""}}, {}, all_on(), "nothing"},
      {"nothing offered", {}, {}, all_on(), "nothing"},
      {"no collectable type", {{"application/x-other", "data"}}, {}, all_on(), "nothing"},
      {"UTF-16 text", {{std::string(clip_type::kUtf16Text), std::string("h\0i\0", 4)}}, {}, all_on(), "text:hi"},
      {"legacy text", {{std::string(clip_type::kLegacyText), "caf\xe9"}}, {}, all_on(), "text:caf\xc3\xa9"},
      {"1024 files", {}, files_1024, all_on(), "files:1024"},
      {"1025 files", {}, files_1025, all_on(), "error:too_large"},
      {"image limit 0", {{png_type, png}}, {}, no_images_limit, "error:too_large"},
      {"a GIF offered as PNG", {{png_type, "GIF89a\x01\x00\x01\x00"}}, {}, all_on(), "error:unsupported_content"},
      {"empty image data", {{png_type, ""}}, {}, all_on(), "error:clipboard_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.entries, c.files);
    EXPECT_EQ(describe_snapshot(read_collection_snapshot(c.config)), c.expected);
  }

  host_->fail_reads(ClipboardError{ClipboardFailure::HeldByOther, {}});
  EXPECT_EQ(describe_snapshot(read_collection_snapshot(all_on())), "error:clipboard_unavailable");
  // The failure has to be cleared first: the shutdown check below expects the same code and would
  // otherwise pass because of it.
  host_->fail_reads(std::nullopt);
  // A runner that has shut down is an unavailable clipboard.
  offer({{text, "hello"}});
  shutdown_main_thread_tasks();
  EXPECT_EQ(describe_snapshot(read_collection_snapshot(all_on())), "error:clipboard_unavailable");
}

TEST_F(SnapshotTest, TextUpToEightMebibytesIsCollected) {
  const std::string text(clip_type::kUtf8Text);
  // The limit is inclusive. Only sizes are compared, so a failure does not print megabytes of
  // text.
  offer({{text, std::string(kMaxSnapshotTextBytes, 'x')}});
  const auto at_limit = read_collection_snapshot(all_on());
  ASSERT_TRUE(std::holds_alternative<SnapshotText>(at_limit));
  EXPECT_EQ(std::get<SnapshotText>(at_limit).text.size(), kMaxSnapshotTextBytes);
  offer({{text, std::string(kMaxSnapshotTextBytes + 1, 'x')}});
  EXPECT_EQ(describe_snapshot(read_collection_snapshot(all_on())), "error:too_large");
  // A two-byte character at the end: within the limit in characters, beyond it in bytes.
  offer({{text, std::string(kMaxSnapshotTextBytes - 1, 'a') + "\xc3\xa9"}});
  // The text is the limit minus 1 plus 2 bytes, so one byte too long, although it has exactly as
  // many characters as the limit.
  EXPECT_EQ(describe_snapshot(read_collection_snapshot(all_on())), "error:too_large");
}

// The clipboard PNG is decoded and encoded again, so the result depends on the pixels and not on
// how the source compressed them. Three source levels must give byte-identical output.
TEST_F(SnapshotTest, TheSamePixelsGiveTheSamePng) {
  const auto img = picture(37, 21);
  std::vector<std::vector<std::uint8_t>> produced;
  for (const int level : {0, 6, 9}) {
    // TIFF offered first: the PNG is still the one read (a TIFF of garbage would fail).
    offer({{std::string(clip_type::kTiff), "II*\0garbage"}, {std::string(clip_type::kPng), encoded_png(img, level)}});
    const auto snapshot = read_collection_snapshot(all_on());
    ASSERT_TRUE(std::holds_alternative<SnapshotImage>(snapshot)) << describe_snapshot(snapshot);
    produced.push_back(std::get<SnapshotImage>(snapshot).png);
  }
  EXPECT_EQ(produced[0], produced[1]);
  EXPECT_EQ(produced[0], produced[2]);
  const auto decoded = image::decode_any(produced[0]).value();
  EXPECT_EQ(decoded.width, img.width);
  EXPECT_EQ(decoded.height, img.height);
  // Comparing as RGBA shows that the semi-transparent pixels of picture() survive the round trip
  // unchanged.
  EXPECT_EQ(image::to_rgba8(decoded).data, img.data);

  // An RGB picture comes back as RGBA with full alpha.
  image::Image rgb{2, 1, image::ColorType::Rgb8, {10, 20, 30, 40, 50, 60}};
  offer({{std::string(clip_type::kPng), encoded_png(rgb)}});
  const auto snapshot = read_collection_snapshot(all_on());
  ASSERT_TRUE(std::holds_alternative<SnapshotImage>(snapshot));
  const auto back = image::decode_any(std::get<SnapshotImage>(snapshot).png).value();
  EXPECT_EQ(back.color, image::ColorType::Rgba8);
  EXPECT_EQ(back.data, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST_F(SnapshotTest, AProducedPngMustFitTheLimit) {
  // Noise does not compress: as PNG it is larger than as an uncompressed BMP.
  RgbaImage noise{64, 64, {}};
  // A fixed seed keeps the noise, and so the PNG size, the same on every run.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 64 * 64 * 4; ++i) {
    // Unsigned arithmetic wraps by definition, which this generator depends on. The byte is taken
    // from bits 16 to 23 because the lowest bits of such a generator repeat quickly.
    seed = seed * 1103515245u + 12345u;
    noise.bytes.push_back(static_cast<std::uint8_t>(seed >> 16));
  }
  const std::string bmp = encode_bmp_rgba(noise);
  offer({{std::string(clip_type::kBmp), bmp}});
  CollectionConfig config = all_on();
  // Shows that the BMP itself decodes under the default limit, so the error below can only come
  // from the smaller limit.
  EXPECT_EQ(describe_snapshot(read_collection_snapshot(config)), "image");
  // The BMP data passes the limit; the PNG made of it does not.
  config.image_limit_bytes = bmp.size();
  EXPECT_EQ(describe_snapshot(read_collection_snapshot(config)), "error:too_large");
  EXPECT_EQ(encode_clipboard_png(ClipboardPixels{64, 64, noise.bytes}, 100).error(), "too_large");
}

TEST_F(SnapshotTest, AnImageWaitsWhileAScreenshotIsPending) {
  // One instant serves both for registering and for asking, which makes the edge exact: 120 s
  // still counts as pending, one nanosecond more does not.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    // No value means no capture is registered; a negative one puts the registration after now,
    // which counts as pending.
    std::optional<std::chrono::steady_clock::duration> registered_before;
    bool pending;
  };
  const std::vector<Case> cases = {
      {"no capture", std::nullopt, false},
      {"119 s ago", 119s, true},
      {"exactly 120 s ago", 120s, true},
      {"120 s and a nanosecond ago", 120s + 1ns, false},
      {"121 s ago", 121s, false},
      {"registered after now", -5s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope releases the mutex before register_screenshot locks it again; holding it
      // across that call could deadlock.
      auto& slot = capture_bookkeeping();
      std::lock_guard lock(slot.slot_mutex);
      slot.pending_capture.reset();
    }
    if (c.registered_before) register_screenshot(now - *c.registered_before);
    EXPECT_EQ(screenshot_capture_pending(now), c.pending);
  }

  offer({{std::string(clip_type::kPng), encoded_png(picture(2, 2))}, {std::string(clip_type::kUtf8Text), "t"}});
  // read_collection_snapshot is given no time, so the exact edge cannot be tested here. 119 s and
  // 121 s leave a second on either side for the test's own running time.
  register_screenshot(std::chrono::steady_clock::now() - 119s);
  EXPECT_EQ(describe_snapshot(read_collection_snapshot(all_on())), "screenshot pending");
  // The capture id is still set, so its age alone lets the image through.
  register_screenshot(std::chrono::steady_clock::now() - 121s);
  EXPECT_EQ(describe_snapshot(read_collection_snapshot(all_on())), "image");
}

// A declared source carries its name and wins even when the generated marker is offered before it.
// The generated marker alone means undisclosed, and neither means absent.
TEST_F(SnapshotTest, SourceMarkers) {
  const std::string source(clip_type::kSource);
  const std::string generated(clip_type::kAutoGenerated);
  const std::string text(clip_type::kUtf8Text);
  struct Case {
    const char* name;
    Entries entries;
    PasteboardSourceMarker expected;
  };
  const std::vector<Case> cases = {
      {"declared", {{text, "t"}, {source, "org.example.Editor"}}, SourceMarkerDeclared{"org.example.Editor"}},
      {"declared wins over generated", {{generated, ""}, {source, "org.example.Editor"}},
       SourceMarkerDeclared{"org.example.Editor"}},
      {"generated", {{text, "t"}, {generated, ""}}, SourceMarkerUndisclosed{}},
      {"neither", {{text, "t"}}, SourceMarkerAbsent{}},
      {"empty clipboard", {}, SourceMarkerAbsent{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.entries);
    EXPECT_EQ(read_pasteboard_source_marker(*host_), c.expected);
  }
  // A failed read is reported as an absent marker, not as an error, so callers cannot tell the two
  // apart.
  host_->fail_reads(ClipboardError{ClipboardFailure::HeldByOther, {}});
  EXPECT_EQ(read_pasteboard_source_marker(*host_), PasteboardSourceMarker(SourceMarkerAbsent{}));
}

TEST_F(SnapshotTest, DecodingLimitsAndTexts) {
  const std::string small = encoded_png(picture(4, 4));
  // The span only borrows the string. A temporary passed to it, as in the last check of this test,
  // lives just until the end of that full expression, so the span must not be stored.
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  struct Case {
    const char* name;
    std::string data;
    std::uint64_t limit;
    std::string error;  // empty: decodes
  };
  // 16,385 x 1 has few pixels and fails on its width alone; 16,384 x 2,049 is 33,570,816 pixels,
  // one row above the 33,554,432 allowed. Both headers lack real pixel data, so "too_large" also
  // shows that the size is checked before decoding.
  const std::vector<Case> cases = {
      {"a picture", small, kCollectionImageLimitBytes, ""},
      {"empty", "", kCollectionImageLimitBytes, "Clipboard image is empty"},
      {"over the caller's limit", small, small.size() - 1, "too_large"},
      {"exactly the caller's limit", small, small.size(), ""},
      {"GIF", "GIF89a\x01\x00\x01\x00\x00\x00\x00", kCollectionImageLimitBytes, "Unsupported clipboard image format"},
      {"unknown bytes", "plain words", kCollectionImageLimitBytes, "Unsupported clipboard image format"},
      {"16,385 pixels wide", header_only_png(16'385, 1), kCollectionImageLimitBytes, "too_large"},
      {"16,384 x 2,049 pixels", header_only_png(16'384, 2'049), kCollectionImageLimitBytes, "too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_clipboard_image(bytes(c.data), c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error();
      // Widening the first factor makes the whole product std::size_t, so it cannot wrap at 32
      // bits. The 4 x 4 picture gives 64 bytes.
      EXPECT_EQ(decoded->rgba.size(), std::size_t{decoded->width} * decoded->height * 4);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
  // 16,384 x 2,048 is within the pixel limit: the header passes, the missing pixels fail.
  const auto at_limit = decode_clipboard_image(bytes(header_only_png(16'384, 2'048)), kCollectionImageLimitBytes);
  ASSERT_FALSE(at_limit);
  // rfind with position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(at_limit.error().rfind("Failed to decode clipboard image: ", 0), 0u) << at_limit.error();
}

// "too_large" must match as a whole, since one extra character makes it "clipboard_unavailable".
// The messages about failed decoding or inspecting carry varying details after the colon. Rows
// that name neither a size nor a format problem get "clipboard_unavailable".
TEST_F(SnapshotTest, ImageReadFailuresGetTheirCodes) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"too_large", "too_large"},
      {"too_large!", "clipboard_unavailable"},
      {"Failed to decode clipboard image: bad", "unsupported_content"},
      {"Unsupported clipboard image format", "unsupported_content"},
      {"Failed to inspect clipboard image: DIB header", "unsupported_content"},
      {"Clipboard image is empty", "clipboard_unavailable"},
      {"Clipboard image has empty dimensions", "clipboard_unavailable"},
      {"CLIPBOARD_SHUTDOWN", "clipboard_unavailable"},
  };
  for (const auto& [message, code] : table) EXPECT_EQ(classify_image_read_error(message), code) << message;
}

}  // namespace
}  // namespace tova
