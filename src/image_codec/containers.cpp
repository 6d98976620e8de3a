// Container facts read from chunk structure: the PNG chunk list up to the first IDAT, and the
// WebP RIFF container through libwebp's demuxer.
#include "image_codec/containers.h"

#include <webp/demux.h>

#include <cstring>
#include <string_view>

#include "image_codec/internal.h"

namespace tova::image {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// An animation control chunk counts only before the image data: after the first IDAT the file is
// a still PNG whatever follows.
ImageResult<bool> png_has_animation_control(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPngSignature.size() || std::memcmp(bytes.data(), kPngSignature.data(), kPngSignature.size()) != 0)
    return err(detail::decoding_error(Format::Png, "invalid PNG signature"));
  std::size_t pos = kPngSignature.size();
  while (true) {
    if (bytes.size() - pos < 8) return err(detail::decoding_error(Format::Png, "chunk list ends before the image data"));
    const std::uint32_t length = detail::be32(bytes.data() + pos);
    const std::uint8_t* type = bytes.data() + pos + 4;
    if (std::memcmp(type, "acTL", 4) == 0) return true;
    if (std::memcmp(type, "IDAT", 4) == 0) return false;
    // Length field, type, data and CRC; a length past the end is a broken file, not a still one.
    const std::uint64_t next = std::uint64_t{pos} + 12 + length;
    if (length > 0x7fffffffu || next > bytes.size())
      return err(detail::decoding_error(Format::Png, "chunk length past the end of the file"));
    pos = static_cast<std::size_t>(next);
  }
}

struct DemuxCloser {
  WebPDemuxer* demux = nullptr;
  ~DemuxCloser() {
    if (demux) WebPDemuxDelete(demux);
  }
};

// The whole file must be there: a partial container is as unreadable as a broken one.
Status<Error> open_demux(std::span<const std::uint8_t> bytes, DemuxCloser& closer) {
  const WebPData data{bytes.data(), bytes.size()};
  closer.demux = WebPDemux(&data);
  if (!closer.demux) return err(detail::decoding_error(Format::WebP, "cannot read the container"));
  return Unit{};
}

ImageResult<std::optional<std::vector<std::uint8_t>>> webp_chunk(std::span<const std::uint8_t> bytes,
                                                                 const char fourcc[4], std::uint32_t flag) {
  DemuxCloser closer;
  TOVA_CHECK(open_demux(bytes, closer));
  WebPChunkIterator iter;
  if (WebPDemuxGetChunk(closer.demux, fourcc, 1, &iter)) {
    std::vector<std::uint8_t> out(iter.chunk.bytes, iter.chunk.bytes + iter.chunk.size);
    WebPDemuxReleaseChunkIterator(&iter);
    return std::optional<std::vector<std::uint8_t>>(std::move(out));
  }
  if (WebPDemuxGetI(closer.demux, WEBP_FF_FORMAT_FLAGS) & flag)
    return err(detail::decoding_error(Format::WebP, std::string(fourcc, 4) + " flag set without its chunk"));
  return std::optional<std::vector<std::uint8_t>>();
}

}  // namespace

ImageResult<bool> is_animated(std::span<const std::uint8_t> bytes, Format format) {
  if (format == Format::Png) return png_has_animation_control(bytes);
  if (format == Format::WebP) {
    DemuxCloser closer;
    TOVA_CHECK(open_demux(bytes, closer));
    return (WebPDemuxGetI(closer.demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0;
  }
  return false;
}

ImageResult<std::optional<std::vector<std::uint8_t>>> webp_icc_profile(std::span<const std::uint8_t> bytes) {
  return webp_chunk(bytes, "ICCP", ICCP_FLAG);
}

ImageResult<std::optional<std::vector<std::uint8_t>>> webp_exif(std::span<const std::uint8_t> bytes) {
  return webp_chunk(bytes, "EXIF", EXIF_FLAG);
}

}  // namespace tova::image
