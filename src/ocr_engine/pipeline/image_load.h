// The engine's working image from encoded bytes: decode through the image facade, turn the image
// upright by its EXIF orientation, then bring whatever pixel format the file holds to three 8-bit
// channels in blue-green-red order, flattening transparency onto a background.
//
// Every ColorImage of the engine is made through `rgb_image_from_raw`, which checks the size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image_codec/image_codec.h"
#include "ocr_engine/pipeline/color_image.h"
#include "ocr_engine/pipeline/config.h"

namespace tova::ocr {

// The decoder's allocation limit for one image (a small file may declare a huge raster).
inline constexpr std::uint64_t kImageDecodeAllocLimit = 536'870'912;  // 512 MiB

// Takes the buffer and makes it the pixels of a Bgr image without copying. Checks in order:
// a zero side ("image width and height must be greater than zero"), width × height × 3 beyond a
// machine word or a side beyond the image's 32-bit fields ("image dimensions overflow"), and a
// buffer of another length ("image data size mismatch: expected {w*h*3}, got {length}"). All are
// InvalidImage; on failure the buffer is released.
OcrResult<ColorImage> rgb_image_from_raw(std::size_t width, std::size_t height, std::vector<std::uint8_t> bytes);

// Converts a decoded image, in its native pixel format, to a Bgr image:
//   L8           grey copied to all three channels;
//   La8          blended onto white in single precision;
//   Rgba8        blended onto a background chosen once per image (`rgba_background`);
//   Rgb8         bytes of each pixel reversed in the decoder's own buffer;
//   16-bit/float the facade's 8-bit conversion, alpha dropped without blending, then reversed.
// A blended value is rounded to nearest, halves away from zero, and clamped to 0..255. The result
// goes through `rgb_image_from_raw` (a zero side fails there). A 16-bit or float buffer that does
// not match its size is a caller's bug (std::invalid_argument from the facade).
OcrResult<ColorImage> bgr_image_from_decoded(image::Image decoded);

// The background of an 8-bit RGBA buffer: the mean luminance (0.299 R + 0.587 G + 0.114 B, in
// double precision) over pixels whose alpha is not 0; 255 (white) when there are none or the mean
// is below 128, else 0 (black). Dark content lands on white, light content on black.
std::uint8_t rgba_background(std::span<const std::uint8_t> rgba);

// Decodes `encoded` (format from its leading bytes, within the image facade's shared decode bounds
// and an allocation limit of kImageDecodeAllocLimit), applies its EXIF orientation and converts it. A decoding failure is InvalidImage carrying the
// facade's own message; an unreadable orientation is ignored. The bytes are released on return.
OcrResult<ColorImage> load_oriented_image(std::vector<std::uint8_t> encoded);
// The same over borrowed bytes, which stay the caller's.
OcrResult<ColorImage> load_oriented_image(std::span<const std::uint8_t> encoded);

}  // namespace tova::ocr
