// Container facts (animation, a WebP's colour profile and EXIF block) and the PNG encoder's
// profile and EXIF chunks.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "image_codec/containers.h"
#include "image_codec/image_codec.h"
#include "support/container_fixtures.h"
#include "support/image_fixtures.h"

namespace tova::image {
namespace {

using namespace fixtures;

// 3 x 2 RGB pixels at one byte per channel need the 18 bytes given here.
Bytes still_png() {
  return make_png(PngSpec{.width = 3, .height = 2, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .rows = Bytes(18, 90)});
}

Bytes still_webp() { return make_webp_lossless(4, 3, Bytes(4 * 3 * 4, 200)); }

// The iCCP profile libpng reads back from a PNG, or an empty vector when there is none.
Bytes read_back_icc(const Bytes& png) {
  struct Reader {
    // Starts behind the 8-byte signature, which png_set_sig_bytes(read, 8) below tells libpng to
    // treat as already read. The two numbers must agree.
    const Bytes* bytes;
    std::size_t pos = 8;
  } reader{&png};
  png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(read);
  Bytes out;
  // libpng reports errors by jumping back to this point, so both structs are released here. The
  // empty result looks the same as a PNG without a profile, and a test expecting a profile fails
  // either way.
  if (setjmp(png_jmpbuf(read))) {
    png_destroy_read_struct(&read, &info, nullptr);
    return {};
  }
  png_set_read_fn(read, &reader, [](png_structp p, png_bytep data, std::size_t length) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    // Compares with the bytes that remain, so a large length cannot overflow a sum. png_error does
    // not return, so the copy below runs only when the data is there.
    if (length > r->bytes->size() - r->pos) png_error(p, "short");
    std::memcpy(data, r->bytes->data() + r->pos, length);
    r->pos += length;
  });
  png_set_sig_bytes(read, 8);
  png_read_info(read, info);
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  // The profile memory belongs to the info struct and is copied before that struct is destroyed.
  if (png_get_iCCP(read, info, &name, &compression, &profile, &length)) out.assign(profile, profile + length);
  png_destroy_read_struct(&read, &info, nullptr);
  return out;
}

TEST(ImageContainers, AnimationIsToldByTheContainer) {
  const Bytes png = still_png();
  // IHDR takes 25 bytes: 8 for length and type, 13 for data, 4 for the CRC. The cut leaves just
  // the length field of the next chunk, so the list ends before any IDAT.
  Bytes cut_before_image_data(png.begin(), png.begin() + 8 + 25 + 4);  // signature, IHDR, part of the next header
  // A text chunk before the image data that claims far more bytes than the file holds.
  Bytes broken_length(png.begin(), png.begin() + 8 + 25);
  // The explicit size 12 is needed because the literal contains zero bytes. Its length field 00 7F
  // 00 00 claims 8,323,072 bytes, with only a few actually following.
  append(broken_length, std::string_view("\0\x7f\0\0tEXtabcd", 12));
  // The real IDAT is still in the file, so a search for its name would find it. Walking the chunks
  // by length must fail instead.
  broken_length.insert(broken_length.end(), png.begin() + 8 + 25, png.end());
  struct Case {
    const char* name;
    Bytes bytes;
    Format format;
    std::optional<bool> animated;  // none: a decoding error
  };
  // An acTL chunk makes a PNG animated only when it comes before the first IDAT, so the same chunk
  // appears in both positions with opposite answers.
  const Case cases[] = {
      {"still png", png, Format::Png, false},
      {"acTL before IDAT", png_with_animation_control(png, true), Format::Png, true},
      {"acTL after IDAT", png_with_animation_control(png, false), Format::Png, false},
      {"chunk list cut before IDAT", cut_before_image_data, Format::Png, std::nullopt},
      {"chunk length past the end", broken_length, Format::Png, std::nullopt},
      {"not a png", bytes_of("GIF89a......"), Format::Png, std::nullopt},
      {"still webp", still_webp(), Format::WebP, false},
      {"animated webp", webp_animated(still_webp(), 4, 3), Format::WebP, true},
      {"broken webp", bytes_of(std::string_view("RIFF\x10\0\0\0WEBPVP8X", 16)), Format::WebP, std::nullopt},
      {"jpeg", make_jpeg(2, 2, 1, Bytes(4, 9)), Format::Jpeg, false},
  };
  for (const auto& c : cases) {
    const auto animated = is_animated(c.bytes, c.format);
    // A case without an expected answer must fail as a decoding error; reporting it as not
    // animated would be wrong.
    if (c.animated) {
      ASSERT_TRUE(animated.ok()) << c.name << ": " << animated.error().text;
      EXPECT_EQ(*animated, *c.animated) << c.name;
    } else {
      ASSERT_FALSE(animated.ok()) << c.name;
      EXPECT_EQ(animated.error().kind, ErrorKind::Decoding) << c.name;
    }
  }
}

TEST(ImageContainers, WebPProfileAndExifBlocks) {
  const Bytes simple = still_webp();
  const Bytes icc = minimal_icc_profile();
  const Bytes exif = exif_block(6, false, false);
  // In the extended WebP header, flag 0x20 announces an ICC profile and 0x08 an EXIF block.
  const Bytes with_icc = webp_extended(simple, 4, 3, 0x20, riff_chunk("ICCP", icc));
  const Bytes with_exif = webp_with_exif(simple, 4, 3, exif);

  // A missing block is a success holding nullopt, which keeps it apart from a container that could
  // not be read.
  EXPECT_EQ(webp_icc_profile(simple).value(), std::nullopt);
  EXPECT_EQ(webp_exif(simple).value(), std::nullopt);
  EXPECT_EQ(webp_icc_profile(with_icc).value(), std::optional<Bytes>(icc));
  EXPECT_EQ(webp_exif(with_icc).value(), std::nullopt);
  EXPECT_EQ(webp_exif(with_exif).value(), std::optional<Bytes>(exif));
  // The pixels still decode with the extra chunks around them.
  EXPECT_TRUE(decode(with_icc, Format::WebP).ok());

  // A flag that promises a chunk the file does not hold, and a container that cannot be read.
  const Bytes promised = webp_extended(simple, 4, 3, 0x20 | 0x08, {});
  EXPECT_FALSE(webp_icc_profile(promised).ok());
  EXPECT_FALSE(webp_exif(promised).ok());
  // Dropping five bytes leaves the container shorter than its headers state. The EXIF query must
  // fail as well, though this file never had such a block: the damage is reported rather than
  // "none".
  const Bytes truncated(with_icc.begin(), with_icc.end() - 5);
  EXPECT_FALSE(webp_icc_profile(truncated).ok());
  EXPECT_FALSE(webp_exif(truncated).ok());
}

TEST(EncodePng, WritesTheProfileAndExifBlockBeforeTheImageData) {
  Image image{3, 2, ColorType::Rgb8, Bytes(18, 40)};
  const Bytes icc = minimal_icc_profile();
  const Bytes exif = exif_block(8, true, false);
  const auto png = encode_png(image, PngOptions{.icc_profile = icc, .exif = exif});
  ASSERT_TRUE(png.ok()) << png.error().text;

  const auto types = png_chunk_types(*png);
  // Gives a chunk's position, or types.size() when it is absent. The two ASSERT_LT checks
  // therefore establish that both chunks exist before their order is compared.
  const auto at = [&types](const char* type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  ASSERT_LT(at("iCCP"), static_cast<std::ptrdiff_t>(types.size()));
  ASSERT_LT(at("eXIf"), static_cast<std::ptrdiff_t>(types.size()));
  EXPECT_LT(at("iCCP"), at("IDAT"));
  EXPECT_LT(at("eXIf"), at("IDAT"));
  // Reads the profile through libpng and not through this library's own code, so an error shared
  // by its writer and reader cannot hide.
  EXPECT_EQ(read_back_icc(*png), icc);
  EXPECT_EQ(read_orientation(*png, Format::Png), 8);
  EXPECT_EQ(decode(*png, Format::Png)->data, image.data);

  // Without the options nothing is added.
  const auto plain = encode_png(image);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(png_chunk_types(*plain), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(EncodePng, ARefusedProfileFailsTheEncodingInsteadOfVanishing) {
  const Image rgb{2, 2, ColorType::Rgb8, Bytes(12, 1)};
  // These bytes are no valid ICC profile. The encoder must report that, since an image written
  // without its profile could be shown in wrong colours with no hint of the cause.
  const Bytes garbage(200, 0x5a);
  EXPECT_FALSE(encode_png(rgb, PngOptions{.icc_profile = garbage}).ok());
  // A grey profile does not describe an RGB image.
  EXPECT_FALSE(encode_png(rgb, PngOptions{.icc_profile = minimal_icc_profile("GRAY")}).ok());
  // An option set to an empty block is not the same as an option left out: the first is a
  // parameter error, the second simply adds no chunk.
  EXPECT_EQ(encode_png(rgb, PngOptions{.icc_profile = Bytes{}}).error().kind, ErrorKind::Parameter);
  EXPECT_EQ(encode_png(rgb, PngOptions{.exif = Bytes{}}).error().kind, ErrorKind::Parameter);
}

}  // namespace
}  // namespace tova::image
