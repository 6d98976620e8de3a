// GIF through giflib: the first frame drawn onto a transparent canvas of the logical screen's
// size, as RGBA. Records are read one at a time (not DGifSlurp) so later frames are never
// decoded and each buffer is sized from a header that has been checked.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "image_codec/internal.h"

namespace tova::image::detail {
namespace {

struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int on_read(GifFileType* gif, GifByteType* out, int length) {
  auto* src = static_cast<Source*>(gif->UserData);
  if (length <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), src->size - src->pos);
  // An empty input has no data pointer to copy from.
  if (n == 0) return 0;
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  GifFileType* gif = nullptr;
  ~GifCloser() {
    if (gif) {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  }
};

Error gif_error(int code) {
  const char* text = GifErrorString(code);
  return decoding_error(Format::Gif, text ? text : "unknown error");
}

}  // namespace

ImageResult<Image> read_gif(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  Source src{bytes.data(), bytes.size(), 0};
  int code = 0;
  GifCloser closer;
  closer.gif = DGifOpen(&src, on_read, &code);
  GifFileType* gif = closer.gif;
  if (!gif) return err(gif_error(code));
  if (gif->SWidth <= 0 || gif->SHeight <= 0) return err(decoding_error(Format::Gif, "zero-sized logical screen"));

  const Info info{static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), ColorType::Rgba8};
  if (auto limit = check_limits(info, limits)) return err(std::move(*limit));
  if (header_only) return Image{info.width, info.height, info.color, {}};

  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return err(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return err(decoding_error(Format::Gif, "no image frame"));
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return err(gif_error(gif->Error));
      // The graphic control extension before the first frame names its transparent index.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return err(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return err(gif_error(gif->Error));
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* palette = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!palette || !palette->Colors || palette->ColorCount <= 0) return err(decoding_error(Format::Gif, "no color table"));
    if (desc.Width <= 0 || desc.Height <= 0) return err(decoding_error(Format::Gif, "zero-sized frame"));

    TOVA_TRY(Image canvas, allocate_image(info));
    std::vector<GifPixelType> line;
    if (!try_allocate(line, static_cast<std::uint64_t>(desc.Width))) return err(memory_limit_error());

    // Interlaced frames store rows in four passes.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kStart[pass] : 0;
      const int step = desc.Interlace ? kStep[pass] : 1;
      for (int row = start; row < desc.Height; row += step) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return err(gif_error(gif->Error));
        const long y = static_cast<long>(desc.Top) + row;
        if (y < 0 || y >= gif->SHeight) continue;
        std::uint8_t* out = canvas.data.data() + static_cast<std::size_t>(y) * info.width * 4;
        for (int col = 0; col < desc.Width; ++col) {
          const long x = static_cast<long>(desc.Left) + col;
          if (x < 0 || x >= gif->SWidth) continue;
          const int index = line[static_cast<std::size_t>(col)];
          if (index == transparent) continue;
          std::uint8_t* px = out + static_cast<std::size_t>(x) * 4;
          // An index past the table is drawn black, as most viewers do.
          if (index < palette->ColorCount) {
            px[0] = palette->Colors[index].Red;
            px[1] = palette->Colors[index].Green;
            px[2] = palette->Colors[index].Blue;
          }
          px[3] = 255;
        }
      }
    }
    return canvas;
  }
}

}  // namespace tova::image::detail
