// WebP through libwebp: RGBA when the file has alpha, else RGB. An animated file gives its first
// frame (through the demuxing decoder, which composites it onto the canvas), as RGBA.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "image_codec/internal.h"

namespace tova::image::detail {
namespace {

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
  }
  // Reached only for a value outside the listed codes. Leaving out a default case lets the
  // compiler warn when the enum gains a member.
  return "unknown error";
}

struct AnimDecoderCloser {
  WebPAnimDecoder* decoder = nullptr;
  ~AnimDecoderCloser() {
    if (decoder) WebPAnimDecoderDelete(decoder);
  }
};

// Expects info to describe an Rgba8 image, which read_webp ensures for animated files. The decoder
// reads from the caller's bytes without copying them, so they must stay alive until it is deleted.
ImageResult<Image> first_frame(std::span<const std::uint8_t> bytes, const Info& info) {
  WebPData data{bytes.data(), bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return err(decoding_error(Format::WebP, "decoder version mismatch"));
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  AnimDecoderCloser closer;
  closer.decoder = WebPAnimDecoderNew(&data, &options);
  if (!closer.decoder) return err(decoding_error(Format::WebP, "invalid animation container"));
  WebPAnimInfo anim{};
  if (!WebPAnimDecoderGetInfo(closer.decoder, &anim)) return err(decoding_error(Format::WebP, "invalid animation container"));
  // The copy below takes its length from info, while the frame is sized by the canvas; this check
  // makes the two equal.
  if (anim.canvas_width != info.width || anim.canvas_height != info.height) {
    return err(decoding_error(Format::WebP, "canvas size differs from the header"));
  }
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(closer.decoder, &frame, &timestamp) || !frame) {
    return err(decoding_error(Format::WebP, "cannot decode the first frame"));
  }
  TOVA_TRY(Image image, allocate_image(info));
  // The frame belongs to the decoder and vanishes with it, so it is copied out before closer runs.
  std::memcpy(image.data.data(), frame, image.data.size());
  return image;
}

}  // namespace

ImageResult<Image> read_webp(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return err(decoding_error(Format::WebP, status_text(status)));
  if (features.width <= 0 || features.height <= 0) return err(decoding_error(Format::WebP, "zero-sized image"));
  // The animation decoder outputs four-channel pixels only, so an animated file is Rgba8 even
  // without alpha.
  const bool rgba = features.has_alpha || features.has_animation;
  const Info info{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                  rgba ? ColorType::Rgba8 : ColorType::Rgb8};
  if (auto limit = check_limits(info, limits)) return err(std::move(*limit));
  if (header_only) return Image{info.width, info.height, info.color, {}};
  if (features.has_animation) {
    // The animation decoder keeps its own canvas and the previous one besides our copy.
    const auto rest = remaining_alloc(info, limits);
    // Two further canvases must fit in the remainder. For 1000x1000 pixels, decoded_bytes is
    // 4000000, so at least 8000000 bytes must be left. Halving the remainder avoids an overflow
    // that doubling the size could cause.
    if (rest && *rest / 2 < info.decoded_bytes()) return err(memory_limit_error());
    return first_frame(bytes, info);
  }

  TOVA_TRY(Image image, allocate_image(info));
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return err(decoding_error(Format::WebP, "decoder version mismatch"));
  config.options.use_threads = 0;
  config.output.colorspace = rgba ? MODE_RGBA : MODE_RGB;
  // libwebp writes straight into image.data, which therefore must be allocated first and not
  // resized until WebPDecode returns. WebPFreeDecBuffer leaves external memory alone.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.data.data();
  // The cast cannot overflow: a WebP canvas side is at most 2^24, giving a stride of at most
  // 67108864 bytes.
  config.output.u.RGBA.stride = static_cast<int>(info.width * bytes_per_pixel(info.color));
  config.output.u.RGBA.size = image.data.size();
  const VP8StatusCode decoded = WebPDecode(bytes.data(), bytes.size(), &config);
  // Called before the status check so that success and failure clean up alike.
  WebPFreeDecBuffer(&config.output);
  if (decoded != VP8_STATUS_OK) return err(decoding_error(Format::WebP, status_text(decoded)));
  return image;
}

}  // namespace tova::image::detail
